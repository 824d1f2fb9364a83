/*
 * Software AES on the big-endian CPU: the FIPS-197 examples through the core and ECB instances,
 * the SP 800-38A CBC example through the instances and the one-call wrappers, and the byte
 * image of aes_HwKeyExpand. Each failing case prints "aes: <case> failed\n". Expected console
 * output, exactly:
 *     aes: 0 failures
 *     exit(0) called
 * and the exit status is the number of failures.
 */
#include <stdint.h>
#include "aes/aes.h"
#include "aes/aes_api.h"
#include "aes/aes_imp.h"
#include "runtime/exit.h"
#include "runtime/mem.h"
#include "runtime/printf.h"

namespace {

// From FIPS-197 Appendix C.
struct BlockVector {
    const char *name, *key, *pt, *ct;
};
const BlockVector kFips197[] = {
    {"C.1 AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2 AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

// From NIST SP 800-38A, F.2.1 and F.2.2 (CBC-AES128).
const char kCbcKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";
const char kCbcPt[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kCbcCt[] = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
// From FIPS-197 Appendix A.1: the last round key of the same key.
const char kCbcLastRoundKey[] = "d014f9a8c9ee2589e13f0cc8b6630ca6";

int failures;

int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Decodes a lower-case hex string into out; returns the byte count.
int unhex(const char *s, uint8_t *out) {
    int n = 0;
    for (; s[0] != 0 && s[1] != 0; s += 2) out[n++] = (uint8_t)(nibble(s[0]) << 4 | nibble(s[1]));
    return n;
}

void check(bool ok, const char *what, const char *name) {
    if (ok) return;
    failures++;
    printf("aes: %s %s failed\n", what, name);
}

bool same(const uint8_t *a, const uint8_t *b, int n) { return memcmp(a, b, (size_t)n) == 0; }

alignas(4) uint8_t key[32], iv[16], pt[64], ct[64], out[64];

void blockVectors() {
    for (const BlockVector &v : kFips197) {
        int bits = unhex(v.key, key) * 8;
        unhex(v.pt, pt);
        unhex(v.ct, ct);

        uint32_t rk[RIJNDAEL_MAX_SCHEDULE];
        int nr = rijndaelKeySetupEnc(rk, key, bits);
        check(nr == 6 + bits / 32, "key setup", v.name);
        rijndaelEncrypt(rk, nr, pt, out);
        check(same(out, ct, 16), "core encrypt", v.name);
        rijndaelKeySetupDec(rk, key, bits);
        rijndaelDecrypt(rk, nr, ct, out);
        check(same(out, pt, 16), "core decrypt", v.name);

        aesKeyInstance enc, dec;
        aesCipherInstance cipher;
        bool ok = aesMakeKey(&enc, AES_DIR_ENCRYPT, bits, key) == AES_OK &&
                  aesMakeKey(&dec, AES_DIR_DECRYPT, bits, key) == AES_OK &&
                  aesCipherInit(&cipher, AES_MODE_ECB, nullptr) == AES_OK &&
                  aesBlockEncrypt(&cipher, &enc, pt, 128, out) == 128 && same(out, ct, 16) &&
                  aesBlockDecrypt(&cipher, &dec, out, 128, out) == 128 && same(out, pt, 16);
        check(ok, "ECB instance", v.name);
    }
}

void cbcVector() {
    unhex(kCbcKey, key);
    unhex(kCbcIv, iv);
    unhex(kCbcPt, pt);
    unhex(kCbcCt, ct);

    aesKeyInstance enc, dec;
    aesCipherInstance cipher;
    bool ok = aesMakeKey(&enc, AES_DIR_ENCRYPT, 128, key) == AES_OK &&
              aesCipherInit(&cipher, AES_MODE_CBC, iv) == AES_OK &&
              aesBlockEncrypt(&cipher, &enc, pt, 512, out) == 512;
    check(ok && same(out, ct, 64) && same(cipher.chainValue, ct + 48, 16), "CBC instance encrypt", "F.2.1");
    ok = aesMakeKey(&dec, AES_DIR_DECRYPT, 128, key) == AES_OK &&
         aesCipherInit(&cipher, AES_MODE_CBC, iv) == AES_OK &&
         aesBlockDecrypt(&cipher, &dec, ct, 512, out) == 512;
    check(ok && same(out, pt, 64) && same(cipher.chainValue, ct + 48, 16), "CBC instance decrypt", "F.2.2");

    check(aes_SwEncrypt(key, iv, pt, 64, out) == 0 && same(out, ct, 64), "aes_SwEncrypt", "F.2.1");
    check(aes_SwDecrypt(key, iv, ct, 64, out) == 0 && same(out, pt, 64), "aes_SwDecrypt", "F.2.2");
    memcpy(out, ct, 64);
    check(aes_SwDecrypt(key, iv, out, 64, out) == 0 && same(out, pt, 64), "aes_SwDecrypt in place", "F.2.2");
}

void hwKeyExpand() {
    alignas(4) static uint8_t schedule[176];
    alignas(4) uint8_t last[16];
    unhex(kCbcKey, key);
    unhex(kCbcLastRoundKey, last);
    bool ok = aes_HwKeyExpand(key, schedule) == 0;
    check(ok && same(schedule, last, 16) && same(schedule + 160, key, 16), "aes_HwKeyExpand", "A.1");
}

} // namespace

extern "C" int main(uint32_t) {
    blockVectors();
    cbcVector();
    hwKeyExpand();
    printf("aes: %d failures\n", failures);
    exit(failures);
}
