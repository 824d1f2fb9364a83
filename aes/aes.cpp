// One-call AES-128 helpers: key expansion, CBC encryption and CBC decryption.
#include "aes/aes.h"
#include "aes/aes_api.h"
#include "runtime/mem.h"

enum { KEY_BITS = 128, SCHEDULE_BYTES = 176 };

// Bit count for the instance layer. A negative length, or one whose bit count would not fit,
// becomes -1: the block call then processes nothing and the result check fails.
static int32_t bitLength(int32_t len) {
    return len < 0 || len > INT32_MAX / 8 ? -1 : len * 8;
}

extern "C" {

int aes_HwKeyExpand(const uint8_t *key, uint8_t *out) {
    aesKeyInstance keyInst;
    if (aesMakeKey(&keyInst, AES_DIR_DECRYPT, KEY_BITS, key) != AES_OK) return -1;

    // The schedule's byte image is big-endian whatever the host; out may lie in the word-write range.
    alignas(4) uint8_t image[SCHEDULE_BYTES];
    for (int k = 0; k < SCHEDULE_BYTES / 4; k++) enc32be(image + 4 * k, keyInst.schedule[k]);
    memcpy(out, image, SCHEDULE_BYTES);
    return 0;
}

int aes_SwEncrypt(const uint8_t *key, const uint8_t *IV, const uint8_t *in, int32_t len, uint8_t *out) {
    aesKeyInstance keyInst;
    aesCipherInstance cipher;
    if (aesMakeKey(&keyInst, AES_DIR_ENCRYPT, KEY_BITS, key) != AES_OK) return -1;
    if (aesCipherInit(&cipher, AES_MODE_CBC, IV) != AES_OK) return -1;
    int32_t bits = bitLength(len);
    return aesBlockEncrypt(&cipher, &keyInst, in, bits, out) == bits ? 0 : -1;
}

int aes_SwDecrypt(const uint8_t *key, const uint8_t *IV, const uint8_t *in, int32_t len, uint8_t *out) {
    aesKeyInstance keyInst;
    aesCipherInstance cipher;
    if (aesMakeKey(&keyInst, AES_DIR_DECRYPT, KEY_BITS, key) != AES_OK) return -1;
    if (aesCipherInit(&cipher, AES_MODE_CBC, IV) != AES_OK) return -1;
    int32_t bits = bitLength(len);
    return aesBlockDecrypt(&cipher, &keyInst, in, bits, out) == bits ? 0 : -1;
}

}
