#include "sim/curve/generator_table.h"

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace iop {

using gf233::add;
using gf233::Fe;
using gf233::isZero;
using gf233::mul;
using gf233::sqr;

GeneratorTable::GeneratorTable() {
    entries_.resize(size_t(kDigits * kPerDigit));
    const b233::Point& g = b233::generator();
    entries_[0] = {g.x, g.y};
    std::array<Fe, kPerDigit> z{};
    // Per digit position: B = 2^(6i) G, 2B by an affine doubling, 3B .. 32B by adding B, then
    // one inversion for all of them; 64B = 2 * 32B is the next position's B.
    for (int i = 0; i < kDigits; ++i) {
        const size_t base = size_t(i * kPerDigit);
        entries_[base + 1] = twice(entries_[base]);
        Ld sum{entries_[base + 1].x, entries_[base + 1].y, gf233::one()};
        for (size_t j = 2; j < kPerDigit; ++j) {
            // No multiple 2..32 of B is +-B: n is prime and larger than 33 * 2^(6i).
            if (!addTo(sum, entries_[base].x, entries_[base].y))
                throw std::logic_error("generator table: a multiple of G met itself");
            entries_[base + j] = {sum.x, sum.y};
            z[j] = sum.z;
        }
        normalize(int(base) + 2, kPerDigit - 2, z.data() + 2);
        if (i + 1 < kDigits) entries_[base + kPerDigit] = twice(entries_[base + kPerDigit - 1]);
    }
}

const GeneratorTable& GeneratorTable::shared() {
    static const GeneratorTable table;
    return table;
}

// 2 (x, y), x != 0, for a = 1: l = x + y/x, x' = l^2 + l + 1, y' = x^2 + (l + 1) x'.
GeneratorTable::Entry GeneratorTable::twice(const Entry& p) {
    const Fe l = add(p.x, mul(p.y, gf233::inv(p.x)));
    const Fe x = add(add(sqr(l), l), gf233::one());
    const Fe y = add(sqr(p.x), mul(add(l, gf233::one()), x));
    return {x, y};
}

// Entries first .. first + count - 1 hold X and Y, z[] their Z: makes them affine with a single
// inversion (Montgomery's trick).
void GeneratorTable::normalize(int first, int count, const Fe* z) {
    std::array<Fe, kPerDigit> prefix{};  // prefix[i] = z[0] * ... * z[i]
    prefix[0] = z[0];
    for (int i = 1; i < count; ++i) prefix[size_t(i)] = mul(prefix[size_t(i) - 1], z[i]);
    Fe inverse = gf233::inv(prefix[size_t(count) - 1]);
    for (int i = count - 1; i >= 0; --i) {
        // inverse = 1 / (z[0] * ... * z[i]) here.
        Fe zi = inverse;
        if (i > 0) {
            zi = mul(inverse, prefix[size_t(i) - 1]);
            inverse = mul(inverse, z[i]);
        }
        Entry& e = entries_[size_t(first + i)];
        e.x = mul(e.x, zi);
        e.y = mul(e.y, sqr(zi));
    }
}

// p += (x2, y2), p not at infinity: the mixed Lopez-Dahab addition for a = 1, 8 multiplications
// and 5 squarings. False, with p spoiled, when x2 = x(p): Q = P (a doubling) or Q = -P.
bool GeneratorTable::addTo(Ld& p, const Fe& x2, const Fe& y2) {
    const Fe zz = sqr(p.z);
    const Fe b = add(p.x, mul(x2, p.z));   // B = X1 + x2 Z1
    const Fe a = add(p.y, mul(y2, zz));    // A = Y1 + y2 Z1^2
    if (isZero(b)) return false;
    const Fe c = mul(p.z, b);              // C = Z1 B
    // Z3 = C^2, X3 = A^2 + A C + B^2 (C + a Z1^2), Y3 = (A C + Z3)(X3 + x2 Z3) + (x2 + y2) Z3^2.
    p.z = sqr(c);
    const Fe ac = mul(a, c);
    p.x = add(add(sqr(a), ac), mul(sqr(b), add(c, zz)));
    p.y = add(mul(add(ac, p.z), add(p.x, mul(x2, p.z))), mul(add(x2, y2), sqr(p.z)));
    return true;
}

std::optional<b233::Point> GeneratorTable::multiply(const b233::Scalar& k) const {
    if ((k[0] | k[1] | k[2] | k[3]) == 0 || (k[3] >> (gf233::kBits - 192)) != 0) return std::nullopt;
    Ld sum{};
    bool empty = true;
    int carry = 0;
    for (int i = 0; i < kDigits; ++i) {
        const int at = i * kWindowBits;
        const size_t word = size_t(at / 64);
        const int shift = at % 64;
        uint64_t bits = k[word] >> shift;
        if (shift > 64 - kWindowBits && word + 1 < k.size()) bits |= k[word + 1] << (64 - shift);
        int digit = int(bits & ((1u << kWindowBits) - 1)) + carry;
        carry = digit > kPerDigit;
        if (carry) digit -= 2 * kPerDigit;
        if (digit == 0) continue;
        const Entry& q = entries_[size_t(i * kPerDigit + std::abs(digit) - 1)];
        const Fe qy = digit < 0 ? add(q.x, q.y) : q.y;  // -(x, y) = (x, x + y)
        if (empty) {
            sum = {q.x, qy, gf233::one()};
            empty = false;
        } else if (!addTo(sum, q.x, qy)) {
            return std::nullopt;
        }
    }
    const Fe zi = gf233::inv(sum.z);
    return b233::Point{mul(sum.x, zi), mul(sum.y, sqr(zi)), false};
}

}  // namespace iop
