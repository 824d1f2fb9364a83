#include "sim/curve/b233.h"

#include <bit>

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

// sqrt(b) = b^(2^232), for the doubling X^4 + b Z^4 = (X^2 + sqrt(b) Z^2)^2.
const Fe& sqrtB() {
    static const Fe v = gf233::sqrn(curveB(), gf233::kBits - 1);
    return v;
}

// A point of the ladder in Lopez-Dahab x-only coordinates, x = X/Z; Z = 0 is the point at infinity.
struct Xz {
    Fe x, z;
};

// Swaps a and b when swap is 1, without a branch on the scalar's bits.
void conditionalSwap(Xz& a, Xz& b, uint64_t swap) {
    const uint64_t mask = 0 - swap;
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t tx = (a.x.w[i] ^ b.x.w[i]) & mask;
        const uint64_t tz = (a.z.w[i] ^ b.z.w[i]) & mask;
        a.x.w[i] ^= tx;
        b.x.w[i] ^= tx;
        a.z.w[i] ^= tz;
        b.z.w[i] ^= tz;
    }
}

int topBit(const Scalar& k) {
    for (int i = 3; i >= 0; --i)
        if (k[size_t(i)]) return 64 * i + 63 - std::countl_zero(k[size_t(i)]);
    return -1;
}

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

bool onCurve(const Fe& x, const Fe& y) {
    const Fe x2 = sqr(x);
    const Fe lhs = add(sqr(y), mul(x, y));
    const Fe rhs = add(add(mul(x2, x), x2), curveB());
    return lhs == rhs;
}

Point multiply(const Scalar& k, const Point& p) {
    const int top = topBit(k);
    if (p.infinity || top < 0) return {{}, {}, true};
    const Fe& x = p.x;
    // A point with x = 0 has order 2: k p is p for odd k, infinity for even k. The ladder's
    // formulas divide by x, so it is served here.
    if (isZero(x)) return (k[0] & 1) ? p : Point{{}, {}, true};

    // r1 = j p and r2 = (j + 1) p for the bits of k above the current one; each step adds them
    // (their difference is p, whose x alone the sum needs) and doubles one.
    Xz r1{x, gf233::one()};
    Xz r2{add(sqr(sqr(x)), curveB()), sqr(x)};
    const Fe& c = sqrtB();
    uint64_t swapped = 0;
    for (int i = top - 1; i >= 0; --i) {
        const uint64_t bit = (k[size_t(i / 64)] >> (i % 64)) & 1;
        conditionalSwap(r1, r2, bit ^ swapped);  // for a set bit, the roles of r1 and r2 trade
        swapped = bit;
        // r2 = r1 + r2: Z = (X1 Z2 + X2 Z1)^2, X = x Z + X1 Z2 X2 Z1.
        const Fe t1 = mul(r1.x, r2.z);
        const Fe t2 = mul(r2.x, r1.z);
        r2.z = sqr(add(t1, t2));
        r2.x = add(mul(x, r2.z), mul(t1, t2));
        // r1 = 2 r1: Z = X^2 Z^2, X = X^4 + b Z^4 = (X^2 + sqrt(b) Z^2)^2.
        const Fe xx = sqr(r1.x);
        const Fe zz = sqr(r1.z);
        r1.z = mul(xx, zz);
        r1.x = sqr(add(xx, mul(c, zz)));
    }
    conditionalSwap(r1, r2, swapped);

    if (isZero(r1.z)) return {{}, {}, true};
    if (isZero(r2.z)) return {x, add(x, p.y), false};  // (k + 1) p = infinity: k p = -p
    // With x1 = X1/Z1, x2 = X2/Z2 (k p and (k + 1) p):
    // y1 = (x1 + x) ((x1 + x)(x2 + x) + x^2 + y) / x + y, over the one denominator x Z1^2 Z2.
    const Fe z1z2 = mul(r1.z, r2.z);
    const Fe d = mul(x, z1z2);
    const Fe inverse = gf233::inv(mul(d, r1.z));
    const Fe u = add(r1.x, mul(x, r1.z));  // X1 + x Z1
    const Fe v = add(r2.x, mul(x, r2.z));  // X2 + x Z2
    const Fe num = add(mul(u, v), mul(add(sqr(x), p.y), z1z2));
    Point out;
    out.x = mul(mul(r1.x, d), inverse);
    out.y = add(mul(mul(u, num), inverse), p.y);
    return out;
}

}  // namespace iop::b233
