// The fixed-base table of B-233: multiples of the generator, so that k*G takes additions only.
#pragma once
#include <optional>
#include <vector>

#include "sim/curve/b233.h"

namespace iop {

// k*G as a sum of tabled points, one per signed 6-bit digit of k: entry (i, j) is
// (j + 1) * 2^(6i) * G in affine coordinates, so a product takes at most 38 additions and no
// doublings. The sum is kept in Lopez-Dahab coordinates (x = X/Z, y = Y/Z^2), inverted once at the
// end. Not constant-time: the board's keys are test keys.
class GeneratorTable {
public:
    static constexpr int kWindowBits = 6;
    static constexpr int kDigits = 39;  // 234 bits: any k below 2^233, with the carry of its top digit
    static constexpr int kPerDigit = 1 << (kWindowBits - 1);  // digits run from -31 to 32

    struct Entry {
        gf233::Fe x, y;
    };

    GeneratorTable();  // about 1250 points, a millisecond or so

    // The one table of the process, built at first use; it never changes after, so boards on
    // many threads share it.
    static const GeneratorTable& shared();

    // k*G, or nullopt, for the caller to take the ladder, when k is outside 1 <= k < 2^233 or the
    // sum meets P = +-Q, which only k = 2^233 - n does (for k < n). The sum runs whole on the
    // CPU's path.
    std::optional<b233::Point> multiply(const b233::Scalar& k) const;
    // The same on a given path, which must be available(): for tests and the benchmark.
    std::optional<b233::Point> multiply(const b233::Scalar& k, gf233::Path path) const;

private:
    static Entry twice(const Entry& p);
    void normalize(int first, int count, const gf233::Fe* z);

    std::vector<Entry> entries_;  // entry (i, j) at i * kPerDigit + j
};

}  // namespace iop
