// The fixed-base table of B-233: multiples of the generator, so that k*G takes additions only.
#pragma once
#include <array>
#include <memory>
#include <vector>

#include "sim/curve/ossl.h"

namespace iop {

// k*G as a sum of tabled points, one per signed 6-bit digit of k: entry (i, j) is
// (j + 1) * 2^(6i) * G in affine coordinates, so a product takes at most 38 additions and no
// doublings. The sum is kept in Lopez-Dahab coordinates (x = X/Z, y = Y/Z^2), inverted once at the
// end. Not constant-time: the board's keys are test keys.
class GeneratorTable {
public:
    // False when libcrypto fails, or the curve is not one the addition below is written for.
    bool build(const EC_GROUP* group, BN_CTX* ctx);
    // k*G into x (and y unless null). False, for the caller to take the ladder, when k is outside
    // 1 <= k < 2^233 or the sum meets P = +-Q, which only k = 2^233 - n does (for k < n).
    bool multiply(const BIGNUM* k, BIGNUM* x, BIGNUM* y, BN_CTX* ctx) const;

private:
    static constexpr int kWindowBits = 6;
    static constexpr int kDigits = 39;  // 234 bits: any k below 2^233, with the carry of its top digit
    static constexpr int kPerDigit = 1 << (kWindowBits - 1);  // digits run from -31 to 32
    static constexpr int kScalarBytes = kDigits * kWindowBits / 8 + 1;

    struct Ld {
        BIGNUM* x;
        BIGNUM* y;
        BIGNUM* z;
    };
    enum class Sum { Added, PlusMinusQ, Failed };

    bool mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) const {
        return BN_GF2m_mod_mul_arr(r, a, b, poly_.data(), ctx);
    }
    bool sqr(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx) const { return BN_GF2m_mod_sqr_arr(r, a, poly_.data(), ctx); }
    Sum add(Ld& p, const BIGNUM* x2, const BIGNUM* y2, BN_CTX* ctx) const;
    bool normalize(int first, int count, BIGNUM* const* z, BN_CTX* ctx);
    bool twice(const EC_GROUP* group, EC_POINT* scratch, int from, int to, BN_CTX* ctx);
    BIGNUM* x(int i) const { return x_[size_t(i)].get(); }
    BIGNUM* y(int i) const { return y_[size_t(i)].get(); }

    std::array<int, 6> poly_{};  // exponents of the field polynomial, then -1
    bool aIsOne_ = false;        // the curve's a is 1 (else 0)
    std::vector<std::unique_ptr<BIGNUM, OsslFree>> x_, y_;  // entry (i, j) at i * kPerDigit + j
};

}  // namespace iop
