// The application against a faulty board, each fault set with the syntax users type: a tested
// call failing stops it for good after the right output, set-up and cache failures go unnoticed,
// and the IV, encryption and shared-key defects give the FAIL lines, tables and LEDs they should.
//
// Call numbers within the first pass, per service, follow from the application's order:
//   CreateObject        imported-keys iteration k: 6k+1..6k+6 (priv1, priv2, pub1, pub2, shared1,
//                       shared2); 61 aesHandle; generated-keys iteration j: 62+4j..65+4j
//   ImportSecretKey     2k+1, 2k+2; 21 the AES test key
//   Encrypt             imported: 2k+1 (before the first certificate), 2k+2; generated iteration j:
//                       21+4j, 22+4j (random bytes), 23+4j and 24+4j (the two test encryptions)
//   GenerateCertificateWithRandoms, ImportPublicKey, ExportSecretKey: 2k+1, 2k+2
//   ComputeSharedKey    imported 2k+1, 2k+2; generated 21+2j, 22+2j
//   GenerateKeyWithRandoms, ExportPublicKey: 2j+1, 2j+2
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "app/patterns.h"
#include "board_harness.h"

namespace iop::testing {
namespace {

using Block = std::array<uint8_t, 16>;
using Json = nlohmann::ordered_json;

const std::string kErrorLines = "FAIL: error in ZEPC call\nexit(-1) called\n";

std::string importedLine(int iter, bool pass) {
    return pass ? fmt::format("Shared key computation, imported keys, PASS, iter = {}\n", iter)
                : fmt::format("Shared key computation, imported keys FAIL, iter = {}\n", iter);
}

std::string generatedPassLine(int iter) {
    return fmt::format("Shared key computation PASS, generated keys, iter = {}\n", iter);
}

// The 30 lines of a healthy pass.
std::vector<std::string> healthyLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) {
        lines.push_back("after gen cert err = 0\n");
        lines.push_back(importedLine(i, true));
    }
    for (int i = 0; i < 10; ++i) lines.push_back(generatedPassLine(i));
    return lines;
}

// Lines [from, to) joined.
std::string join(const std::vector<std::string>& lines, size_t to, size_t from = 0) {
    std::string s;
    for (size_t i = from; i < to && i < lines.size(); ++i) s += lines[i];
    return s;
}

std::string healthyPass() { return join(healthyLines(), 30); }

Block testPattern(uint8_t (*byte)(uint32_t)) {
    Block b{};
    for (uint32_t i = 0; i < 16; ++i) b[i] = byte(i);
    return b;
}

Block cbc(bool encrypt, const Block& in) {
    const Block key = testPattern(testKeyByte), iv = testPattern(testIvByte);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Block out{};
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt), 1);
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(c.get(), out.data(), &n, in.data(), int(in.size())), 1);
    return out;
}

const Block kPlain = testPattern(plainByte);
const Block kRightCipher = cbc(true, kPlain);

Block flipped(Block b, uint32_t bit) {
    b[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    return b;
}

// The FAIL line and the table the application prints for the two ciphertexts.
std::string failReport(int iter, const Block& out1, const Block& out2) {
    const Block dec1 = cbc(false, out1), dec2 = cbc(false, out2);
    std::string s = fmt::format("Shared key computation FAIL, generated keys, iter = {}\n", iter);
    for (int i = 0; i < 16; ++i)
        s += fmt::format("{:02x} {:02x} {:02x} {:02x} {:02x}\n", kPlain[i], out1[i], out2[i], dec1[i], dec2[i]);
    return s;
}

BoardRun runWithFaults(const std::vector<std::string>& faults, const EventHook& onEvent = {}) {
    return runElf(
        applicationElf(),
        [&](BoardConfig& config) {
            config.passes = 1;
            for (const std::string& f : faults) {
                std::string error;
                EXPECT_TRUE(config.faults.add(f, error)) << f << ": " << error;
            }
        },
        onEvent);
}

// --- The error rule ---

struct StopCase {
    const char* fault;
    size_t healthyLinesBefore;  // lines of a healthy pass printed before the failure
    const char* extra;          // printed after them, before the error line
    const char* lastCall;       // the refused call the error rule answers
};

void expectStopped(const StopCase& c) {
    SCOPED_TRACE(c.fault);
    const BoardRun run = runWithFaults({c.fault});
    EXPECT_EQ(run.console, join(healthyLines(), c.healthyLinesBefore) + c.extra + kErrorLines);
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.exitStatus, -1);
    EXPECT_EQ(run.summary.processStatus(), kExitAppFailed);
    EXPECT_EQ(run.summary.leds, std::string(c.extra).find("PPC fail") != std::string::npos ? 0xFF : 0x00);
    // The test follows the call directly: no other service call comes between it and exit.
    const std::vector<Json> calls = run.of("kernel");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["name"], c.lastCall);
    EXPECT_NE(calls.back()["result"], 0);
}

