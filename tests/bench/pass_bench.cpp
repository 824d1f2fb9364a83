// Time per pass of the test application, interleaved in one run: the board running the real ELF
// in-process; its crypto-service calls made directly on a CryptoService (no CPU, no gate) as the
// board configures it (the fast field and the generator table); and the same calls on stock
// OpenSSL EC code (no table, no fast field). Each with the service's result cache on and off.
// Board / crypto only is what emulation, traps and the gate add; board / stock (the stock pass
// without the cache, the reference) is the whole gain.
//
// Usage: pass_bench [passes per run, default 20]. Each figure is the best of five runs, every run
// on a fresh service or board, so each run's first pass fills its cache. The generator table is
// the process's, built before the first run, so no run pays for it; code translation is spread
// over the passes of a board run.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include <openssl/evp.h>

#include "app/patterns.h"
#include "sim/curve/generator_table.h"
#include "sim/run/board.h"
#include "sim/kernel/crypto_service.h"
#include "sim/machine/elf_loader.h"
#include "sim/trace.h"

namespace {

using iop::CryptoService;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr uint64_t kProductsPerPass = 60;
constexpr uint32_t kBoardKey = CryptoService::kBoardKeyHandle;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "pass_bench: %s\n", message.c_str());
    std::exit(1);
}

// One pass of doKeyGenTest in app/iv_bug.cpp, call for call and argument for argument, on a
// service. Optionally folds every output into a digest, so two configurations can be compared.
class AppPass {
public:
    AppPass(CryptoService& service, bool digest) : s_(service), digesting_(digest) {}

    void run() {
        importedKeysCheck();
        generatedKeysCheck();
    }
    uint64_t digest() const { return digest_; }
    int fails() const { return fails_; }

private:
    void check(int32_t result, const char* call) {
        if (result != iop::kZepcOk)
            die(std::string(call) + " failed: " + iop::zepcResultName(result) + " (the application stops here)");
    }
    void fold(const uint8_t* p, size_t n) {
        if (!digesting_) return;
        for (size_t i = 0; i < n; ++i) digest_ = (digest_ ^ p[i]) * 0x100000001B3ull;  // FNV-1a
    }
    uint32_t create(uint32_t type, uint32_t subtype) {
        uint32_t h = 0;
        check(s_.createObject(type, subtype, h), "CreateObject");
        return h;
    }
    void fillIvData() {
        for (uint32_t i = 0; i < 16; ++i) ivData_[i] = ivDataByte(i);
    }
    void fillTestIv() {
        for (uint32_t i = 0; i < 16; ++i) iv_[i] = testIvByte(i);
    }
    // createEncryptedRandomsKeyGen(4, ivData, randBuffer, 256)
    void encryptedRandoms() {
        for (uint32_t i = 0; i < 256; ++i) randBuffer_[i] = randomByte(i);
        fillIvData();
        check(s_.encrypt(kBoardKey, ivData_, randBuffer_, randBuffer_), "Encrypt (randoms)");
        fillIvData();
    }

