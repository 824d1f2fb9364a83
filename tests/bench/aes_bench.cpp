// Throughput of the software AES (AES-128-CBC through the instance layer, one core call per
// block) against OpenSSL's table-based AES on the same machine, in the same run.
//
// OpenSSL picks AES-NI or its SSSE3 vector-permute and bit-sliced code when the CPU has them,
// and on a CPU reporting hyper-threading its compact, cache-timing-hardened tables. To compare
// like with like, the program re-executes itself with OPENSSL_ia32cap masking AES-NI (bit 57),
// SSSE3 (bit 41) and hyper-threading (bit 28), which leaves OpenSSL's full-table code, unless
// the variable is already set; it prints the value in force.
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aes/aes_api.h"

namespace {

constexpr const char *kTableOnlyCaps = "~0x200020010000000";
constexpr size_t kBytes = 4 << 20;
constexpr double kMinSeconds = 0.5;

// Best rate over repeated runs of f, which processes kBytes, for at least kMinSeconds in total.
template <typename F> double megabytesPerSecond(F f) {
    using Clock = std::chrono::steady_clock;
    double best = 0, total = 0;
    while (total < kMinSeconds) {
        auto t0 = Clock::now();
        f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        total += s;
        if (kBytes / s / 1e6 > best) best = kBytes / s / 1e6;
    }
    return best;
}

void evpCbc(bool encrypt, const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint8_t *out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, out, &n, in, (int)kBytes) != 1 || EVP_CipherFinal_ex(ctx, out + n, &tail) != 1) {
        std::fprintf(stderr, "aes_bench: OpenSSL AES-128-CBC failed\n");
        std::exit(1);
    }
    EVP_CIPHER_CTX_free(ctx);
}

} // namespace

int main(int, char **argv) {
    if (std::getenv("OPENSSL_ia32cap") == nullptr) {
        setenv("OPENSSL_ia32cap", kTableOnlyCaps, 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "aes_bench: re-exec failed, OpenSSL keeps its CPU capabilities\n");
        unsetenv("OPENSSL_ia32cap");
    }
    const char *caps = std::getenv("OPENSSL_ia32cap");
    std::printf("%s, OPENSSL_ia32cap=%s%s\n", OpenSSL_version(OPENSSL_VERSION), caps ? caps : "(unset)",
                caps && std::strcmp(caps, kTableOnlyCaps) == 0 ? " (AES-NI, SSSE3 and HT masked: full-table AES)" : "");

    std::vector<uint8_t> pt(kBytes), ct(kBytes), ours(kBytes), theirs(kBytes);
    for (size_t i = 0; i < kBytes; i++) pt[i] = (uint8_t)(i * 131 + (i >> 9));
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

    aesKeyInstance enc, dec;
    aesMakeKey(&enc, AES_DIR_ENCRYPT, 128, key);
    aesMakeKey(&dec, AES_DIR_DECRYPT, 128, key);
    auto oursCbc = [&](bool encrypt, const uint8_t *in, uint8_t *out) {
        aesCipherInstance cipher;
        aesCipherInit(&cipher, AES_MODE_CBC, iv);
        if (encrypt)
            aesBlockEncrypt(&cipher, &enc, in, (int32_t)(kBytes * 8), out);
        else
            aesBlockDecrypt(&cipher, &dec, in, (int32_t)(kBytes * 8), out);
    };

    std::printf("AES-128-CBC over %zu MiB, best of repeated runs, MB/s (10^6 bytes/s):\n", kBytes >> 20);
    for (bool encrypt : {true, false}) {
        const uint8_t *in = encrypt ? pt.data() : ct.data();
        if (encrypt) evpCbc(true, key, iv, pt.data(), ct.data());
        double a = megabytesPerSecond([&] { oursCbc(encrypt, in, ours.data()); });
        double b = megabytesPerSecond([&] { evpCbc(encrypt, key, iv, in, theirs.data()); });
        bool same = ours == theirs && theirs == (encrypt ? ct : pt);
        std::printf("  %-8s ours %8.1f   OpenSSL %8.1f   ours/OpenSSL %.2f%s\n", encrypt ? "encrypt" : "decrypt",
                    a, b, a / b, same ? "" : "   OUTPUTS DIFFER");
        if (!same) return 1;
    }
    return 0;
}
