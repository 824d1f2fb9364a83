#include "sim/curve/gf233.h"

#if defined(__x86_64__) || defined(__i386__)
#define IOP_GF233_X86 1
#include <immintrin.h>
#endif

namespace iop::gf233 {

namespace {

// z^233 = z^74 + 1: a bit at 233 + j folds onto j and 74 + j. Words 7..4 fold whole (bit 64i + j
// lands at 64(i-4) + j + 23 and 64(i-3) + j + 33), then the bits of word 3 above 232.
// The words are arguments, not an array: a chain of read-modify-writes through memory costs
// several times the arithmetic.
inline Fe reduceWords(uint64_t c0, uint64_t c1, uint64_t c2, uint64_t c3, uint64_t c4, uint64_t c5, uint64_t c6,
                      uint64_t c7) {
    c3 ^= c7 << 23;
    c4 ^= (c7 >> 41) ^ (c7 << 33);
    c5 ^= c7 >> 31;
    c2 ^= c6 << 23;
    c3 ^= (c6 >> 41) ^ (c6 << 33);
    c4 ^= c6 >> 31;
    c1 ^= c5 << 23;
    c2 ^= (c5 >> 41) ^ (c5 << 33);
    c3 ^= c5 >> 31;
    c0 ^= c4 << 23;
    c1 ^= (c4 >> 41) ^ (c4 << 33);
    c2 ^= c4 >> 31;
    const uint64_t t = c3 >> 41;  // at most 23 bits, so 74 + j stays in word 1
    c0 ^= t;
    c1 ^= t << 10;
    return {{c0, c1, c2, c3 & 0x1FFFFFFFFFFull}};
}

inline Fe reduceWide(const Wide& c) { return reduceWords(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]); }

// 64 x 64 -> 128-bit carry-less product with a 4-bit window over b; the table holds the multiples
// of a with its top three bits cleared, so that none of them overflows, and those bits are added
// afterwards without branches.
inline void clmul64(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi) {
    const uint64_t a1 = a & 0x1FFFFFFFFFFFFFFFull, a2 = a1 << 1, a4 = a2 << 1, a8 = a4 << 1;
    const uint64_t tab[16] = {0,       a1,           a2,      a1 ^ a2,      a4,      a1 ^ a4,      a2 ^ a4,
                              a1 ^ a2 ^ a4, a8,      a1 ^ a8, a2 ^ a8,      a1 ^ a2 ^ a8, a4 ^ a8, a1 ^ a4 ^ a8,
                              a2 ^ a4 ^ a8, a1 ^ a2 ^ a4 ^ a8};
    uint64_t l = tab[b & 15], h = 0;
    for (int s = 4; s < 64; s += 4) {
        const uint64_t t = tab[(b >> s) & 15];
        l ^= t << s;
        h ^= t >> (64 - s);
    }
    for (int bit = 61; bit < 64; ++bit) {
        const uint64_t m = 0 - ((a >> bit) & 1);
        l ^= (b << bit) & m;
        h ^= (b >> (64 - bit)) & m;
    }
    lo = l;
    hi = h;
}

// Karatsuba on 128-bit halves: three 64 x 64 products.
inline void mul128Portable(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1, uint64_t* r) {
    uint64_t l0, l1, h0, h1, m0, m1;
    clmul64(a0, b0, l0, l1);
    clmul64(a1, b1, h0, h1);
    clmul64(a0 ^ a1, b0 ^ b1, m0, m1);
    m0 ^= l0 ^ h0;
    m1 ^= l1 ^ h1;
    r[0] = l0;
    r[1] = l1 ^ m0;
    r[2] = h0 ^ m1;
    r[3] = h1;
}

// Spreads the low 32 bits of x to the even bits of the result: the square of a polynomial.
inline uint64_t spread32(uint64_t x) {
    x &= 0xFFFFFFFFull;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x << 2) & 0x3333333333333333ull;
    x = (x | x << 1) & 0x5555555555555555ull;
    return x;
}