    void importedKeysCheck() {
        std::array<uint8_t, 30> privKey1{}, privKey2{};
        std::array<uint8_t, 64> certName{};
        std::array<uint8_t, 20> sharedKey1{}, sharedKey2{};
        for (uint32_t iter = 0; iter < 10; ++iter) {
            const uint32_t priv1 = create(0, 4), priv2 = create(0, 4);
            for (uint32_t i = 0; i < 30; ++i) {
                privKey1[i] = privKey1Byte(i, iter);
                privKey2[i] = privKey2Byte(i);
            }
            check(s_.importSecretKey(priv1, privKey1), "ImportSecretKey");
            check(s_.importSecretKey(priv2, privKey2), "ImportSecretKey");
            certName.fill(0);
            std::memcpy(certName.data(), "APP00000001", 12);

            encryptedRandoms();
            check(s_.generateCertificateWithRandoms(priv1, certName, appcert_, ivData_, randBuffer_, kBoardKey),
                  "GenerateCertificateWithRandoms");
            fold(appcert_.data(), appcert_.size());
            const uint32_t pub1 = create(1, 4);
            check(s_.importPublicKey({appcert_.data() + 264, 60}, pub1), "ImportPublicKey");

            encryptedRandoms();
            check(s_.generateCertificateWithRandoms(priv2, certName, appcert_, ivData_, randBuffer_, kBoardKey),
                  "GenerateCertificateWithRandoms");
            fold(appcert_.data(), appcert_.size());
            const uint32_t pub2 = create(1, 4);
            check(s_.importPublicKey({appcert_.data() + 264, 60}, pub2), "ImportPublicKey");

            const uint32_t shared1 = create(0, 1), shared2 = create(0, 1);
            check(s_.computeSharedKey(priv1, pub2, shared1), "ComputeSharedKey");
            check(s_.computeSharedKey(priv2, pub1, shared2), "ComputeSharedKey");
            check(s_.exportSecretKey(shared1, sharedKey1), "ExportSecretKey");
            check(s_.exportSecretKey(shared2, sharedKey2), "ExportSecretKey");
            fold(sharedKey1.data(), sharedKey1.size());
            if (sharedKey1 != sharedKey2) ++fails_;
            for (uint32_t h : {priv1, priv2, pub1, pub2, shared1, shared2}) s_.deleteObject(h);
        }
    }

    void generatedKeysCheck() {
        for (uint32_t i = 0; i < 160; ++i) data_[i] = plainByte(i);
        for (uint32_t i = 0; i < 16; ++i) aesKey_[i] = testKeyByte(i);
        uint32_t aes = 0;
        s_.createObject(0, 0, aes);
        s_.importSecretKey(aes, {aesKey_.data(), 16});
        std::array<uint8_t, 60> pubKey1{}, pubKey2{};
        const std::span<const uint8_t> block(data_.data(), 16);
        for (uint32_t iter = 0; iter < 10; ++iter) {
            const uint32_t pair1 = create(2, 4);
            encryptedRandoms();
            check(s_.generateKeyWithRandoms(pair1, ivData_, randBuffer_, kBoardKey), "GenerateKeyWithRandoms");
            check(s_.exportPublicKey(pubKey1, pair1), "ExportPublicKey");
            const uint32_t pair2 = create(2, 4);
            encryptedRandoms();
            check(s_.generateKeyWithRandoms(pair2, ivData_, randBuffer_, kBoardKey), "GenerateKeyWithRandoms");
            check(s_.exportPublicKey(pubKey2, pair2), "ExportPublicKey");
            fold(pubKey1.data(), pubKey1.size());
            fold(pubKey2.data(), pubKey2.size());
            const uint32_t derived1 = create(0, 0), derived2 = create(0, 0);
            check(s_.computeSharedKey(pair1, pair2, derived1), "ComputeSharedKey");
            check(s_.computeSharedKey(pair2, pair1, derived2), "ComputeSharedKey");

            fillTestIv();
            const int32_t first = s_.encrypt(aes, {iv_.data(), 16}, block, {dataout1_.data(), 16});
            if (std::memcmp(dataout1_.data(), kKnownAnswer, 4) != 0) ++fails_;
            check(first, "Encrypt");
            fillTestIv();
            check(s_.encrypt(aes, {iv_.data(), 16}, block, {dataout2_.data(), 16}), "Encrypt");
            for (uint32_t h : {pair1, pair2, derived1, derived2}) s_.deleteObject(h);
            if (std::memcmp(dataout1_.data(), dataout2_.data(), 4) != 0) ++fails_;
        }
        s_.deleteObject(aes);
    }

