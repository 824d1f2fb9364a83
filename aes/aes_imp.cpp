/*
 * AES block cipher core: key expansion for both directions and the table-driven round
 * functions. Every table is computed at compile time from the S-box below.
 */
#include "aes/aes_imp.h"

namespace {

// From FIPS-197, Figure 7.
constexpr uint8_t S[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

struct ByteTable {
    uint8_t v[256];
};

// S is a permutation of 0..255, so every slot of r is written exactly once. For example S[0x52] =
// 0x00 gives r.v[0] = 0x52, the value the Td4 assertion below relies on.
constexpr ByteTable invert(const uint8_t *s) {
    ByteTable r{};
    for (unsigned x = 0; x < 256; x++) r.v[s[x]] = (uint8_t)x;
    return r;
}

constexpr ByteTable Si = invert(S);

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gmul(unsigned a, unsigned b) {
    unsigned r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) r ^= a;
        // Doubling can set bit 8; XOR with 0x11b clears it and reduces the product, so a stays
        // below 256 as long as it started there. For example gmul(2, 0x80) is 0x100 ^ 0x11b =
        // 0x1b.
        a = (a & 0x80) ? ((a << 1) ^ 0x11b) : (a << 1);
    }
    return (uint8_t)r;
}

constexpr uint32_t word(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d;
}

// n must lie in 1..31, because n = 0 would shift by 32, which is undefined for a 32-bit word. The
// tables use 8, 16 and 24.
constexpr uint32_t ror(uint32_t w, unsigned n) { return w >> n | w << (32 - n); }

// One entry combines the S-box lookup with one column of the MixColumns matrix. For x = 0, S[0] =
// 0x63, doubled 0xC6 and tripled 0xA5, giving 0xC66363A5.
constexpr uint32_t te0(unsigned x) { return word(gmul(2, S[x]), S[x], S[x], gmul(3, S[x])); }
// The multiplication copies the byte into all four lanes without carries, since the byte is below
// 256.
constexpr uint32_t te4(unsigned x) { return S[x] * 0x01010101u; }
constexpr uint32_t td0(unsigned x) {
    unsigned s = Si.v[x];
    return word(gmul(14, s), gmul(9, s), gmul(13, s), gmul(11, s));
}
constexpr uint32_t td4(unsigned x) { return Si.v[x] * 0x01010101u; }

// x^i in the most significant byte.
constexpr uint32_t rconWord(unsigned i) {
    // Repeated doubling runs 1, 2, 4 up to 0x80 for i = 7, then wraps through the reduction in
    // gmul: i = 8 gives 0x1B and i = 9 gives 0x36.
    unsigned r = 1;
    while (i-- > 0) r = gmul(r, 2);
    return (uint32_t)r << 24;
}

} // namespace

// Expands f(i) for i = 0..255 into an initialiser list.
#define T4(f, i) f(i), f(i + 1), f(i + 2), f(i + 3)
#define T16(f, i) T4(f, i), T4(f, i + 4), T4(f, i + 8), T4(f, i + 12)
#define T64(f, i) T16(f, i), T16(f, i + 16), T16(f, i + 32), T16(f, i + 48)
#define T256(f) T64(f, 0), T64(f, 64), T64(f, 128), T64(f, 192)

// These read the finished Te0 and Td0 arrays during constant evaluation, so both must be defined
// before the tables rotated from them. They are macros so that T256 can apply them to each index
// just like the functions te0 and td0.
#define TE1(x) ror(Te0[x], 8)
#define TE2(x) ror(Te0[x], 16)
#define TE3(x) ror(Te0[x], 24)
#define TD1(x) ror(Td0[x], 8)
#define TD2(x) ror(Td0[x], 16)
#define TD3(x) ror(Td0[x], 24)

extern "C" {
// A constexpr array would normally have internal linkage. The extern declarations in the header,
// seen first, give these tables external linkage.
constexpr uint32_t Te0[256] = {T256(te0)};
constexpr uint32_t Te1[256] = {T256(TE1)};
constexpr uint32_t Te2[256] = {T256(TE2)};
constexpr uint32_t Te3[256] = {T256(TE3)};
constexpr uint32_t Te4[256] = {T256(te4)};
constexpr uint32_t Td0[256] = {T256(td0)};
constexpr uint32_t Td1[256] = {T256(TD1)};
constexpr uint32_t Td2[256] = {T256(TD2)};
constexpr uint32_t Td3[256] = {T256(TD3)};
constexpr uint32_t Td4[256] = {T256(td4)};
constexpr uint32_t rcon[10] = {rconWord(0), rconWord(1), rconWord(2), rconWord(3), rconWord(4),
                               rconWord(5), rconWord(6), rconWord(7), rconWord(8), rconWord(9)};
}

