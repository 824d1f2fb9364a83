// AES key and cipher instances: ECB and CBC over the block cipher core.
#include "aes/aes_api.h"
#include "runtime/mem.h"

// dst = a ^ b over one block, a word at a time; dst may be a or b.
static void xorBlock(uint8_t *dst, const uint8_t *a, const uint8_t *b) {
    // Each word is loaded from both sources before it is stored, so dst may be exactly a or b. The
    // byte order cancels out between load and store, leaving a plain bytewise XOR.
    for (int i = 0; i < 16; i += 4) enc32be(dst + i, dec32be(a + i) ^ dec32be(b + i));
}

extern "C" {

int aesMakeKey(aesKeyInstance *key, uint8_t direction, int32_t keyLen, const uint8_t *keyMaterial) {
    if (key == nullptr) return AES_BAD_KEY_INSTANCE;
    // direction is unsigned, so this single comparison rejects everything except 0 and 1.
    if (direction > AES_DIR_DECRYPT) return AES_BAD_KEY_DIR;
    key->direction = direction;
    if (keyLen != 128 && keyLen != 192 && keyLen != 256) return AES_BAD_KEY_MAT;

    // The two schedules are not interchangeable. The direction stored above lets the block calls
    // refuse a schedule built for the other one.
    if (direction == AES_DIR_ENCRYPT)
        key->rounds = rijndaelKeySetupEnc(key->schedule, keyMaterial, keyLen);
    else
        key->rounds = rijndaelKeySetupDec(key->schedule, keyMaterial, keyLen);
    return AES_OK;
}

int aesCipherInit(aesCipherInstance *cipher, uint8_t mode, const uint8_t *IV) {
    if (mode != AES_MODE_ECB && mode != AES_MODE_CBC) return AES_BAD_CIPHER_MODE;
    cipher->mode = mode;
    if (IV != nullptr)
        memcpy(cipher->chainValue, IV, 16);
    else
        memset(cipher->chainValue, 0, 16);
    return AES_OK;
}

int aesBlockEncrypt(aesCipherInstance *cipher, const aesKeyInstance *key, const uint8_t *input,
                    int32_t inputLen, uint8_t *outBuffer) {
    if (cipher == nullptr || key == nullptr || key->direction == AES_DIR_DECRYPT)
        return AES_BAD_CIPHER_STATE;
    // This test comes before the mode test, so an empty request returns 0 even when the mode is
    // unknown.
    if (input == nullptr || inputLen <= 0) return 0;

    // Division drops a partial block: 300 bits give 2 blocks and a return value of 256. Callers
    // such as aes_SwEncrypt detect the remainder by comparing that value with the length they
    // asked for.
    int32_t numBlocks = inputLen / 128;
    if (cipher->mode == AES_MODE_ECB) {
        for (int32_t i = 0; i < numBlocks; i++, input += 16, outBuffer += 16)
            rijndaelEncrypt(key->schedule, key->rounds, input, outBuffer);
    } else if (cipher->mode == AES_MODE_CBC) {
        // chain points at the previous ciphertext where it already lies, first the IV and then the
        // last output block, so nothing is copied per block. In-place use works because writing
        // block i leaves input block i + 1 alone.
        const uint8_t *chain = cipher->chainValue;
        for (int32_t i = 0; i < numBlocks; i++, input += 16, outBuffer += 16) {
            alignas(4) uint8_t block[16];
            xorBlock(block, input, chain);
            rijndaelEncrypt(key->schedule, key->rounds, block, outBuffer);
            chain = outBuffer;
        }
        // The last ciphertext block is kept so that a later call continues the same chain. With no
        // blocks, chain still points at chainValue itself and there is nothing to copy.
        if (numBlocks > 0) memcpy(cipher->chainValue, chain, 16);
    } else {
        return AES_BAD_CIPHER_STATE;
    }
    return numBlocks * 128;
}

int aesBlockDecrypt(aesCipherInstance *cipher, const aesKeyInstance *key, const uint8_t *input,
                    int32_t inputLen, uint8_t *outBuffer) {
    if (cipher == nullptr || key == nullptr) return AES_BAD_CIPHER_STATE;
    if ((cipher->mode == AES_MODE_ECB || cipher->mode == AES_MODE_CBC) &&
        key->direction == AES_DIR_ENCRYPT)
        return AES_BAD_CIPHER_STATE;
    if (input == nullptr || inputLen <= 0) return 0;

    int32_t numBlocks = inputLen / 128;
    if (cipher->mode == AES_MODE_ECB) {
        for (int32_t i = 0; i < numBlocks; i++, input += 16, outBuffer += 16)
            rijndaelDecrypt(key->schedule, key->rounds, input, outBuffer);
    } else if (cipher->mode == AES_MODE_CBC) {
        // The ciphertext is saved as the next chaining value before the output overwrites it.
        for (int32_t i = 0; i < numBlocks; i++, input += 16, outBuffer += 16) {
            // Decrypting into a local block keeps the ciphertext intact when input and outBuffer
            // are the same buffer. It is still needed two steps later as the next chaining value.
            alignas(4) uint8_t block[16];
            rijndaelDecrypt(key->schedule, key->rounds, input, block);
            xorBlock(block, block, cipher->chainValue);
            memcpy(cipher->chainValue, input, 16);
            memcpy(outBuffer, block, 16);
        }
    } else {
        return AES_BAD_CIPHER_STATE;
    }
    return numBlocks * 128;
}

}
