// The application on a healthy board, two passes: the exact console, no LED, no object left
// behind, and the service's results checked independently with libcrypto: the exported shared
// keys, the certificates and the IV handed to every generation.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "app/patterns.h"
#include "board_harness.h"
#include "support/certificate_check.h"

namespace iop::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

constexpr int kPasses = 2;

std::string healthyPass() {
    std::string s;
    for (int i = 0; i < 10; ++i)
        s += fmt::format("after gen cert err = 0\nShared key computation, imported keys, PASS, iter = {}\n", i);
    for (int i = 0; i < 10; ++i) s += fmt::format("Shared key computation PASS, generated keys, iter = {}\n", i);
    return s;
}

Bytes privateKey1(uint32_t iter) {
    Bytes d(30);
    for (uint32_t i = 0; i < 30; ++i) d[i] = privKey1Byte(i, iter);
    return d;
}

Bytes privateKey2() {
    Bytes d(30);
    for (uint32_t i = 0; i < 30; ++i) d[i] = privKey2Byte(i);
    return d;
}

Bytes ivPattern() {
    Bytes iv(16);
    for (uint32_t i = 0; i < 16; ++i) iv[i] = ivDataByte(i);
    return iv;
}

// B-233 arithmetic done here, not through the board.
struct Curve {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group{EC_GROUP_new_by_curve_name(NID_sect233r1),
                                                               EC_GROUP_free};
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};

    using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
    using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

    Point point() const { return Point(EC_POINT_new(group.get()), EC_POINT_free); }
    static Number number(const Bytes& b) { return Number(BN_bin2bn(b.data(), int(b.size()), nullptr), BN_free); }

    // X then Y, 30 bytes each.
    Bytes encode(const EC_POINT* p) const {
        Number x(BN_new(), BN_free), y(BN_new(), BN_free);
        Bytes out(60);
        EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), p, x.get(), y.get(), ctx.get()), 1);
        BN_bn2binpad(x.get(), out.data(), 30);
        BN_bn2binpad(y.get(), out.data() + 30, 30);
        return out;
    }

    Bytes publicOf(const Bytes& d) const {
        Point p = point();
        EC_POINT_mul(group.get(), p.get(), number(d).get(), nullptr, nullptr, ctx.get());
        return encode(p.get());
    }

    // Cofactor agreement: SHA-1 of the X coordinate of 2 * d1 * (d2 * G).
    Bytes sharedKey(const Bytes& d1, const Bytes& d2) const {
        Point q2 = point(), p = point();
        EC_POINT_mul(group.get(), q2.get(), number(d2).get(), nullptr, nullptr, ctx.get());
        EC_POINT_mul(group.get(), p.get(), nullptr, q2.get(), number(d1).get(), ctx.get());
        EC_POINT_dbl(group.get(), p.get(), p.get(), ctx.get());
        const Bytes xy = encode(p.get());
        Bytes out(SHA_DIGEST_LENGTH);
        SHA1(xy.data(), 30, out.data());
        return out;
    }
};


Bytes read(Board& board, uint32_t addr, uint32_t len) {
    std::span<uint8_t> s = board.span(addr, len);
    EXPECT_EQ(s.size(), len) << fmt::format("guest buffer 0x{:08x}+{} is not in RAM", addr, len);
    return Bytes(s.begin(), s.end());
}

// Guest memory as the service left it, read at the moment of the call's trace event.
struct Step {
    std::string name;
    Bytes iv;      // the IV buffer
    Bytes output;  // Encrypt: the last output block; certificate generation: the certificate
};

struct Observed {
    std::vector<Step> steps;  // board-key encryptions and the two generations, in call order
    std::vector<Bytes> exportedSharedKeys;
};

// A console line together with the objects live when its last piece reached the host.
struct Line {
    std::string text;
    std::map<uint32_t, std::string> live;  // handle -> kind
};