// These checks stop the build if the S-box, its inverse, the field arithmetic or the lane order
// changes the first entries. The rcon check also covers the two constants that need reduction.
static_assert(Te4[0] == 0x63636363 && Td4[0] == 0x52525252, "S-box lanes");
static_assert(Te0[0] == 0xC66363A5 && Td0[0] == 0x51F4A750, "round tables");
static_assert(rcon[0] == 0x01000000 && rcon[8] == 0x1B000000 && rcon[9] == 0x36000000, "rcon");

// T[a] keeps lane 0, T[b] lane 1, T[c] lane 2, T[d] lane 3: each byte indexes by its own lane.
static inline uint32_t lanes(const uint32_t *T, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (T[a >> 24] & 0xff000000) ^ (T[(b >> 16) & 0xff] & 0x00ff0000) ^
           (T[(c >> 8) & 0xff] & 0x0000ff00) ^ (T[d & 0xff] & 0x000000ff);
}

static inline uint32_t subWord(uint32_t t) { return lanes(Te4, t, t, t, t); }

// Rotates left by one byte, then substitutes: 0x00010203 becomes 0x01020300 and then 0x7C777B63.
static inline uint32_t subRotWord(uint32_t t) { return subWord(t << 8 | t >> 24); }

// Produces one output column of a full round without its round key: SubBytes and MixColumns come
// from the tables, ShiftRows from the caller's choice of a, b, c and d. Each argument supplies one
// byte, from its own row.
static inline uint32_t encColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return Te0[a >> 24] ^ Te1[(b >> 16) & 0xff] ^ Te2[(c >> 8) & 0xff] ^ Te3[d & 0xff];
}

// Inverse counterpart of encColumn. InvShiftRows moves rows the other way, so callers pass the
// columns in descending order.
static inline uint32_t decColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return Td0[a >> 24] ^ Td1[(b >> 16) & 0xff] ^ Td2[(c >> 8) & 0xff] ^ Td3[d & 0xff];
}

extern "C" {

int rijndaelKeySetupEnc(uint32_t rk[RIJNDAEL_MAX_SCHEDULE], const uint8_t *cipherKey, int keyBits) {
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) return 0;
    for (int k = 0; k < keyBits / 32; k++) rk[k] = dec32be(cipherKey + 4 * k);

    if (keyBits == 128) {
        // rk slides forward four words per pass, so the indices stay relative to the current round
        // key. Ten passes after the 4 key words give 44 words, the 11 round keys of 10 rounds.
        for (int i = 0;; rk += 4) {
            rk[4] = rk[0] ^ subRotWord(rk[3]) ^ rcon[i];
            rk[5] = rk[1] ^ rk[4];
            rk[6] = rk[2] ^ rk[5];
            rk[7] = rk[3] ^ rk[6];
            if (++i == 10) return 10;
        }
    }
    if (keyBits == 192) {
        for (int i = 0;; rk += 6) {
            rk[6] = rk[0] ^ subRotWord(rk[5]) ^ rcon[i];
            rk[7] = rk[1] ^ rk[6];
            rk[8] = rk[2] ^ rk[7];
            rk[9] = rk[3] ^ rk[8];
            // The eighth pass stops after four words: 6 + 7·6 + 4 = 52, exactly 13 round keys. The
            // last two words of a full pass would belong to no round.
            if (++i == 8) return 12;
            rk[10] = rk[4] ^ rk[9];
            rk[11] = rk[5] ^ rk[10];
        }
    }
    for (int i = 0;; rk += 8) {
        rk[8] = rk[0] ^ subRotWord(rk[7]) ^ rcon[i];
        rk[9] = rk[1] ^ rk[8];
        rk[10] = rk[2] ^ rk[9];
        rk[11] = rk[3] ^ rk[10];
        // Leaving here keeps the writes in bounds: 8 + 6·8 + 4 = 60 words fill
        // RIJNDAEL_MAX_SCHEDULE exactly, and four more would run past the array.
        if (++i == 7) return 14;
        // 256-bit keys need this extra substitution halfway through each group of eight words,
        // with neither rotation nor round constant.
        rk[12] = rk[4] ^ subWord(rk[11]);
        rk[13] = rk[5] ^ rk[12];
        rk[14] = rk[6] ^ rk[13];
        rk[15] = rk[7] ^ rk[14];
    }
}