TEST(ApplicationFaults, AFailingTestedCallStopsTheApplicationForGood) {
    const StopCase cases[] = {
        // Imported-keys check.
        {"ZEPC_CreateObject@1=-1017", 0, "", "ZEPC_CreateObject"},
        {"ZEPC_CreateObject@3=-1017", 1, "", "ZEPC_CreateObject"},
        {"ZEPC_CreateObject@7=-1017", 2, "", "ZEPC_CreateObject"},
        {"ZEPC_ImportSecretKey@1=-1017", 0, "", "ZEPC_ImportSecretKey"},
        {"ZEPC_ImportSecretKey@2=-1017", 0, "", "ZEPC_ImportSecretKey"},
        {"ZEPC_Encrypt@1=-1017", 0, "", "ZEPC_Encrypt"},
        {"ZEPC_Encrypt@2=1", 1, "", "ZEPC_Encrypt"},
        {"ZEPC_GenerateCertificateWithRandoms@1=-1017", 0, "after gen cert err = -1017\n",
         "ZEPC_GenerateCertificateWithRandoms"},
        {"ZEPC_GenerateCertificateWithRandoms@2=-1017", 1, "", "ZEPC_GenerateCertificateWithRandoms"},
        {"ZEPC_GenerateCertificateWithRandoms@3=-1017", 2, "after gen cert err = -1017\n",
         "ZEPC_GenerateCertificateWithRandoms"},
        {"ZEPC_ImportPublicKey@1=-1017", 1, "", "ZEPC_ImportPublicKey"},
        {"ZEPC_ImportPublicKey@2=-1017", 1, "", "ZEPC_ImportPublicKey"},
        {"ZEPC_ComputeSharedKey@1=-1017", 1, "", "ZEPC_ComputeSharedKey"},
        {"ZEPC_ComputeSharedKey@2=-1017", 1, "", "ZEPC_ComputeSharedKey"},
        {"ZEPC_ExportSecretKey@1=-1017", 1, "", "ZEPC_ExportSecretKey"},
        {"ZEPC_ExportSecretKey@20=-1017", 19, "", "ZEPC_ExportSecretKey"},
        // Generated-keys check.
        {"ZEPC_CreateObject@62=-1017", 20, "", "ZEPC_CreateObject"},
        {"ZEPC_Encrypt@21=-1017", 20, "", "ZEPC_Encrypt"},
        {"ZEPC_GenerateKeyWithRandoms@1=-1017", 20, "", "ZEPC_GenerateKeyWithRandoms"},
        {"ZEPC_GenerateKeyWithRandoms@4=-1017", 21, "", "ZEPC_GenerateKeyWithRandoms"},
        {"ZEPC_ExportPublicKey@1=-1017", 20, "", "ZEPC_ExportPublicKey"},
        {"ZEPC_ExportPublicKey@2=-1017", 20, "", "ZEPC_ExportPublicKey"},
        {"ZEPC_ComputeSharedKey@21=-1017", 20, "", "ZEPC_ComputeSharedKey"},
        {"ZEPC_ComputeSharedKey@22=-1017", 20, "", "ZEPC_ComputeSharedKey"},
        {"ZEPC_Encrypt@24=-1017", 20, "", "ZEPC_Encrypt"},
    };
    for (const StopCase& c : cases) expectStopped(c);
}

// The known answer is compared before the first encryption's result is tested, on whatever
// dataout1 still holds: zero in the first iteration of the run, the right answer later.
TEST(ApplicationFaults, AFailingFirstEncryptionIsTestedAfterTheKnownAnswer) {
    const StopCase cases[] = {
        {"ZEPC_Encrypt@23=-1017", 20, "PPC fail\n", "ZEPC_Encrypt"},
        {"ZEPC_Encrypt@27=-1017", 21, "", "ZEPC_Encrypt"},
    };
    for (const StopCase& c : cases) expectStopped(c);
}