std::vector<Line> linesWithLiveObjects(const BoardRun& run, std::map<uint32_t, std::string>& live) {
    std::vector<Line> lines;
    std::string partial;
    for (const Json& e : run.events) {
        if (e["ev"] == "kernel" && e["result"] == 0) {
            if (e["name"] == "ZEPC_CreateObject") {
                live[e["decoded"]["handle"].get<uint32_t>()] = e["decoded"]["kind"].get<std::string>();
            } else if (e["name"] == "ZEPC_DeleteObject") {
                EXPECT_EQ(live.erase(e["args"][0].get<uint32_t>()), 1u) << e.dump();
            }
        } else if (e["ev"] == "host" && e.contains("text")) {
            partial += e["text"].get<std::string>();
            for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
                lines.push_back({partial.substr(0, nl + 1), live});
        }
    }
    EXPECT_EQ(partial, "");
    return lines;
}

class HealthyApplication : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        observed_ = new Observed;
        run_ = new BoardRun(runElf(
            applicationElf(), [](BoardConfig& c) { c.passes = kPasses; },
            [](Board& board, const Json& e) {
                if (e["ev"] != "kernel" || e["result"] != 0) return;
                const std::string name = e["name"];
                const auto arg = [&](int i) { return e["args"][i].get<uint32_t>(); };
                if (name == "ZEPC_Encrypt" && arg(0) == CryptoService::kBoardKeyHandle)
                    observed_->steps.push_back({name, read(board, arg(1), 16), read(board, arg(4) + arg(3) - 16, 16)});
                else if (name == "ZEPC_GenerateCertificateWithRandoms")
                    observed_->steps.push_back({name, read(board, arg(3), 16), read(board, arg(2), 384)});
                else if (name == "ZEPC_GenerateKeyWithRandoms")
                    observed_->steps.push_back({name, read(board, arg(1), 16), {}});
                else if (name == "ZEPC_ExportSecretKey")
                    observed_->exportedSharedKeys.push_back(read(board, arg(6), 20));
            }));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete observed_;
    }

    static BoardRun* run_;
    static Observed* observed_;
};

BoardRun* HealthyApplication::run_ = nullptr;
Observed* HealthyApplication::observed_ = nullptr;

TEST_F(HealthyApplication, PrintsEveryPassInFullAndStopsAtThePassLimit) {
    std::string wanted;
    for (int p = 0; p < kPasses; ++p) wanted += healthyPass();
    EXPECT_EQ(run_->console, wanted);
    EXPECT_EQ(run_->summary.reason, StopReason::PassLimit);
    EXPECT_EQ(run_->summary.passes, uint64_t(kPasses));
    EXPECT_EQ(run_->summary.processStatus(), kExitOk);
    EXPECT_FALSE(run_->summary.fault.has_value());
}

TEST_F(HealthyApplication, NeverTouchesTheLeds) {
    EXPECT_TRUE(run_->of("led").empty());
    EXPECT_TRUE(run_->status.empty());
    EXPECT_EQ(run_->summary.leds, 0);
}

