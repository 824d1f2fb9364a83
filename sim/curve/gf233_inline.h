// The field operations as inline functions, one set per CPU path, for the curve's hot code. A
// ladder, a table product or an inversion is written once as a template over the path and
// compiled whole into one kernel function per path (IOP_GF233_KERNEL, IOP_GF233_CLMUL_KERNEL):
// every field operation is inlined with its operands in registers, and the path is chosen once a
// kernel call, not once an operation. Only sim/curve includes this header.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sim/curve/gf233.h"

#if defined(__x86_64__)
#define IOP_GF233_X86 1
#include <immintrin.h>
#endif

// A kernel inlines every call it makes, recursively. The PCLMULQDQ path's kernels are compiled
// for PCLMULQDQ and SSSE3, and are called only where available(Path::Clmul) says the CPU has both.
#define IOP_GF233_KERNEL __attribute__((flatten))
#define IOP_GF233_CLMUL_KERNEL __attribute__((flatten, target("pclmul,ssse3")))

namespace iop::gf233 {

// a^(2^n) for one n as the linear map it is: entry[i][v] is (v z^(4i))^(2^n), so that a^(2^n)
// is the sum of one entry per 4-bit digit of a. Built at first use, 30 KiB each.
struct SquaringTable {
    static constexpr int kDigits = (kBits + 3) / 4;
    Fe entry[kDigits][16];
};
const SquaringTable& squaringTable29();
const SquaringTable& squaringTable58();

namespace detail {

// z^233 = z^74 + 1: a bit at 233 + j folds onto j and 74 + j. Words 7..4 fold whole (bit 64i + j
// lands at 64(i-4) + j + 23 and 64(i-3) + j + 33), then the bits of word 3 above 232.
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

}  // namespace detail

// The portable path: an element as its four words, products by a table of multiples.
struct PortableField {
    using E = Fe;
    using W = Wide;
    using P = Fe;  // a prepared factor: nothing to prepare

    static E load(const Fe& a) { return a; }
    static Fe store(const E& a) { return a; }
    static E one() { return gf233::one(); }
    static E add(const E& a, const E& b) { return gf233::add(a, b); }
    static bool isZero(const E& a) { return gf233::isZero(a); }
    // Exchanges a and b when swap is 1, without a branch on it.
    static void swap(E& a, E& b, uint64_t swap) {
        const uint64_t mask = 0 - swap;
        for (size_t i = 0; i < 4; ++i) {
            const uint64_t t = (a.w[i] ^ b.w[i]) & mask;
            a.w[i] ^= t;
            b.w[i] ^= t;
        }
    }
    static W mulWide(const E& a, const E& b) {
        uint64_t l[4], h[4], m[4];
        detail::mul128Portable(a.w[0], a.w[1], b.w[0], b.w[1], l);
        detail::mul128Portable(a.w[2], a.w[3], b.w[2], b.w[3], h);
        detail::mul128Portable(a.w[0] ^ a.w[2], a.w[1] ^ a.w[3], b.w[0] ^ b.w[2], b.w[1] ^ b.w[3], m);
        for (int i = 0; i < 4; ++i) m[i] ^= l[i] ^ h[i];
        return {l[0], l[1], l[2] ^ m[0], l[3] ^ m[1], h[0] ^ m[2], h[1] ^ m[3], h[2], h[3]};
    }
    static W sqrWide(const E& a) {
        W c;
        for (size_t i = 0; i < 4; ++i) {
            c[2 * i] = detail::spread32(a.w[i]);
            c[2 * i + 1] = detail::spread32(a.w[i] >> 32);
        }
        return c;
    }
    static Wide toWide(const W& c) { return c; }
    static E reduce(const W& c) { return detail::reduceWords(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]); }
    static E mul(const E& a, const E& b) { return reduce(mulWide(a, b)); }
    // a b + c d, reduced once.
    static E mulAdd(const E& a, const E& b, const E& c, const E& d) {
        W x = mulWide(a, b);
        const W y = mulWide(c, d);
        for (size_t i = 0; i < 8; ++i) x[i] ^= y[i];
        return reduce(x);
    }
    static E sqr(const E& a) { return reduce(sqrWide(a)); }
};