    CryptoService& s_;
    bool digesting_;
    uint64_t digest_ = 0xCBF29CE484222325ull;
    int fails_ = 0;
    std::array<uint8_t, 256> randBuffer_{};
    std::array<uint8_t, 16> ivData_{};
    std::array<uint8_t, 384> appcert_{};
    std::array<uint8_t, 256> data_{}, iv_{}, dataout1_{}, dataout2_{};
    std::array<uint8_t, 32> aesKey_{};
};

// The service's curve arithmetic: as the board has it, the fast field without the table, stock OpenSSL.
enum class Curve { Board, Ladder, Stock };
constexpr Curve kCurves[] = {Curve::Board, Curve::Ladder, Curve::Stock};
const char* curveName(Curve c) {
    switch (c) {
    case Curve::Board: return "fast field + generator table";
    case Curve::Ladder: return "fast field, ladder only";
    case Curve::Stock: return "stock OpenSSL EC";
    }
    return "?";
}

// The configurations timed: each curve with the result cache on and off; the ladder only without
// it (with it, a pass computes the same few products as the board's).
struct Setup {
    Curve curve;
    bool cache;
};
constexpr Setup kSetups[] = {{Curve::Board, true},  {Curve::Board, false}, {Curve::Ladder, false},
                             {Curve::Stock, true},  {Curve::Stock, false}};
constexpr size_t kSetupCount = std::size(kSetups);
size_t setupIndex(Curve curve, bool cache) {
    for (size_t i = 0; i < kSetupCount; ++i)
        if (kSetups[i].curve == curve && kSetups[i].cache == cache) return i;
    die("no such configuration");
}

iop::CryptoConfig cryptoConfig(Curve curve, bool cache) {
    iop::CryptoConfig c;
    c.fastField = curve != Curve::Stock;
    c.precompute = curve == Curve::Board;
    c.resultCache = cache;
    return c;
}

// Seconds for `passes` passes on a fresh service, its construction included.
double cryptoRun(const Setup& setup, uint64_t passes) {
    const auto t0 = Clock::now();
    CryptoService service(cryptoConfig(setup.curve, setup.cache));
    AppPass pass(service, false);
    for (uint64_t i = 0; i < passes; ++i) pass.run();
    if (pass.fails() != 0) die("a comparison of the application failed in the crypto-only run");
    return secondsSince(t0);
}

struct BoardTimes {
    double setUp;  // constructing the board
    double run;    // the passes
};

BoardTimes boardRun(const iop::Image& image, uint64_t passes, bool cache) {
    const auto t0 = Clock::now();
    iop::Trace trace;
    iop::BoardConfig config;
    config.passes = passes;
    config.crypto.resultCache = cache;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    iop::Board board(image, std::move(config), trace);
    const double setUp = secondsSince(t0);
    const auto t1 = Clock::now();
    const iop::RunSummary summary = board.run();
    const double run = secondsSince(t1);
    if (summary.reason != iop::StopReason::PassLimit || summary.passes != passes || summary.leds != 0)
        die(std::string("the board stopped with ") + iop::stopReasonName(summary.reason) + " after " +
            std::to_string(summary.passes) + " passes, LEDs " + std::to_string(summary.leds));
    return {setUp, run};
}

// Microseconds per GenerateKeyWithRandoms call (an AES decryption of 256 bytes and one k*G
// computed: the cache is off).
double keyGenerationMicros(Curve curve) {
    CryptoService service(cryptoConfig(curve, false));
    std::array<uint8_t, 256> randoms{};
    std::array<uint8_t, 16> iv{};
    uint32_t pair = 0;
    service.createObject(2, 4, pair);
    constexpr int kCalls = 200;
    double best = 1e9;
    for (int run = 0; run < kRuns + 1; ++run) {  // the first run warms the caches
        const auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            randoms[0] = uint8_t(i);
            if (service.generateKeyWithRandoms(pair, iv, randoms, kBoardKey) != iop::kZepcOk)
                die("GenerateKeyWithRandoms failed");
        }
        if (run > 0) best = std::min(best, secondsSince(t0) * 1e6 / kCalls);
    }
    return best;
}

