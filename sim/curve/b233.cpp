#include "sim/curve/b233.h"

#include <bit>

#include "sim/curve/gf233_inline.h"

namespace iop::b233 {

using gf233::add;
using gf233::isZero;
using gf233::mul;
using gf233::sqr;

namespace {

// Domain parameters of sect233r1, big-endian, from SEC 2.
constexpr uint8_t kB[30] = {0x00, 0x66, 0x64, 0x7e, 0xde, 0x6c, 0x33, 0x2c, 0x7f, 0x8c, 0x09, 0x23, 0xbb, 0x58, 0x21,
                            0x3b, 0x33, 0x3b, 0x20, 0xe9, 0xce, 0x42, 0x81, 0xfe, 0x11, 0x5f, 0x7d, 0x8f, 0x90, 0xad};
constexpr uint8_t kGx[30] = {0x00, 0xfa, 0xc9, 0xdf, 0xcb, 0xac, 0x83, 0x13, 0xbb, 0x21, 0x39, 0xf1, 0xbb, 0x75, 0x5f,
                             0xef, 0x65, 0xbc, 0x39, 0x1f, 0x8b, 0x36, 0xf8, 0xf8, 0xeb, 0x73, 0x71, 0xfd, 0x55, 0x8b};
constexpr uint8_t kGy[30] = {0x01, 0x00, 0x6a, 0x08, 0xa4, 0x19, 0x03, 0x35, 0x06, 0x78, 0xe5, 0x85, 0x28, 0xbe, 0xbf,
                             0x8a, 0x0b, 0xef, 0xf8, 0x67, 0xa7, 0xca, 0x36, 0x71, 0x6f, 0x7e, 0x01, 0xf8, 0x10, 0x52};
constexpr uint8_t kN[30] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x13, 0xe9, 0x74, 0xe7, 0x2f, 0x8a, 0x69, 0x22, 0x03, 0x1d, 0x26, 0x03, 0xcf, 0xe0, 0xd7};

Fe element(const uint8_t* bytes) {
    Fe v;
    gf233::fromBytes(bytes, v);
    return v;
}

// b^(1/4) = b^(2^231), for the doubling X^4 + b Z^4 = (X + b^(1/4) Z)^4.
const Fe& fourthRootB() {
    static const Fe v = gf233::sqrn(curveB(), gf233::kBits - 2);
    return v;
}

int topBit(const Scalar& k) {
    for (int i = 3; i >= 0; --i)
        if (k[size_t(i)]) return 64 * i + 63 - std::countl_zero(k[size_t(i)]);
    return -1;
}

// Four-word arithmetic for inverseModOrder, its loops unrolled so that the words stay in registers.
bool isZeroScalar(const Scalar& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }
bool isOne(const Scalar& a) { return a[0] == 1 && (a[1] | a[2] | a[3]) == 0; }
bool below(const Scalar& a, const Scalar& b) {
    for (int i = 3; i >= 0; --i)
        if (a[size_t(i)] != b[size_t(i)]) return a[size_t(i)] < b[size_t(i)];
    return false;
}
// a += b; the carry out.
uint64_t addTo(Scalar& a, const Scalar& b) {
    bool carry = false;
    #pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        const bool c1 = __builtin_add_overflow(a[i], b[i], &a[i]);
        const bool c2 = __builtin_add_overflow(a[i], uint64_t(carry), &a[i]);
        carry = c1 | c2;
    }
    return carry;
}
// a -= b; the borrow out.
uint64_t subtractFrom(Scalar& a, const Scalar& b) {
    bool borrow = false;
    #pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        const bool b1 = __builtin_sub_overflow(a[i], b[i], &a[i]);
        const bool b2 = __builtin_sub_overflow(a[i], uint64_t(borrow), &a[i]);
        borrow = b1 | b2;
    }
    return borrow;
}
// a >>= t, 0 < t < 64.
void shiftRight(Scalar& a, int t) {
    #pragma GCC unroll 4
    for (size_t i = 0; i < 3; ++i) a[i] = a[i] >> t | a[i + 1] << (64 - t);
    a[3] >>= t;
}
// -1/n0 mod 2^64 for odd n0 by Newton's iteration (each step doubles the bits that are right;
// n0 is its own inverse mod 8).
uint64_t negatedInverse64(uint64_t n0) {
    uint64_t inverse = n0;
    for (int i = 0; i < 5; ++i) inverse *= 2 - n0 * inverse;
    return 0 - inverse;
}
// x = x / 2^t mod n for x < n, 0 < t < 64, in one step: x + m n with m = x (-1/n) mod 2^t is a
// multiple of 2^t, below 2^t n, so its quotient is below n.
void divideByPowerOfTwo(Scalar& x, int t, const Scalar& n, uint64_t nNegatedInverse) {
    const uint64_t m = (x[0] * nNegatedInverse) & ((uint64_t(1) << t) - 1);
    uint64_t w[5];
    unsigned __int128 carry = 0;
    #pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        carry += static_cast<unsigned __int128>(m) * n[i] + x[i];
        w[i] = uint64_t(carry);
        carry >>= 64;
    }
    w[4] = uint64_t(carry);
    #pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) x[i] = w[i] >> t | w[i + 1] << (64 - t);
}
// x = x - y mod n for x, y < n; no branch on the borrow, which is a coin toss here.
void subtractModN(Scalar& x, const Scalar& y, const Scalar& n) {
    const uint64_t mask = 0 - subtractFrom(x, y);
    addTo(x, {n[0] & mask, n[1] & mask, n[2] & mask, n[3] & mask});
}
// Exchanges a and b where mask is all ones.
void swapWhere(Scalar& a, Scalar& b, uint64_t mask) {
    #pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t t = (a[i] ^ b[i]) & mask;
        a[i] ^= t;
        b[i] ^= t;
    }
}