// The CPU's path an operation at a time, through gf233::mul and gf233::sqr: for code that runs
// once, such as building a table.
struct CallField : PortableField {
    static E mul(const E& a, const E& b) { return gf233::mul(a, b); }
    static E mulAdd(const E& a, const E& b, const E& c, const E& d) { return add(mul(a, b), mul(c, d)); }
    static E sqr(const E& a) { return gf233::sqr(a); }
};

#ifdef IOP_GF233_X86
#define IOP_GF233_CLMUL_OP [[gnu::target("pclmul,ssse3")]] static inline

// The PCLMULQDQ path: an element as two 128-bit registers, products by PCLMULQDQ (Karatsuba
// twice, nine of them), squares by PSHUFB, the reduction in the same registers. PCLMULQDQ is the
// scarce unit, so the products take the fewest; a factor used twice, or a constant, can be
// prepared once (P: its Karatsuba sums). Between operations an element is reduced only to 256
// bits (word 3's bits 233..255 may be set); the last fold is made where an element leaves the
// path (store) or is compared (isZero).
struct ClmulField {
    struct E {
        __m128i lo, hi;  // words 0-1 and 2-3
    };
    struct W {
        __m128i w0, w1, w2, w3;  // words 0-1, 2-3, 4-5, 6-7
    };
    // A factor with the operands of Karatsuba's middle products: mid = lo + hi, and in sums the
    // two words of lo added (low word), of hi (high word), and in sumMid those of mid.
    struct P {
        __m128i lo, hi, mid, sums, sumMid;
        [[gnu::target("pclmul,ssse3")]] P(const E& a)  // NOLINT: a factor converts implicitly
            : lo(a.lo), hi(a.hi), mid(_mm_xor_si128(a.lo, a.hi)),
              sums(_mm_xor_si128(_mm_unpacklo_epi64(a.lo, a.hi), _mm_unpackhi_epi64(a.lo, a.hi))),
              sumMid(_mm_xor_si128(sums, _mm_srli_si128(sums, 8))) {}
    };