#ifdef IOP_GF233_X86
// 128 x 128 -> 256 bits by Karatsuba, three PCLMULQDQ.
__attribute__((target("pclmul"))) inline void mul128Clmul(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    const __m128i l = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i h = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i as = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
    const __m128i bs = _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4E));
    const __m128i m = _mm_xor_si128(_mm_clmulepi64_si128(as, bs, 0x00), _mm_xor_si128(l, h));
    lo = _mm_xor_si128(l, _mm_slli_si128(m, 8));
    hi = _mm_xor_si128(h, _mm_srli_si128(m, 8));
}

bool detectClmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}
bool detectShuffle() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
#else
bool detectClmul() { return false; }
bool detectShuffle() { return false; }
#endif

}  // namespace

// Function-local statics: the choice is made once, whichever static initialiser multiplies first.
bool hasClmul() {
    static const bool has = detectClmul();
    return has;
}

bool hasShuffle() {
    static const bool has = detectShuffle();
    return has;
}

Wide mulWidePortable(const Fe& a, const Fe& b) {
    uint64_t l[4], h[4], m[4];
    mul128Portable(a.w[0], a.w[1], b.w[0], b.w[1], l);
    mul128Portable(a.w[2], a.w[3], b.w[2], b.w[3], h);
    mul128Portable(a.w[0] ^ a.w[2], a.w[1] ^ a.w[3], b.w[0] ^ b.w[2], b.w[1] ^ b.w[3], m);
    for (int i = 0; i < 4; ++i) m[i] ^= l[i] ^ h[i];
    return {l[0], l[1], l[2] ^ m[0], l[3] ^ m[1], h[0] ^ m[2], h[1] ^ m[3], h[2], h[3]};
}

#ifdef IOP_GF233_X86
namespace {
__attribute__((target("pclmul"))) inline Wide mulWideClmulInline(const Fe& a, const Fe& b) {
    const __m128i a0 = _mm_set_epi64x(int64_t(a.w[1]), int64_t(a.w[0]));
    const __m128i a1 = _mm_set_epi64x(int64_t(a.w[3]), int64_t(a.w[2]));
    const __m128i b0 = _mm_set_epi64x(int64_t(b.w[1]), int64_t(b.w[0]));
    const __m128i b1 = _mm_set_epi64x(int64_t(b.w[3]), int64_t(b.w[2]));
    __m128i l0, l1, h0, h1, m0, m1;
    mul128Clmul(a0, b0, l0, l1);
    mul128Clmul(a1, b1, h0, h1);
    mul128Clmul(_mm_xor_si128(a0, a1), _mm_xor_si128(b0, b1), m0, m1);
    m0 = _mm_xor_si128(m0, _mm_xor_si128(l0, h0));
    m1 = _mm_xor_si128(m1, _mm_xor_si128(l1, h1));
    Wide r;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&r[0]), l0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&r[2]), _mm_xor_si128(l1, m0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&r[4]), _mm_xor_si128(h0, m1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&r[6]), h1);
    return r;
}
}  // namespace

__attribute__((target("pclmul"))) Wide mulWideClmul(const Fe& a, const Fe& b) { return mulWideClmulInline(a, b); }

namespace {
// The multiply and its reduction in one function, so that mul() makes a single call.
__attribute__((target("pclmul"))) Fe mulClmul(const Fe& a, const Fe& b) { return reduceWide(mulWideClmulInline(a, b)); }
}  // namespace
#else
Wide mulWideClmul(const Fe& a, const Fe& b) { return mulWidePortable(a, b); }
namespace {
Fe mulClmul(const Fe& a, const Fe& b) { return reduceWide(mulWidePortable(a, b)); }
}  // namespace
#endif

Fe reduce(const Wide& c) { return reduceWide(c); }

namespace {
Fe mulPortable(const Fe& a, const Fe& b) { return reduceWide(mulWidePortable(a, b)); }
}  // namespace

Fe mul(const Fe& a, const Fe& b) {
    static const auto f = hasClmul() ? mulClmul : mulPortable;
    return f(a, b);
}

