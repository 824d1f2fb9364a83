// The application's passes with the curve arithmetic on the board's own field and on OpenSSL's EC
// code (with and without the generator table), each with the service's result cache on and off:
// the console, every trace event and every key and certificate the service hands the application
// must be byte for byte the same, fault settings applied to cached results included.
#include <string>
#include <vector>

#include "board_harness.h"

namespace iop::testing {
namespace {

struct Paths {
    bool fastField;
    bool precompute;
    bool cache;
};

struct Seen {
    std::string console;
    std::vector<std::string> events;  // each trace event as the trace file would hold it
    std::vector<std::vector<uint8_t>> outputs;  // exported keys and certificates, in order
};

Seen runPasses(const Paths& paths, uint64_t passes = 2, const std::vector<std::string>& faults = {}) {
    Seen seen;
    const BoardRun run = runElf(
        applicationElf(),
        [&](BoardConfig& c) {
            c.passes = passes;
            c.crypto.fastField = paths.fastField;
            c.crypto.precompute = paths.precompute;
            c.crypto.resultCache = paths.cache;
            for (const std::string& f : faults) {
                std::string error;
                ASSERT_TRUE(c.faults.add(f, error)) << error;
            }
        },
        [&](Board& board, const nlohmann::ordered_json& e) {
            if (e["ev"] != "kernel" || e["result"] != 0) return;
            const std::string name = e["name"];
            const auto out = [&](int arg, uint32_t size) {
                const std::span<uint8_t> s = board.span(e["args"][arg].get<uint32_t>(), size);
                seen.outputs.emplace_back(s.begin(), s.end());
            };
            if (name == "ZEPC_GenerateCertificateWithRandoms") out(2, 384);
            else if (name == "ZEPC_ExportPublicKey") out(0, 60);
            else if (name == "ZEPC_ExportSecretKey") out(6, 20);
        });
    EXPECT_EQ(run.summary.reason, StopReason::PassLimit);
    EXPECT_EQ(run.summary.passes, passes);
    seen.console = run.console;
    for (const auto& e : run.events) seen.events.push_back(e.dump());
    return seen;
}

std::string describe(const Paths& p) {
    return std::string(p.fastField ? (p.precompute ? "fast field, generator table" : "fast field, ladder only")
                                   : "OpenSSL") +
           (p.cache ? ", cache on" : ", cache off");
}

TEST(CurvePaths, EveryPathWithAndWithoutTheCacheIsByteIdenticalToOpenSsls) {
    const Seen openssl = runPasses({false, false, false});
    ASSERT_FALSE(openssl.console.empty());
    ASSERT_EQ(openssl.outputs.size(), 2u * (20 + 20 + 20));  // per pass: certificates, public keys, shared keys
    for (const Paths& paths : {Paths{true, true, true}, Paths{true, true, false}, Paths{true, false, true},
                               Paths{true, false, false}, Paths{false, false, true}}) {
        SCOPED_TRACE(describe(paths));
        const Seen other = runPasses(paths);
        EXPECT_EQ(other.console, openssl.console);
        EXPECT_EQ(other.events, openssl.events);
        EXPECT_EQ(other.outputs, openssl.outputs);
    }
}

// Shared-key flips on calls whose product the cache answers (pass 2's are all met in pass 1):
// the flip changes that call's key alone, never the cached product, so pass 3's same call is clean.
TEST(CurvePaths, FaultsOnCachedResultsActAsOnComputedOnes) {
    const std::vector<std::string> faults = {"shared-bit@11=7", "shared-bit@43=5", "encrypt-bit@64=9"};
    const Seen off = runPasses({true, true, false}, 3, faults);
    const Seen on = runPasses({true, true, true}, 3, faults);
    EXPECT_EQ(on.console, off.console);
    EXPECT_EQ(on.events, off.events);
    EXPECT_EQ(on.outputs, off.outputs);
    size_t failures = 0;
    for (size_t at = on.console.find("imported keys FAIL"); at != std::string::npos;
         at = on.console.find("imported keys FAIL", at + 1))
        ++failures;
    EXPECT_EQ(failures, 2u) << on.console;
}

}  // namespace
}  // namespace iop::testing