// An imported-keys iteration prints its result line before it deletes its six objects; a
// generated-keys iteration deletes its four before its result line, leaving only aesHandle. So
// at each certificate line exactly the iteration's two private keys are live (nothing from an
// earlier iteration or pass), at each imported-keys PASS line exactly its six objects, at each
// generated-keys PASS line only aesHandle, and nothing at the end of the run.
TEST_F(HealthyApplication, LeavesNoObjectBehind) {
    std::map<uint32_t, std::string> live;
    const std::vector<Line> lines = linesWithLiveObjects(*run_, live);
    ASSERT_EQ(lines.size(), size_t(30 * kPasses));
    const std::multiset<std::string> sixKinds = {"(0,4)", "(0,4)", "(1,4)", "(1,4)", "(0,1)", "(0,1)"};
    for (int p = 0; p < kPasses; ++p) {
        std::optional<uint32_t> aesHandle;
        for (int i = 0; i < 30; ++i) {
            const Line& line = lines[size_t(30 * p + i)];
            SCOPED_TRACE(fmt::format("pass {}, line {}", p, line.text.substr(0, line.text.size() - 1)));
            std::multiset<std::string> kinds;
            for (const auto& [handle, kind] : line.live) kinds.insert(kind);
            if (i < 20 && i % 2 == 0) {
                EXPECT_EQ(kinds, (std::multiset<std::string>{"(0,4)", "(0,4)"}));
            } else if (i < 20) {
                EXPECT_EQ(kinds, sixKinds);
            } else {
                ASSERT_EQ(line.live.size(), 1u);
                EXPECT_EQ(line.live.begin()->second, "(0,0)");
                if (!aesHandle) aesHandle = line.live.begin()->first;
                EXPECT_EQ(line.live.begin()->first, *aesHandle) << "aesHandle is one object for the whole check";
            }
        }
    }
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(run_->summary.liveObjects, 0u);
}

TEST_F(HealthyApplication, ExportedSharedKeysAreTheAgreementOfTheImportedKeys) {
    const Curve curve;
    const Bytes d2 = privateKey2();
    std::vector<Bytes> wanted;
    for (uint32_t iter = 0; iter < 10; ++iter) wanted.push_back(curve.sharedKey(privateKey1(iter), d2));
    const std::vector<Bytes>& got = observed_->exportedSharedKeys;
    ASSERT_EQ(got.size(), size_t(20 * kPasses));
    // Key bytes are secrets: a mismatch names the export, never its bytes.
    for (size_t m = 0; m < got.size(); ++m)
        EXPECT_TRUE(got[m] == wanted[(m / 2) % 10]) << "export " << m << " is not the shared key of iteration "
                                                    << (m / 2) % 10;
}

TEST_F(HealthyApplication, CertificatesVerifyAndCarryThePublicKeyOfTheirPrivateKey) {
    const Curve curve;
    std::vector<Bytes> certs;
    for (const Step& s : observed_->steps)
        if (s.name == "ZEPC_GenerateCertificateWithRandoms") certs.push_back(s.output);
    ASSERT_EQ(certs.size(), size_t(20 * kPasses));
    for (size_t m = 0; m < certs.size(); ++m) {
        const uint32_t iter = uint32_t(m / 2) % 10;
        SCOPED_TRACE(fmt::format("certificate {} (iteration {}, {} key)", m, iter, m % 2 ? "second" : "first"));
        EXPECT_TRUE(verifiesAlone(certs[m]));
        const Bytes pub(certs[m].begin() + 264, certs[m].begin() + 324);
        EXPECT_EQ(pub, curve.publicOf(m % 2 ? privateKey2() : privateKey1(iter)));
    }
}

// The board-key encryption leaves its chaining value in ivData; the generation that follows must
// get the pattern the random bytes were encrypted under, not that chaining value.
TEST_F(HealthyApplication, EveryGenerationGetsTheIvItsRandomsWereEncryptedUnder) {
    const Bytes pattern = ivPattern();
    const std::vector<Step>& steps = observed_->steps;
    ASSERT_EQ(steps.size(), size_t(80 * kPasses));
    for (size_t i = 0; i + 1 < steps.size(); i += 2) {
        SCOPED_TRACE(fmt::format("generation {}: {}", i / 2, steps[i + 1].name));
        ASSERT_EQ(steps[i].name, "ZEPC_Encrypt");
        ASSERT_NE(steps[i + 1].name, "ZEPC_Encrypt");
        EXPECT_EQ(steps[i].iv, steps[i].output) << "after the encryption the IV buffer holds its last block";
        EXPECT_NE(steps[i].iv, pattern);
        EXPECT_EQ(steps[i + 1].iv, pattern);
    }
}

}  // namespace
}  // namespace iop::testing
