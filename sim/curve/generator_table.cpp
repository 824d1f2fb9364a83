#include "sim/curve/generator_table.h"

#include <cstdlib>

#include <openssl/bn.h>
#include <openssl/ec.h>

namespace iop {

bool GeneratorTable::build(const EC_GROUP* group, BN_CTX* ctx) {
    BnFrame frame(ctx);
    BIGNUM* field = frame.get();
    BIGNUM* a = frame.get();
    BIGNUM* b = frame.get();
    if (!b || !EC_GROUP_get_curve(group, field, a, b, ctx)) return false;
    const int terms = BN_GF2m_poly2arr(field, poly_.data(), int(poly_.size()));
    if (terms <= 0 || terms > int(poly_.size()) || EC_GROUP_get_degree(group) >= kDigits * kWindowBits) return false;
    if (!BN_is_zero(a) && !BN_is_one(a)) return false;
    aIsOne_ = BN_is_one(a);

    const int entries = kDigits * kPerDigit;
    x_.resize(size_t(entries));
    y_.resize(size_t(entries));
    for (int i = 0; i < entries; ++i) {
        x_[size_t(i)].reset(BN_new());
        y_[size_t(i)].reset(BN_new());
        if (!x_[size_t(i)] || !y_[size_t(i)]) return false;
    }
    std::array<BIGNUM*, kPerDigit> z{};
    for (BIGNUM*& v : z) v = frame.get();
    Ld sum{frame.get(), frame.get(), frame.get()};
    std::unique_ptr<EC_POINT, OsslFree> scratch(EC_POINT_new(group));
    if (!sum.z || !scratch ||
        !EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x(0), y(0), ctx))
        return false;

    // Per digit position: B = 2^(6i) G, 2B by an affine doubling, 3B .. 32B by adding B, then
    // one inversion for all of them; 64B = 2 * 32B is the next position's B.
    for (int i = 0; i < kDigits; ++i) {
        const int base = i * kPerDigit;
        if (!twice(group, scratch.get(), base, base + 1, ctx) || !BN_copy(sum.x, x(base + 1)) ||
            !BN_copy(sum.y, y(base + 1)) || !BN_one(sum.z))
            return false;
        for (int j = 2; j < kPerDigit; ++j) {
            if (add(sum, x(base), y(base), ctx) != Sum::Added || !BN_copy(x(base + j), sum.x) ||
                !BN_copy(y(base + j), sum.y) || !BN_copy(z[size_t(j)], sum.z))
                return false;
        }
        if (!normalize(base + 2, kPerDigit - 2, z.data() + 2, ctx)) return false;
        if (i + 1 < kDigits && !twice(group, scratch.get(), base + kPerDigit - 1, base + kPerDigit, ctx)) return false;
    }
    return true;
}

// Entry `to` = 2 * entry `from`, through libcrypto's affine doubling.
bool GeneratorTable::twice(const EC_GROUP* group, EC_POINT* scratch, int from, int to, BN_CTX* ctx) {
    return EC_POINT_set_affine_coordinates(group, scratch, x(from), y(from), ctx) &&
           EC_POINT_dbl(group, scratch, scratch, ctx) &&
           EC_POINT_get_affine_coordinates(group, scratch, x(to), y(to), ctx);
}

// Entries first .. first + count - 1 hold X and Y, z[] their Z: makes them affine with a single
// inversion (Montgomery's trick).
bool GeneratorTable::normalize(int first, int count, BIGNUM* const* z, BN_CTX* ctx) {
    BnFrame frame(ctx);
    std::array<BIGNUM*, kPerDigit> prefix{};  // prefix[i] = z[0] * ... * z[i]
    for (int i = 0; i < count; ++i) prefix[size_t(i)] = frame.get();
    BIGNUM* inverse = frame.get();
    BIGNUM* zi = frame.get();
    if (!zi || !BN_copy(prefix[0], z[0])) return false;
    for (int i = 1; i < count; ++i)
        if (!mul(prefix[size_t(i)], prefix[size_t(i) - 1], z[i], ctx)) return false;
    if (!BN_GF2m_mod_inv_arr(inverse, prefix[size_t(count) - 1], poly_.data(), ctx)) return false;
    for (int i = count - 1; i >= 0; --i) {
        // inverse = 1 / (z[0] * ... * z[i]) here.
        if (i > 0) {
            if (!mul(zi, inverse, prefix[size_t(i) - 1], ctx) || !mul(inverse, inverse, z[i], ctx)) return false;
        } else if (!BN_copy(zi, inverse)) {
            return false;
        }
        if (!mul(x(first + i), x(first + i), zi, ctx) || !sqr(zi, zi, ctx) || !mul(y(first + i), y(first + i), zi, ctx))
            return false;
    }
    return true;
}

