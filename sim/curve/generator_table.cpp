#include "sim/curve/generator_table.h"

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "sim/curve/gf233_inline.h"

namespace iop {

using gf233::add;
using gf233::Fe;
using gf233::mul;
using gf233::sqr;

namespace {

// A sum in Lopez-Dahab coordinates on one path.
template <class F>
struct Ld {
    typename F::E x, y, z;
};

// p += (x2, y2), p not at infinity: the mixed Lopez-Dahab addition for a = 1, 8 multiplications
// (two of them summed before one reduction) and 5 squarings. False, with p spoiled, when
// x2 = x(p): Q = P (a doubling) or Q = -P.
template <class F>
bool addTo(Ld<F>& p, const typename F::E& x2, const typename F::E& y2) {
    using E = typename F::E;
    using P = typename F::P;  // a factor of two products, prepared once
    const P px2 = x2, z1 = p.z;
    const E zz = F::sqr(p.z);
    const E b = F::add(p.x, F::mul(px2, z1));  // B = X1 + x2 Z1
    const E a = F::add(p.y, F::mul(y2, zz));   // A = Y1 + y2 Z1^2
    if (F::isZero(b)) return false;
    const E c = F::mul(z1, b);                 // C = Z1 B
    // Z3 = C^2, X3 = A^2 + A C + B^2 (C + a Z1^2), Y3 = (A C + Z3)(X3 + x2 Z3) + (x2 + y2) Z3^2.
    p.z = F::sqr(c);
    const E ac = F::mul(a, c);
    p.x = F::add(F::add(F::sqr(a), ac), F::mul(F::sqr(b), F::add(c, zz)));
    p.y = F::mulAdd(F::add(ac, p.z), F::add(p.x, F::mul(px2, p.z)), F::add(x2, y2), F::sqr(p.z));
    return true;
}

// The sum of the entries that k's signed digits pick, on one path; k within 1 <= k < 2^233.
template <class F>
std::optional<b233::Point> sum(const GeneratorTable::Entry* entries, const b233::Scalar& k) {
    using E = typename F::E;
    constexpr int kBits = GeneratorTable::kWindowBits;
    constexpr int kPer = GeneratorTable::kPerDigit;
    Ld<F> total{};
    bool empty = true;
    int carry = 0;
    for (int i = 0; i < GeneratorTable::kDigits; ++i) {
        const int at = i * kBits;
        const size_t word = size_t(at / 64);
        const int shift = at % 64;
        uint64_t bits = k[word] >> shift;
        if (shift > 64 - kBits && word + 1 < k.size()) bits |= k[word + 1] << (64 - shift);
        int digit = int(bits & ((1u << kBits) - 1)) + carry;
        carry = digit > kPer;
        if (carry) digit -= 2 * kPer;
        if (digit == 0) continue;
        const GeneratorTable::Entry& q = entries[size_t(i * kPer + std::abs(digit) - 1)];
        const E qx = F::load(q.x);
        E qy = F::load(q.y);
        if (digit < 0) qy = F::add(qx, qy);  // -(x, y) = (x, x + y)
        if (empty) {
            total = {qx, qy, F::one()};
            empty = false;
        } else if (!addTo<F>(total, qx, qy)) {
            return std::nullopt;
        }
    }
    const E zi = gf233::inverse<F>(total.z);
    return b233::Point{F::store(F::mul(total.x, zi)), F::store(F::mul(total.y, F::sqr(zi))), false};
}

IOP_GF233_KERNEL std::optional<b233::Point> sumPortable(const GeneratorTable::Entry* entries,
                                                        const b233::Scalar& k) {
    return sum<gf233::PortableField>(entries, k);
}
#ifdef IOP_GF233_X86
IOP_GF233_CLMUL_KERNEL std::optional<b233::Point> sumClmul(const GeneratorTable::Entry* entries,
                                                           const b233::Scalar& k) {
    return sum<gf233::ClmulField>(entries, k);
}
#endif

}  // namespace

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
        Ld<gf233::CallField> sum{entries_[base + 1].x, entries_[base + 1].y, gf233::one()};
        for (size_t j = 2; j < kPerDigit; ++j) {
            // No multiple 2..32 of B is +-B: n is prime and larger than 33 * 2^(6i).
            if (!addTo<gf233::CallField>(sum, entries_[base].x, entries_[base].y))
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

std::optional<b233::Point> GeneratorTable::multiply(const b233::Scalar& k) const {
    return multiply(k, gf233::cpuPath());
}

std::optional<b233::Point> GeneratorTable::multiply(const b233::Scalar& k, gf233::Path path) const {
    if ((k[0] | k[1] | k[2] | k[3]) == 0 || (k[3] >> (gf233::kBits - 192)) != 0) return std::nullopt;
#ifdef IOP_GF233_X86
    if (path == gf233::Path::Clmul) return sumClmul(entries_.data(), k);
#endif
    (void)path;
    return sumPortable(entries_.data(), k);
}

}  // namespace iop
