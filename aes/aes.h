/*
 * One-call AES-128 helpers over the instance layer. Each call builds its key and cipher
 * instances on the stack and keeps nothing; lengths are in bytes.
 */
#pragma once
#include <stdint.h>

extern "C" {

/*
 * Writes the 176-byte decryption schedule of the 16-byte key to out, word k as bytes
 * 4k..4k+3, most significant first: round key 0 is the key's last FIPS-197 round key,
 * round key 10 the key itself. Returns 0, or -1 with nothing written.
 */
int aes_HwKeyExpand(const uint8_t *key, uint8_t *out);

/*
 * AES-128-CBC encryption of len bytes from in to out under key and IV (null: sixteen zero
 * bytes; only read). Returns 0 when all len bytes were processed (len a multiple of 16, 0
 * included), else -1: a negative len or null input writes nothing, any other len writes the
 * whole blocks at its start and leaves the rest of out as it was. in and out start on 4-byte
 * boundaries and may be the same buffer; len stays below 2^28.
 */
int aes_SwEncrypt(const uint8_t *key, const uint8_t *IV, const uint8_t *in, int32_t len, uint8_t *out);

// Decryption counterpart of aes_SwEncrypt, with the same results.
int aes_SwDecrypt(const uint8_t *key, const uint8_t *IV, const uint8_t *in, int32_t len, uint8_t *out);

}