// p += (x2, y2), p not at infinity: the mixed Lopez-Dahab addition for a in {0, 1}, 8 multiplications
// and 5 squarings. On PlusMinusQ p is left spoiled.
GeneratorTable::Sum GeneratorTable::add(Ld& p, const BIGNUM* x2, const BIGNUM* y2,
                                                                      BN_CTX* ctx) const {
    BnFrame frame(ctx);
    BIGNUM* t1 = frame.get();
    BIGNUM* t2 = frame.get();
    BIGNUM* t3 = frame.get();
    if (!t3) return Sum::Failed;
    // B = X1 + x2 Z1 (into p.x), C = Z1 B (t1), A = Y1 + y2 Z1^2 (into p.y); t2 = Z1^2.
    if (!mul(t1, p.z, x2, ctx) || !sqr(t2, p.z, ctx) || !BN_GF2m_add(p.x, p.x, t1) || !mul(t1, p.z, p.x, ctx) ||
        !mul(t3, t2, y2, ctx) || !BN_GF2m_add(p.y, p.y, t3))
        return Sum::Failed;
    if (BN_is_zero(p.x)) return Sum::PlusMinusQ;  // same x: Q = P (a doubling) or Q = -P
    // Z3 = C^2, X3 = A^2 + A C + B^2 (C + a Z1^2), Y3 = (A C + Z3)(X3 + x2 Z3) + (x2 + y2) Z3^2.
    if (!sqr(p.z, t1, ctx) || !mul(t3, t1, p.y, ctx) || (aIsOne_ && !BN_GF2m_add(t1, t1, t2)) ||
        !sqr(t2, p.x, ctx) || !mul(p.x, t2, t1, ctx) || !sqr(t2, p.y, ctx) || !BN_GF2m_add(p.x, p.x, t2) ||
        !BN_GF2m_add(p.x, p.x, t3) || !mul(t2, x2, p.z, ctx) || !BN_GF2m_add(t2, t2, p.x) || !sqr(t1, p.z, ctx) ||
        !BN_GF2m_add(t3, t3, p.z) || !mul(p.y, t3, t2, ctx) || !BN_GF2m_add(t2, x2, y2) || !mul(t3, t1, t2, ctx) ||
        !BN_GF2m_add(p.y, p.y, t3))
        return Sum::Failed;
    return Sum::Added;
}

bool GeneratorTable::multiply(const BIGNUM* k, BIGNUM* xOut, BIGNUM* yOut, BN_CTX* ctx) const {
    if (x_.empty() || BN_is_negative(k) || BN_is_zero(k) || BN_num_bits(k) >= kDigits * kWindowBits) return false;
    Wiped<kScalarBytes> bits;  // k, least significant byte first
    if (BN_bn2lebinpad(k, bits.bytes.data(), int(bits.bytes.size())) < 0) return false;
    BnFrame frame(ctx);
    Ld sum{frame.get(), frame.get(), frame.get()};
    BIGNUM* negY = frame.get();
    BIGNUM* zi = frame.get();
    if (!zi) return false;

    bool empty = true;
    int carry = 0;
    for (int i = 0; i < kDigits; ++i) {
        const int at = i * kWindowBits;
        const unsigned pair = bits.bytes[size_t(at / 8)] | unsigned(bits.bytes[size_t(at / 8) + 1]) << 8;
        int digit = int(pair >> (at % 8) & ((1u << kWindowBits) - 1)) + carry;
        carry = digit > kPerDigit;
        if (carry) digit -= 2 * kPerDigit;
        if (digit == 0) continue;
        const int entry = i * kPerDigit + std::abs(digit) - 1;
        const BIGNUM* qy = y(entry);
        if (digit < 0) {
            if (!BN_GF2m_add(negY, x(entry), qy)) return false;  // -(x, y) = (x, x + y)
            qy = negY;
        }
        if (empty) {
            if (!BN_copy(sum.x, x(entry)) || !BN_copy(sum.y, qy) || !BN_one(sum.z)) return false;
            empty = false;
        } else if (add(sum, x(entry), qy, ctx) != Sum::Added) {
            return false;
        }
    }
    if (!BN_GF2m_mod_inv_arr(zi, sum.z, poly_.data(), ctx) || !mul(xOut, sum.x, zi, ctx)) return false;
    if (yOut && (!sqr(zi, zi, ctx) || !mul(yOut, sum.y, zi, ctx))) return false;
    return true;
}

}  // namespace iop