// The ladder over bits top - 1 .. 0 of k on one path, for p with x != 0. Points in Lopez-Dahab
// x-only coordinates, x = X/Z; Z = 0 is the point at infinity.
template <class F>
Point ladder(const Scalar& k, int top, const Point& p) {
    using E = typename F::E;
    using P = typename F::P;  // a factor prepared once for the products it enters
    const E x = F::load(p.x);
    const P px = x, c = F::load(fourthRootB());
    const E xx = F::sqr(x);
    // (x1, z1) = j p and (x2, z2) = (j + 1) p for the bits of k above the current one; each step
    // adds them (their difference is p, whose x alone the sum needs) and doubles one.
    E x1 = x, z1 = F::one();
    E x2 = F::add(F::sqr(xx), F::load(curveB())), z2 = xx;
    uint64_t swapped = 0;
    for (int i = top - 1; i >= 0; --i) {
        const uint64_t bit = (k[size_t(i / 64)] >> (i % 64)) & 1;
        F::swap(x1, x2, bit ^ swapped);  // for a set bit, the roles of the two points trade
        F::swap(z1, z2, bit ^ swapped);
        swapped = bit;
        const P px1 = x1, pz1 = z1;  // each a factor of the sum and of the doubling
        // (x2, z2) = sum: Z = (X1 Z2 + X2 Z1)^2, X = x Z + X1 Z2 X2 Z1.
        const E t1 = F::mul(px1, z2);
        const E t2 = F::mul(x2, pz1);
        z2 = F::sqr(F::add(t1, t2));
        x2 = F::mulAdd(px, z2, t1, t2);
        // (x1, z1) doubled: Z = (X Z)^2, X = X^4 + b Z^4 = (X + b^(1/4) Z)^4.
        const E xz = F::mul(px1, pz1);
        x1 = F::sqr(F::sqr(F::add(x1, F::mul(c, pz1))));
        z1 = F::sqr(xz);
    }
    F::swap(x1, x2, swapped);
    F::swap(z1, z2, swapped);

    if (F::isZero(z1)) return {{}, {}, true};
    if (F::isZero(z2)) return {p.x, add(p.x, p.y), false};  // (k + 1) p = infinity: k p = -p
    // With x1 = X1/Z1, x2 = X2/Z2 (k p and (k + 1) p):
    // y1 = (x1 + x) ((x1 + x)(x2 + x) + x^2 + y) / x + y, over the one denominator x Z1^2 Z2.
    const E y = F::load(p.y);
    const E z1z2 = F::mul(z1, z2);
    const E d = F::mul(px, z1z2);
    const P inverse = gf233::inverse<F>(F::mul(d, z1));
    const E u = F::add(x1, F::mul(px, z1));  // X1 + x Z1
    const E v = F::add(x2, F::mul(px, z2));  // X2 + x Z2
    const E num = F::mulAdd(u, v, F::add(xx, y), z1z2);
    return {F::store(F::mul(F::mul(x1, d), inverse)), F::store(F::add(F::mul(F::mul(u, num), inverse), y)), false};
}

