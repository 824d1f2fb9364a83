// The curve NIST B-233 (sect233r1), y^2 + xy = x^3 + x^2 + b over GF(2^233): its points, the
// check that a point lies on it, and variable-base products by a Montgomery ladder. Not
// constant-time: the board's keys are test keys.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/curve/gf233.h"

namespace iop::b233 {

using gf233::Fe;

// A scalar as four 64-bit words, the least significant first.
using Scalar = std::array<uint64_t, 4>;

struct Point {
    Fe x, y;
    bool infinity = false;
    friend bool operator==(const Point&, const Point&) = default;
};

const Fe& curveB();
const Point& generator();
const Scalar& order();  // n, the order of the generator; the group has 2n points

// Big-endian bytes, at most 32 of them.
Scalar scalarFromBytes(const uint8_t* bytes, size_t size);
void scalarToBytes(const Scalar& k, uint8_t* bytes, size_t size);  // the low 8 * size bits

// 1/k mod n for 1 <= k < n, 0 for any other k: the binary extended Euclidean algorithm on the
// four words (about 2 * 233 halvings and 233 subtractions, no division). Its time depends on
// k; the board's nonces are test values.
Scalar inverseModOrder(const Scalar& k);

// y^2 + xy = x^3 + x^2 + b.
bool onCurve(const Fe& x, const Fe& y);

// k * p for any k and any point p of the curve: an x-only Lopez-Dahab Montgomery ladder over
// the bits of k, with y recovered at the end (one inversion in all), the whole of it on the
// CPU's path.
Point multiply(const Scalar& k, const Point& p);
// The same on a given path, which must be available(): for tests and the benchmark.
Point multiply(const Scalar& k, const Point& p, gf233::Path path);

}  // namespace iop::b233