// The set-up's results are not examined; the key's first use is what the service refuses.
TEST(ApplicationFaults, AFailingSetUpShowsAtTheFirstTestEncryption) {
    const StopCase cases[] = {
        {"ZEPC_ImportSecretKey@21=-1017", 20, "PPC fail\n", "ZEPC_Encrypt"},
        {"ZEPC_CreateObject@61=-1017", 20, "PPC fail\n", "ZEPC_Encrypt"},
    };
    for (const StopCase& c : cases) expectStopped(c);
}

TEST(ApplicationFaults, CacheAndDeletionFailuresGoUnnoticed) {
    const struct {
        const char* fault;
        uint32_t liveAtEnd;
    } cases[] = {
        {"ZEP_FlushDCache@1=-1", 0},
        {"ZEP_InvalidateDCache@1=-1", 0},
        {"ZEPC_DeleteObject@1=-1017", 1},  // the object stays: a leak, but no stop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const BoardRun run = runWithFaults({c.fault});
        EXPECT_EQ(run.console, healthyPass());
        EXPECT_EQ(run.summary.reason, StopReason::PassLimit);
        EXPECT_EQ(run.summary.liveObjects, c.liveAtEnd);
    }
}

// --- Defects the comparisons catch ---

struct Table {
    std::array<Block, 5> columns{};  // plaintext, ciphertext 1 and 2, decryption 1 and 2
};

// The tables that follow the generated-keys FAIL lines of the console.
std::vector<Table> tablesOf(const std::string& console) {
    static const std::regex failLine("Shared key computation FAIL, generated keys, iter = \\d\n");
    static const std::regex row("([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2})\n");
    std::vector<Table> tables;
    for (std::sregex_iterator it(console.begin(), console.end(), failLine), end; it != end; ++it) {
        Table t;
        auto pos = console.begin() + it->position() + it->length();
        for (int i = 0; i < 16; ++i) {
            std::smatch m;
            if (!std::regex_search(pos, console.end(), m, row, std::regex_constants::match_continuous)) {
                ADD_FAILURE() << "table row " << i << " missing after " << it->str();
                return tables;
            }
            for (int c = 0; c < 5; ++c) t.columns[c][i] = uint8_t(std::stoul(m[c + 1].str(), nullptr, 16));
            pos = m[0].second;
        }
        tables.push_back(t);
    }
    return tables;
}

// What every table must show, whatever the defect: the plaintext 01..10, each decryption column
// the decryption of its ciphertext, and equal to the plaintext exactly when that ciphertext is right.
void expectConsistent(const Table& t) {
    EXPECT_EQ(t.columns[0], kPlain);
    for (int c : {1, 2}) {
        SCOPED_TRACE(fmt::format("ciphertext column {}", c + 1));
        EXPECT_EQ(t.columns[c + 2], cbc(false, t.columns[c]));
        EXPECT_EQ(t.columns[c + 2] == kPlain, t.columns[c] == kRightCipher);
    }
}

TEST(ApplicationFaults, IgnoredIvFailsEveryGeneratedKeysIterationAndLightsTheLeds) {
    std::vector<Block> testCiphertexts;  // outputs of the encryptions under the test key
    const BoardRun run = runWithFaults({"iv-ignored"}, [&](Board& board, const Json& e) {
        if (e["ev"] != "kernel" || e["name"] != "ZEPC_Encrypt" || e["args"][0] == CryptoService::kBoardKeyHandle)
            return;
        std::span<uint8_t> out = board.span(e["args"][4].get<uint32_t>(), 16);
        Block b{};
        std::copy(out.begin(), out.end(), b.begin());
        testCiphertexts.push_back(b);
    });
    ASSERT_EQ(testCiphertexts.size(), 20u);

    // The random bytes now reach the generations under another IV, which changes the keys but
    // not their agreement: the imported-keys check passes.
    std::string wanted = join(healthyLines(), 20);
    for (int iter = 0; iter < 10; ++iter) {
        const Block& c1 = testCiphertexts[size_t(2 * iter)];
        const Block& c2 = testCiphertexts[size_t(2 * iter + 1)];
        EXPECT_NE(c1, kRightCipher);
        EXPECT_NE(c2, kRightCipher);
        wanted += "PPC fail\n" + failReport(iter, c1, c2);
    }
    EXPECT_EQ(run.console, wanted);
    EXPECT_EQ(run.summary.reason, StopReason::PassLimit);

    const std::vector<Table> tables = tablesOf(run.console);
    EXPECT_EQ(tables.size(), 10u);
    for (const Table& t : tables) expectConsistent(t);

    // Set once by the first known-answer mismatch, after the imported-keys check, and never cleared.
    const std::vector<Json> leds = run.of("led");
    ASSERT_EQ(leds.size(), 1u);
    EXPECT_EQ(leds[0]["from"], 0);
    EXPECT_EQ(leds[0]["to"], 0xFF);
    EXPECT_EQ(run.status, std::vector<std::string>{"LED ●●●●●●●● 0xFF"});
    EXPECT_EQ(run.summary.leds, 0xFF);
    std::string before;
    for (const Json& e : run.events) {
        if (e["ev"] == "led") break;
        if (e["ev"] == "host" && e.contains("text")) before += e["text"].get<std::string>();
    }
    EXPECT_EQ(before, join(healthyLines(), 20));
}