IOP_GF233_KERNEL Point ladderPortable(const Scalar& k, int top, const Point& p) {
    return ladder<gf233::PortableField>(k, top, p);
}
#ifdef IOP_GF233_X86
IOP_GF233_CLMUL_KERNEL Point ladderClmul(const Scalar& k, int top, const Point& p) {
    return ladder<gf233::ClmulField>(k, top, p);
}
#endif

}  // namespace

const Fe& curveB() {
    static const Fe v = element(kB);
    return v;
}

const Point& generator() {
    static const Point g{element(kGx), element(kGy), false};
    return g;
}

const Scalar& order() {
    static const Scalar n = scalarFromBytes(kN, sizeof kN);
    return n;
}

Scalar scalarFromBytes(const uint8_t* bytes, size_t size) {
    Scalar k{};
    for (size_t i = 0; i < size && i < 32; ++i) {
        const size_t bit = 8 * (size - 1 - i);
        k[bit / 64] |= uint64_t(bytes[i]) << (bit % 64);
    }
    return k;
}

void scalarToBytes(const Scalar& k, uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const size_t bit = 8 * (size - 1 - i);
        bytes[i] = bit < 256 ? uint8_t(k[bit / 64] >> (bit % 64)) : 0;
    }
}

// With n prime and 0 < k < n: a k = u and b k = v (mod n) throughout, v odd, gcd(u, v) = 1. Each
// round strips u's factors of 2 (dividing a by the same power), and when u is not 1 yet puts
// the larger of u and v in u and subtracts the other, so u + v falls until u = 1.
Scalar inverseModOrder(const Scalar& k) {
    const Scalar& n = order();
    if (isZeroScalar(k) || !below(k, n)) return {};
    static const uint64_t nNegatedInverse = negatedInverse64(n[0]);
    Scalar u = k, v = n, a{1, 0, 0, 0}, b{};
    for (;;) {
        while (u[0] == 0) {  // a whole word of zeros: k a multiple of 2^64, or by chance
            u = {u[1], u[2], u[3], 0};
            divideByPowerOfTwo(a, 32, n, nNegatedInverse);
            divideByPowerOfTwo(a, 32, n, nNegatedInverse);
        }
        if (const int t = std::countr_zero(u[0]); t > 0) {
            shiftRight(u, t);
            divideByPowerOfTwo(a, t, n, nNegatedInverse);
        }
        if (isOne(u)) return a;
        Scalar difference = u;
        const uint64_t uBelowV = 0 - subtractFrom(difference, v);  // a coin toss: no branch on it
        swapWhere(u, v, uBelowV);
        swapWhere(a, b, uBelowV);
        subtractFrom(u, v);
        subtractModN(a, b, n);
    }
}

bool onCurve(const Fe& x, const Fe& y) {
    const Fe x2 = sqr(x);
    const Fe lhs = add(sqr(y), mul(x, y));
    const Fe rhs = add(add(mul(x2, x), x2), curveB());
    return lhs == rhs;
}

Point multiply(const Scalar& k, const Point& p) { return multiply(k, p, gf233::cpuPath()); }

Point multiply(const Scalar& k, const Point& p, gf233::Path path) {
    const int top = topBit(k);
    if (p.infinity || top < 0) return {{}, {}, true};
    // A point with x = 0 has order 2: k p is p for odd k, infinity for even k. The ladder's
    // formulas divide by x, so it is served here.
    if (isZero(p.x)) return (k[0] & 1) ? p : Point{{}, {}, true};
#ifdef IOP_GF233_X86
    if (path == gf233::Path::Clmul) return ladderClmul(k, top, p);
#endif
    (void)path;
    return ladderPortable(k, top, p);
}

}  // namespace iop::b233