// Microseconds per 16-byte AES-128-CBC encryption, interleaved: through the service (its context
// for the key kept, the IV set per call), and on EVP directly with the key set per call (what
// the service did before) and with the IV only.
struct AesMicros {
    double service, keyPerCall, ivPerCall;
};
AesMicros aesMicros() {
    CryptoService service(cryptoConfig(Curve::Board, false));
    std::array<uint8_t, 16> key{}, iv{}, block{}, out{};
    for (uint32_t i = 0; i < 16; ++i) key[i] = testKeyByte(i);
    uint32_t handle = 0;
    service.createObject(0, 0, handle);
    service.importSecretKey(handle, key);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
                                                                   EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto evp = [&](bool withKey) {
        int n = 0, tail = 0;
        if (!EVP_CipherInit_ex2(ctx.get(), withKey ? cipher.get() : nullptr, withKey ? key.data() : nullptr, iv.data(),
                                1, nullptr) ||
            (withKey && !EVP_CIPHER_CTX_set_padding(ctx.get(), 0)) ||
            !EVP_CipherUpdate(ctx.get(), out.data(), &n, block.data(), 16) ||
            !EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail))
            die("EVP AES-128-CBC failed");
    };
    evp(true);
    constexpr int kCalls = 2000;
    AesMicros best{1e9, 1e9, 1e9};
    for (int run = 0; run < kRuns + 1; ++run) {  // the first run warms the caches
        auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            if (service.encrypt(handle, iv, block, out) != iop::kZepcOk) die("Encrypt failed");
        const double viaService = secondsSince(t0);
        t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) evp(true);
        const double keyPerCall = secondsSince(t0);
        t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) evp(false);
        const double ivPerCall = secondsSince(t0);
        if (run == 0) continue;
        best.service = std::min(best.service, viaService * 1e6 / kCalls);
        best.keyPerCall = std::min(best.keyPerCall, keyPerCall * 1e6 / kCalls);
        best.ivPerCall = std::min(best.ivPerCall, ivPerCall * 1e6 / kCalls);
    }
    return best;
}