int rijndaelKeySetupDec(uint32_t rk[RIJNDAEL_MAX_SCHEDULE], const uint8_t *cipherKey, int keyBits) {
    int Nr = rijndaelKeySetupEnc(rk, cipherKey, keyBits);
    if (Nr == 0) return 0;

    // Swaps whole round keys from both ends and keeps the word order inside each. For Nr = 10 the
    // pairs start at words 0/40, 4/36 and so on to 16/24; the middle key at word 20 stays in
    // place.
    for (int i = 0, j = 4 * Nr; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; k++) {
            uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    }
    // InvMixColumns of a word w: Td0[S[b]] is (14·b, 9·b, 13·b, 11·b) for each byte b of w.
    for (int k = 4; k < 4 * Nr; k++) {
        // Only the inner round keys get here. The first and last are used outside the Td0..Td3
        // rounds, so transforming them would break decryption. Te4 supplies S[b], which cancels
        // the inverse S-box built into the Td tables.
        uint32_t w = rk[k];
        rk[k] = Td0[Te4[w >> 24] & 0xff] ^ Td1[Te4[(w >> 16) & 0xff] & 0xff] ^
                Td2[Te4[(w >> 8) & 0xff] & 0xff] ^ Td3[Te4[w & 0xff] & 0xff];
    }
    return Nr;
}

void rijndaelEncrypt(const uint32_t rk[RIJNDAEL_MAX_SCHEDULE], int Nr, const uint8_t pt[16],
                     uint8_t ct[16]) {
    uint32_t s0 = dec32be(pt) ^ rk[0];
    uint32_t s1 = dec32be(pt + 4) ^ rk[1];
    uint32_t s2 = dec32be(pt + 8) ^ rk[2];
    uint32_t s3 = dec32be(pt + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;

    // Each pass does two rounds, s to t and t back to s, but the last pass stops after the first.
    // For Nr = 10, five first halves and four second halves make nine full rounds, leaving the
    // final one for after the loop.
    for (int r = Nr >> 1;;) {
        t0 = encColumn(s0, s1, s2, s3) ^ rk[4];
        t1 = encColumn(s1, s2, s3, s0) ^ rk[5];
        t2 = encColumn(s2, s3, s0, s1) ^ rk[6];
        t3 = encColumn(s3, s0, s1, s2) ^ rk[7];
        // Advancing before the exit test leaves rk[0..3] on the final round key when the loop
        // ends.
        rk += 8;
        if (--r == 0) break;
        s0 = encColumn(t0, t1, t2, t3) ^ rk[0];
        s1 = encColumn(t1, t2, t3, t0) ^ rk[1];
        s2 = encColumn(t2, t3, t0, t1) ^ rk[2];
        s3 = encColumn(t3, t0, t1, t2) ^ rk[3];
    }
    // The final round has no MixColumns, so it takes plain S-box bytes from Te4. The rotated
    // argument order still performs ShiftRows.
    enc32be(ct, lanes(Te4, t0, t1, t2, t3) ^ rk[0]);
    enc32be(ct + 4, lanes(Te4, t1, t2, t3, t0) ^ rk[1]);
    enc32be(ct + 8, lanes(Te4, t2, t3, t0, t1) ^ rk[2]);
    enc32be(ct + 12, lanes(Te4, t3, t0, t1, t2) ^ rk[3]);
}

void rijndaelDecrypt(const uint32_t rk[RIJNDAEL_MAX_SCHEDULE], int Nr, const uint8_t ct[16],
                     uint8_t pt[16]) {
    uint32_t s0 = dec32be(ct) ^ rk[0];
    uint32_t s1 = dec32be(ct + 4) ^ rk[1];
    uint32_t s2 = dec32be(ct + 8) ^ rk[2];
    uint32_t s3 = dec32be(ct + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;

    // Same two-rounds-per-pass structure as rijndaelEncrypt. It can read the keys forwards because
    // rijndaelKeySetupDec has already reversed them.
    for (int r = Nr >> 1;;) {
        t0 = decColumn(s0, s3, s2, s1) ^ rk[4];
        t1 = decColumn(s1, s0, s3, s2) ^ rk[5];
        t2 = decColumn(s2, s1, s0, s3) ^ rk[6];
        t3 = decColumn(s3, s2, s1, s0) ^ rk[7];
        rk += 8;
        if (--r == 0) break;
        s0 = decColumn(t0, t3, t2, t1) ^ rk[0];
        s1 = decColumn(t1, t0, t3, t2) ^ rk[1];
        s2 = decColumn(t2, t1, t0, t3) ^ rk[2];
        s3 = decColumn(t3, t2, t1, t0) ^ rk[3];
    }
    // Td4 applies the inverse S-box alone, since the final round has no InvMixColumns. The
    // descending column order still performs InvShiftRows.
    enc32be(pt, lanes(Td4, t0, t3, t2, t1) ^ rk[0]);
    enc32be(pt + 4, lanes(Td4, t1, t0, t3, t2) ^ rk[1]);
    enc32be(pt + 8, lanes(Td4, t2, t1, t0, t3) ^ rk[2]);
    enc32be(pt + 12, lanes(Td4, t3, t2, t1, t0) ^ rk[3]);
}

}