    IOP_GF233_CLMUL_OP E load(const Fe& a) {
        return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.w[0])),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.w[2]))};
    }
    IOP_GF233_CLMUL_OP Fe store(const E& a) {
        const E r = canonical(a);
        Fe out;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&out.w[0]), r.lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&out.w[2]), r.hi);
        return out;
    }
    IOP_GF233_CLMUL_OP E one() { return {_mm_set_epi64x(0, 1), _mm_setzero_si128()}; }
    IOP_GF233_CLMUL_OP E add(const E& a, const E& b) { return {_mm_xor_si128(a.lo, b.lo), _mm_xor_si128(a.hi, b.hi)}; }
    IOP_GF233_CLMUL_OP bool isZero(const E& a) {
        const E r = canonical(a);
        const __m128i zero = _mm_cmpeq_epi8(_mm_or_si128(r.lo, r.hi), _mm_setzero_si128());
        return _mm_movemask_epi8(zero) == 0xFFFF;
    }
    IOP_GF233_CLMUL_OP void swap(E& a, E& b, uint64_t swap) {
        const __m128i mask = _mm_set1_epi64x(int64_t(0 - swap));
        const __m128i tl = _mm_and_si128(_mm_xor_si128(a.lo, b.lo), mask);
        const __m128i th = _mm_and_si128(_mm_xor_si128(a.hi, b.hi), mask);
        a = {_mm_xor_si128(a.lo, tl), _mm_xor_si128(a.hi, th)};
        b = {_mm_xor_si128(b.lo, tl), _mm_xor_si128(b.hi, th)};
    }
    // 128 x 128 -> 256 bits, three PCLMULQDQ: the middle product of the words' sums (at
    // position select in sa and sb) less the outer two.
    template <int select>
    IOP_GF233_CLMUL_OP void mul128(__m128i a, __m128i b, __m128i sa, __m128i sb, __m128i& lo, __m128i& hi) {
        const __m128i l = _mm_clmulepi64_si128(a, b, 0x00);
        const __m128i h = _mm_clmulepi64_si128(a, b, 0x11);
        const __m128i m = _mm_xor_si128(_mm_clmulepi64_si128(sa, sb, select), _mm_xor_si128(l, h));
        lo = _mm_xor_si128(l, _mm_slli_si128(m, 8));
        hi = _mm_xor_si128(h, _mm_srli_si128(m, 8));
    }
    IOP_GF233_CLMUL_OP W mulWide(const P& a, const P& b) {
        __m128i l0, l1, h0, h1, m0, m1;
        mul128<0x00>(a.lo, b.lo, a.sums, b.sums, l0, l1);
        mul128<0x11>(a.hi, b.hi, a.sums, b.sums, h0, h1);
        mul128<0x00>(a.mid, b.mid, a.sumMid, b.sumMid, m0, m1);
        m0 = _mm_xor_si128(m0, _mm_xor_si128(l0, h0));
        m1 = _mm_xor_si128(m1, _mm_xor_si128(l1, h1));
        return {l0, _mm_xor_si128(l1, m0), _mm_xor_si128(h0, m1), h1};
    }
    // Each nibble through a 16-entry table of its bits spread (PSHUFB), the two results
    // interleaved byte by byte.
    IOP_GF233_CLMUL_OP W sqrWide(const E& a) {
        const __m128i spread4 = _mm_setr_epi8(0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45,
                                              0x50, 0x51, 0x54, 0x55);
        const __m128i low = _mm_set1_epi8(0x0F);
        const __m128i l0 = _mm_shuffle_epi8(spread4, _mm_and_si128(a.lo, low));
        const __m128i h0 = _mm_shuffle_epi8(spread4, _mm_and_si128(_mm_srli_epi64(a.lo, 4), low));
        const __m128i l1 = _mm_shuffle_epi8(spread4, _mm_and_si128(a.hi, low));
        const __m128i h1 = _mm_shuffle_epi8(spread4, _mm_and_si128(_mm_srli_epi64(a.hi, 4), low));
        return {_mm_unpacklo_epi8(l0, h0), _mm_unpackhi_epi8(l0, h0), _mm_unpacklo_epi8(l1, h1),
                _mm_unpackhi_epi8(l1, h1)};
    }
    IOP_GF233_CLMUL_OP Wide toWide(const W& c) {
        Wide r;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&r[0]), c.w0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&r[2]), c.w1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&r[4]), c.w2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&r[6]), c.w3);
        return r;
    }
    // The folds of detail::reduceWords two words at a time, to 256 bits: words 6-7 onto 2-5, then
    // 4-5 onto 0-3 (a 64-bit lane shift for the parts that stay in a lane, a byte shift of 8 for
    // the ones that cross into the next word).
    IOP_GF233_CLMUL_OP E reduce(W c) {
        __m128i v = _mm_xor_si128(_mm_srli_epi64(c.w3, 41), _mm_slli_epi64(c.w3, 33));
        c.w1 = _mm_xor_si128(c.w1, _mm_xor_si128(_mm_slli_epi64(c.w3, 23), _mm_slli_si128(v, 8)));
        c.w2 = _mm_xor_si128(c.w2, _mm_xor_si128(_mm_srli_epi64(c.w3, 31), _mm_srli_si128(v, 8)));
        v = _mm_xor_si128(_mm_srli_epi64(c.w2, 41), _mm_slli_epi64(c.w2, 33));
        c.w0 = _mm_xor_si128(c.w0, _mm_xor_si128(_mm_slli_epi64(c.w2, 23), _mm_slli_si128(v, 8)));
        c.w1 = _mm_xor_si128(c.w1, _mm_xor_si128(_mm_srli_epi64(c.w2, 31), _mm_srli_si128(v, 8)));
        return {c.w0, c.w1};
    }
    // The last fold: word 3's bits 233..255 onto 0..22 and 74..96.
    IOP_GF233_CLMUL_OP E canonical(const E& a) {
        const __m128i t = _mm_srli_si128(_mm_srli_epi64(a.hi, 41), 8);  // in word 0
        return {_mm_xor_si128(a.lo, _mm_xor_si128(t, _mm_slli_si128(_mm_slli_epi64(t, 10), 8))),
                _mm_and_si128(a.hi, _mm_set_epi64x(0x1FFFFFFFFFFll, -1))};
    }
    IOP_GF233_CLMUL_OP E mul(const P& a, const P& b) { return reduce(mulWide(a, b)); }
    IOP_GF233_CLMUL_OP E mulAdd(const P& a, const P& b, const P& c, const P& d) {
        const W x = mulWide(a, b), y = mulWide(c, d);
        return reduce({_mm_xor_si128(x.w0, y.w0), _mm_xor_si128(x.w1, y.w1), _mm_xor_si128(x.w2, y.w2),
                       _mm_xor_si128(x.w3, y.w3)});
    }
    IOP_GF233_CLMUL_OP E sqr(const E& a) { return reduce(sqrWide(a)); }
};