Wide sqrWidePortable(const Fe& a) {
    Wide c;
    for (size_t i = 0; i < 4; ++i) {
        c[2 * i] = spread32(a.w[i]);
        c[2 * i + 1] = spread32(a.w[i] >> 32);
    }
    return c;
}

#ifdef IOP_GF233_X86
// Each nibble through a 16-entry table of its bits spread (PSHUFB), the two results interleaved
// byte by byte.
namespace {
__attribute__((target("ssse3"))) inline Wide sqrWideShuffleInline(const Fe& a) {
    const __m128i spread4 = _mm_setr_epi8(0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45,
                                          0x50, 0x51, 0x54, 0x55);
    const __m128i low = _mm_set1_epi8(0x0F);
    Wide c;
    for (size_t half = 0; half < 2; ++half) {
        const __m128i v = _mm_set_epi64x(int64_t(a.w[2 * half + 1]), int64_t(a.w[2 * half]));
        const __m128i lo = _mm_shuffle_epi8(spread4, _mm_and_si128(v, low));
        const __m128i hi = _mm_shuffle_epi8(spread4, _mm_and_si128(_mm_srli_epi64(v, 4), low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&c[4 * half]), _mm_unpacklo_epi8(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&c[4 * half + 2]), _mm_unpackhi_epi8(lo, hi));
    }
    return c;
}
__attribute__((target("ssse3"))) Fe sqrShuffle(const Fe& a) { return reduceWide(sqrWideShuffleInline(a)); }
}  // namespace

__attribute__((target("ssse3"))) Wide sqrWideShuffle(const Fe& a) { return sqrWideShuffleInline(a); }
#else
Wide sqrWideShuffle(const Fe& a) { return sqrWidePortable(a); }
namespace {
Fe sqrShuffle(const Fe& a) { return reduceWide(sqrWidePortable(a)); }
}  // namespace
#endif

namespace {
Fe sqrPortable(const Fe& a) { return reduceWide(sqrWidePortable(a)); }
}  // namespace

Fe sqr(const Fe& a) {
    static const auto f = hasShuffle() ? sqrShuffle : sqrPortable;
    return f(a);
}

Fe sqrn(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = sqr(a);
    return a;
}

// Itoh-Tsujii: 1/a = a^(2^233 - 2) = (a^(2^232 - 1))^2, with b_k = a^(2^k - 1) and
// b_(i+j) = b_i^(2^j) * b_j along the chain 1, 2, 3, 6, 7, 14, 28, 29, 58, 116, 232:
// 10 multiplications and 232 squarings.
Fe inv(const Fe& a) {
    const Fe b1 = a;
    const Fe b2 = mul(sqr(b1), b1);
    const Fe b3 = mul(sqr(b2), b1);
    const Fe b6 = mul(sqrn(b3, 3), b3);
    const Fe b7 = mul(sqr(b6), b1);
    const Fe b14 = mul(sqrn(b7, 7), b7);
    const Fe b28 = mul(sqrn(b14, 14), b14);
    const Fe b29 = mul(sqr(b28), b1);
    const Fe b58 = mul(sqrn(b29, 29), b29);
    const Fe b116 = mul(sqrn(b58, 58), b58);
    const Fe b232 = mul(sqrn(b116, 116), b116);
    return sqr(b232);
}

bool fromBytes(const uint8_t* bytes, Fe& out) {
    Fe v;
    for (int i = 0; i < kBytes; ++i) {
        const int bit = 8 * (kBytes - 1 - i);
        v.w[size_t(bit / 64)] |= uint64_t(bytes[i]) << (bit % 64);
    }
    if (v.w[3] >> (kBits - 192)) return false;
    out = v;
    return true;
}

void toBytes(const Fe& a, uint8_t* bytes) {
    for (int i = 0; i < kBytes; ++i) {
        const int bit = 8 * (kBytes - 1 - i);
        bytes[i] = uint8_t(a.w[size_t(bit / 64)] >> (bit % 64));
    }
}

}  // namespace iop::gf233
