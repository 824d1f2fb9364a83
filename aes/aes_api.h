/*
 * AES key and cipher instances: ECB and CBC over the block cipher core. Lengths are in bits,
 * only whole 128-bit blocks are processed, and a CBC cipher instance carries its chaining
 * value from one call to the next. Instances hold no pointers and are owned by the caller.
 */
#pragma once
#include <stdint.h>
#include "aes/aes_imp.h"

extern "C" {

enum {
    AES_DIR_ENCRYPT = 0,
    AES_DIR_DECRYPT = 1,
    AES_MODE_ECB = 1,
    AES_MODE_CBC = 2,
};

// Result codes; the block calls otherwise return the number of bits processed.
enum {
    AES_OK = 1,
    AES_BAD_KEY_DIR = -1,
    AES_BAD_KEY_MAT = -2,
    AES_BAD_KEY_INSTANCE = -3,
    AES_BAD_CIPHER_MODE = -4,
    AES_BAD_CIPHER_STATE = -5,
};

struct aesKeyInstance {
    uint8_t direction;                       // AES_DIR_ENCRYPT or AES_DIR_DECRYPT
    int32_t rounds;                          // Nr from the core's key setup
    uint32_t schedule[RIJNDAEL_MAX_SCHEDULE]; // schedule of that direction
};

struct aesCipherInstance {
    uint32_t mode;          // AES_MODE_ECB or AES_MODE_CBC
    uint8_t chainValue[16]; // the IV, then the last ciphertext block handled in CBC
};

/*
 * Expands keyLen bits (128, 192 or 256) of keyMaterial into key for the given direction.
 * Returns AES_OK; -3 for no key; -1 for a direction above 1 (key untouched); -2 for any other
 * key length (direction stored, schedule and rounds untouched, so the key is not usable).
 */
int aesMakeKey(aesKeyInstance *key, uint8_t direction, int32_t keyLen, const uint8_t *keyMaterial);

/*
 * Sets the mode and copies the 16-byte IV into chainValue, or zeroes it when IV is null.
 * Returns AES_OK, or -4 for a mode other than ECB and CBC (cipher untouched).
 */
int aesCipherInit(aesCipherInstance *cipher, uint8_t mode, const uint8_t *IV);

/*
 * Encrypts the inputLen / 128 whole blocks of input into outBuffer and returns their bit
 * count; 0 (nothing written) for no input or inputLen <= 0. Returns -5 for no cipher, no key,
 * a decryption key or an unknown mode. CBC buffers start on 4-byte boundaries; input and
 * outBuffer may be the same buffer. Cost: one core call per block.
 */
int aesBlockEncrypt(aesCipherInstance *cipher, const aesKeyInstance *key, const uint8_t *input,
                    int32_t inputLen, uint8_t *outBuffer);

// Decryption counterpart of aesBlockEncrypt; -5 also for an encryption key in ECB or CBC.
int aesBlockDecrypt(aesCipherInstance *cipher, const aesKeyInstance *key, const uint8_t *input,
                    int32_t inputLen, uint8_t *outBuffer);

}