#undef IOP_GF233_CLMUL_OP
#endif

template <class F>
typename F::E sqrn(typename F::E a, int n) {
    for (int i = 0; i < n; ++i) a = F::sqr(a);
    return a;
}

// a^(2^n) by its table: one entry per 4-bit digit of a, summed in two chains.
template <class F>
typename F::E sqrn(const SquaringTable& table, const typename F::E& a) {
    using E = typename F::E;
    const Fe w = F::store(a);
    const auto digit = [&](int i) { return (w.w[size_t(i / 16)] >> (4 * (i % 16))) & 15; };
    E even = F::load(table.entry[0][digit(0)]), odd = F::load(table.entry[1][digit(1)]);
    for (int i = 2; i < SquaringTable::kDigits; i += 2) {
        even = F::add(even, F::load(table.entry[i][digit(i)]));
        if (i + 1 < SquaringTable::kDigits) odd = F::add(odd, F::load(table.entry[i + 1][digit(i + 1)]));
    }
    return F::add(even, odd);
}

// Itoh-Tsujii: 1/a = a^(2^233 - 2) = (a^(2^232 - 1))^2, with b_k = a^(2^k - 1) and
// b_(i+j) = b_i^(2^j) * b_j along the chain 1, 2, 3, 6, 7, 14, 28, 29, 58, 116, 232:
// 10 multiplications, 29 squarings and the 203 others by four table lookups (the chain of
// squarings would be most of the time). 0 for a = 0.
template <class F>
typename F::E inverse(const typename F::E& a) {
    using E = typename F::E;
    const SquaringTable& t29 = squaringTable29();
    const SquaringTable& t58 = squaringTable58();
    const E b1 = a;
    const E b2 = F::mul(F::sqr(b1), b1);
    const E b3 = F::mul(F::sqr(b2), b1);
    const E b6 = F::mul(sqrn<F>(b3, 3), b3);
    const E b7 = F::mul(F::sqr(b6), b1);
    const E b14 = F::mul(sqrn<F>(b7, 7), b7);
    const E b28 = F::mul(sqrn<F>(b14, 14), b14);
    const E b29 = F::mul(F::sqr(b28), b1);
    const E b58 = F::mul(sqrn<F>(t29, b29), b29);
    const E b116 = F::mul(sqrn<F>(t58, b58), b58);
    const E b232 = F::mul(sqrn<F>(t58, sqrn<F>(t58, b116)), b116);
    return F::sqr(b232);
}

}  // namespace iop::gf233
