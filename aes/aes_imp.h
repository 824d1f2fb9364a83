/*
 * AES block cipher core (FIPS-197), table-driven. Expands 128-, 192- and 256-bit keys into
 * encryption or decryption schedules and transforms single 16-byte blocks with them. The core
 * keeps no state: the caller owns every schedule, and the tables are read only.
 */
#pragma once
#include <stdint.h>

// Big-endian word load and store: the only place where bytes and words meet.
static inline uint32_t dec32be(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline void enc32be(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

extern "C" {

// Round tables, 256 words each. Te0[x] = (2·S[x], S[x], S[x], 3·S[x]), Td0[x] = (14·Si[x],
// 9·Si[x], 13·Si[x], 11·Si[x]); Te1..Te3 and Td1..Td3 are those rotated right by 8, 16, 24 bits.
// Te4[x] and Td4[x] hold S[x] and Si[x] in all four lanes.
extern const uint32_t Te0[256], Te1[256], Te2[256], Te3[256], Te4[256];
extern const uint32_t Td0[256], Td1[256], Td2[256], Td3[256], Td4[256];
// Round constants: x^i in the most significant byte, i = 0..9.
extern const uint32_t rcon[10];

// Largest schedule, in words: 15 round keys of 4 words (14 rounds).
enum { RIJNDAEL_MAX_SCHEDULE = 60 };

/*
 * Expands keyBits / 8 bytes of cipherKey into the FIPS-197 encryption schedule, 4·(Nr + 1)
 * words of rk. Returns Nr (10, 12 or 14 for 128, 192 or 256 bits), or 0 for any other key
 * size, in which case neither the key nor rk is touched. Cost: one pass over the schedule.
 */
int rijndaelKeySetupEnc(uint32_t rk[RIJNDAEL_MAX_SCHEDULE], const uint8_t *cipherKey, int keyBits);

/*
 * Same contract, giving the schedule of the equivalent inverse cipher: the encryption round
 * keys in reverse order, the inner ones passed through InvMixColumns.
 */
int rijndaelKeySetupDec(uint32_t rk[RIJNDAEL_MAX_SCHEDULE], const uint8_t *cipherKey, int keyBits);

/*
 * Encrypts one block. rk and Nr come from rijndaelKeySetupEnc; nothing is checked. pt and ct
 * need no alignment and may be the same buffer: ct is written after pt has been read.
 */
void rijndaelEncrypt(const uint32_t rk[RIJNDAEL_MAX_SCHEDULE], int Nr, const uint8_t pt[16],
                     uint8_t ct[16]);

// Decrypts one block with a schedule from rijndaelKeySetupDec; same rules as rijndaelEncrypt.
void rijndaelDecrypt(const uint32_t rk[RIJNDAEL_MAX_SCHEDULE], int Nr, const uint8_t ct[16],
                     uint8_t pt[16]);

}