TEST(ApplicationFaults, EncryptionBitFlipsCountOnlyInTheComparedBytes) {
    // Iteration 3 of the generated-keys check encrypts its test block in calls 35 and 36.
    const std::string before = join(healthyLines(), 23), after = join(healthyLines(), 30, 24);
    const struct {
        const char* fault;
        std::string iteration3;  // what iteration 3 prints instead of its PASS line
        uint8_t leds;
    } cases[] = {
        {"encrypt-bit@36=5", failReport(3, kRightCipher, flipped(kRightCipher, 5)), 0x00},
        {"encrypt-bit@36=31", failReport(3, kRightCipher, flipped(kRightCipher, 31)), 0x00},
        {"encrypt-bit@36=32", generatedPassLine(3), 0x00},
        {"encrypt-bit@36=127", generatedPassLine(3), 0x00},
        {"encrypt-bit@35=2", "PPC fail\n" + failReport(3, flipped(kRightCipher, 2), kRightCipher), 0xFF},
        {"encrypt-bit@35=31", "PPC fail\n" + failReport(3, flipped(kRightCipher, 31), kRightCipher), 0xFF},
        {"encrypt-bit@35=32", generatedPassLine(3), 0x00},
        {"encrypt-bit@35=100", generatedPassLine(3), 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const BoardRun run = runWithFaults({c.fault});
        EXPECT_EQ(run.console, before + c.iteration3 + after);
        EXPECT_EQ(run.summary.reason, StopReason::PassLimit);
        EXPECT_EQ(run.summary.leds, c.leds);
        for (const Table& t : tablesOf(run.console)) expectConsistent(t);
    }
}

TEST(ApplicationFaults, SharedKeyAsymmetryFailsOnlyTheImportedKeysCheck) {
    const struct {
        const char* fault;
        int failingIter;  // -1: nothing visible
    } cases[] = {
        {"shared-bit@5=0", 2},     // the first bit of iteration 2's first shared key
        {"shared-bit@20=159", 9},  // the last bit of iteration 9's second one
        {"shared-bit@21=0", -1},   // generated-keys check: derived keys are never compared
        {"shared-bit@22=159", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<std::string> lines = healthyLines();
        if (c.failingIter >= 0) lines[size_t(2 * c.failingIter + 1)] = importedLine(c.failingIter, false);
        const BoardRun run = runWithFaults({c.fault});
        EXPECT_EQ(run.console, join(lines, lines.size()));
        EXPECT_EQ(run.summary.reason, StopReason::PassLimit);
        EXPECT_EQ(run.summary.liveObjects, 0u);
        if (c.failingIter < 0) continue;

        // After the FAIL line the iteration still deletes its six objects, and nothing is left.
        std::map<uint32_t, std::string> live;
        std::string console;
        bool afterFail = false;
        int deletions = 0;
        for (const Json& e : run.events) {
            if (e["ev"] == "host" && e.contains("text")) {
                console += e["text"].get<std::string>();
                afterFail = console.ends_with(importedLine(c.failingIter, false));
                if (afterFail) {
                    EXPECT_EQ(live.size(), 6u);
                }
            }
            if (e["ev"] != "kernel") continue;
            if (afterFail && e["name"] != "ZEPC_DeleteObject") break;
            if (e["result"] != 0) continue;
            if (e["name"] == "ZEPC_CreateObject") live[e["decoded"]["handle"].get<uint32_t>()] = e["decoded"]["kind"];
            if (e["name"] == "ZEPC_DeleteObject") {
                EXPECT_EQ(live.erase(e["args"][0].get<uint32_t>()), 1u);
                deletions += afterFail;
            }
        }
        EXPECT_EQ(deletions, 6);
        EXPECT_TRUE(live.empty());
    }
}

}  // namespace
}  // namespace iop::testing
