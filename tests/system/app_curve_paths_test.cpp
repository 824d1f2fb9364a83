// The application's two passes with the curve arithmetic on the board's own field and on
// OpenSSL's EC code (with and without the generator table): the console, every trace event and
// every key and certificate the service hands the application must be byte for byte the same.
#include <string>
#include <vector>

#include "board_harness.h"

namespace iop::testing {
namespace {

struct Seen {
    std::string console;
    std::vector<std::string> events;  // each trace event as the trace file would hold it
    std::vector<std::vector<uint8_t>> outputs;  // exported keys and certificates, in order
};

Seen runPasses(bool fastField, bool precompute) {
    Seen seen;
    const BoardRun run = runElf(
        applicationElf(),
        [&](BoardConfig& c) {
            c.passes = 2;
            c.crypto.fastField = fastField;
            c.crypto.precompute = precompute;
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
    EXPECT_EQ(run.summary.passes, 2u);
    seen.console = run.console;
    for (const auto& e : run.events) seen.events.push_back(e.dump());
    return seen;
}

TEST(CurvePaths, FastFieldPassIsByteIdenticalToOpenSsls) {
    const Seen openssl = runPasses(false, false);
    ASSERT_FALSE(openssl.console.empty());
    ASSERT_EQ(openssl.outputs.size(), 2u * (20 + 20 + 20));  // per pass: certificates, public keys, shared keys
    for (bool precompute : {true, false}) {
        SCOPED_TRACE(precompute ? "fast field, generator table" : "fast field, ladder only");
        const Seen fast = runPasses(true, precompute);
        EXPECT_EQ(fast.console, openssl.console);
        EXPECT_EQ(fast.events, openssl.events);
        EXPECT_EQ(fast.outputs, openssl.outputs);
    }
}

}  // namespace
}  // namespace iop::testing