// Building a generator table (the process builds one, at the first fixed-base product).
double tableBuildMillis() {
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        const auto t0 = Clock::now();
        const iop::GeneratorTable table;
        best = std::min(best, secondsSince(t0) * 1e3);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t passes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20;
    if (passes == 0) die("the number of passes must be positive");
    const std::string elf = std::string(IOP_FW_DIR) + "/app/iv_bug.elf";
    iop::LoadResult loaded = iop::loadElfFile(elf);
    if (auto* err = std::get_if<iop::LoadError>(&loaded)) die(elf + ": " + err->message);
    const iop::Image& image = std::get<iop::Image>(loaded);

    // Every configuration must give the application the same bytes, and the board's must serve
    // every k*G of a pass from the table (20 certificates, public key and nonce, and 20 key pairs),
    // computed there or answered from the cache for one the table computed.
    uint64_t digests[kSetupCount] = {};
    for (size_t i = 0; i < kSetupCount; ++i) {
        const Setup& setup = kSetups[i];
        CryptoService service(cryptoConfig(setup.curve, setup.cache));
        AppPass pass(service, true);
        pass.run();
        pass.run();
        digests[i] = pass.digest();
        const std::string name = std::string(curveName(setup.curve)) + (setup.cache ? ", cache on" : ", cache off");
        const uint64_t want = setup.curve == Curve::Board ? 2 * kProductsPerPass : 0;
        if (service.tableProducts() != want)
            die(name + ": the generator table served " + std::to_string(service.tableProducts()) + " of " +
                std::to_string(want) + " products");
        const CryptoService::CacheHits hits = service.cacheHits();
        if (setup.cache != (hits.generator > 0 && hits.shared > 0))
            die(name + ": the cache answered " + std::to_string(hits.generator) + " k*G and " +
                std::to_string(hits.shared) + " shared points");
    }
    for (size_t i = 1; i < kSetupCount; ++i)
        if (digests[i] != digests[0]) die("the curve arithmetic or the cache changes the results");

    double crypto[kSetupCount], board[2] = {1e9, 1e9}, setUp = 1e9;  // board[1]: cache on
    std::fill(std::begin(crypto), std::end(crypto), 1e9);
    for (int run = 0; run < kRuns; ++run) {
        for (bool cache : {true, false}) {
            const BoardTimes b = boardRun(image, passes, cache);
            board[cache] = std::min(board[cache], b.run);
            setUp = std::min(setUp, b.setUp);
        }
        for (size_t i = 0; i < kSetupCount; ++i) crypto[i] = std::min(crypto[i], cryptoRun(kSetups[i], passes));
    }
    const double perPass = 1e3 / double(passes);
    const auto ms = [&](Curve curve, bool cache) { return crypto[setupIndex(curve, cache)] * perPass; };
    const double boardOn = board[1] * perPass, boardOff = board[0] * perPass;
    const double onlyOn = ms(Curve::Board, true), onlyOff = ms(Curve::Board, false);
    const double stockOn = ms(Curve::Stock, true), stockOff = ms(Curve::Stock, false);

    std::printf("pass_bench: %llu passes per run, best of %d interleaved runs; %s\n",
                static_cast<unsigned long long>(passes), kRuns, elf.c_str());
    for (Curve curve : kCurves)
        std::printf("GenerateKeyWithRandoms, %-29s %8.1f us/call\n", (std::string(curveName(curve)) + ":").c_str(),
                    keyGenerationMicros(curve));
    const AesMicros aes = aesMicros();
    std::printf("Encrypt, 16 bytes, through the service:        %8.2f us/call\n", aes.service);
    std::printf("  EVP AES-128-CBC, the key set per call:       %8.2f us/call\n", aes.keyPerCall);
    std::printf("  EVP AES-128-CBC, the IV only per call:       %8.2f us/call\n", aes.ivPerCall);
    std::printf("generator table build (once per process):      %8.2f ms\n", tableBuildMillis());
    std::printf("board set-up (not in the pass figures):        %8.2f ms\n", setUp * 1e3);
    std::printf("                                                cache on  cache off  on / off\n");
    const auto row = [](const char* what, double on, double off) {
        std::printf("%-46s %8.2f  %9.2f  %8.2f   ms/pass\n", what, on, off, on / off);
    };
    row("board, iv_bug.elf in-process:", boardOn, boardOff);
    row("crypto only, fast field + generator table:", onlyOn, onlyOff);
    std::printf("%-46s %8s  %9.2f             ms/pass\n", "crypto only, fast field, ladder only:", "",
                ms(Curve::Ladder, false));
    row("stock OpenSSL pass (no table, no fast field):", stockOn, stockOff);
    std::printf("board / crypto only:                           %8.2f  %9.2f  (target <= 1.35 off)\n", boardOn / onlyOn,
                boardOff / onlyOff);
    std::printf("board / stock OpenSSL pass without the cache: %9.3f  %9.3f  (targets <= 0.06 on, <= 0.10 off)\n",
                boardOn / stockOff, boardOff / stockOff);
    std::printf("crypto only / stock OpenSSL pass without it:   %8.2f  %9.2f\n", onlyOn / stockOff, onlyOff / stockOff);
    std::printf("board overhead per pass (board - crypto only): %8.2f  %9.2f   ms\n", boardOn - onlyOn,
                boardOff - onlyOff);
    std::printf("summary: cache on: board %.2f ms/pass, crypto only %.2f, stock OpenSSL %.2f; cache off: board %.2f, "
                "crypto only %.2f, stock OpenSSL %.2f; board / stock without the cache %.3f on, %.3f off\n",
                boardOn, onlyOn, stockOn, boardOff, onlyOff, stockOff, boardOn / stockOff, boardOff / stockOff);
    return 0;
}
