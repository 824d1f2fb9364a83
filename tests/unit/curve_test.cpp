// The B-233 arithmetic of sim/curve against OpenSSL's: field products, squares and inverses on
// both multiplies, the ladder on points in and out of the prime-order subgroup and on scalars at
// the edges, and the generator table. Random inputs come from a fixed seed.
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "sim/curve/b233.h"
#include "sim/curve/generator_table.h"
#include "sim/curve/gf233.h"
#include "sim/curve/ossl.h"

namespace iop {
namespace {

using gf233::Fe;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bn newBn() { return Bn(BN_new(), BN_free); }

// The reference side of each comparison: it turns field elements, scalars and points into OpenSSL
// objects, computes there and converts back. Methods are const yet share the scratch space in ctx,
// so one instance must not be used from two threads. They return values, so they use EXPECT, as
// GoogleTest's ASSERT needs a void function; a failed conversion is recorded and the test runs on.
struct Ossl {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group{EC_GROUP_new_by_curve_name(NID_sect233r1),
                                                               EC_GROUP_free};
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
    // The exponents of the nonzero terms of x^233 + x^74 + 1, in falling order and ended by -1,
    // which is the form the BN_GF2m_*_arr functions take.
    const int poly[4] = {233, 74, 0, -1};

    Bn bn(const Fe& a) const {
        std::array<uint8_t, 30> b{};
        gf233::toBytes(a, b.data());
        return Bn(BN_bin2bn(b.data(), 30, nullptr), BN_free);
    }
    // The value must already be reduced: BN_bn2binpad pads short values with leading zeros to 30
    // bytes but fails on longer ones, and fromBytes refuses anything from bit 233 up.
    Fe fe(const BIGNUM* v) const {
        std::array<uint8_t, 30> b{};
        EXPECT_GE(BN_bn2binpad(v, b.data(), 30), 0);
        Fe out;
        EXPECT_TRUE(gf233::fromBytes(b.data(), out));
        return out;
    }
    Bn scalar(const b233::Scalar& k) const {
        std::array<uint8_t, 32> b{};
        // Scalar words run from least to most significant while BN_bin2bn reads big-endian, so
        // byte i of the number goes to b[31 - i]. Byte 9, for instance, is word 1 shifted right by
        // 8 and lands in b[22].
        for (size_t i = 0; i < 32; ++i) b[31 - i] = uint8_t(k[i / 8] >> (8 * (i % 8)));
        return Bn(BN_bin2bn(b.data(), 32, nullptr), BN_free);
    }
    b233::Scalar toScalar(const BIGNUM* v) const {
        std::array<uint8_t, 32> b{};
        EXPECT_GE(BN_bn2binpad(v, b.data(), 32), 0);
        return b233::scalarFromBytes(b.data(), 32);
    }
    Fe mul(const Fe& a, const Fe& b) const {
        Bn r = newBn();
        EXPECT_EQ(BN_GF2m_mod_mul_arr(r.get(), bn(a).get(), bn(b).get(), poly, ctx.get()), 1);
        return fe(r.get());
    }
    // Zero has no inverse and would fail the expectation here, so callers must handle it before
    // calling.
    Fe inv(const Fe& a) const {
        Bn r = newBn();
        EXPECT_EQ(BN_GF2m_mod_inv_arr(r.get(), bn(a).get(), poly, ctx.get()), 1);
        return fe(r.get());
    }
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(const b233::Point& p) const {
        std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> out(EC_POINT_new(group.get()), EC_POINT_free);
        if (p.infinity) {
            EC_POINT_set_to_infinity(group.get(), out.get());
        } else {
            EXPECT_EQ(EC_POINT_set_affine_coordinates(group.get(), out.get(), bn(p.x).get(), bn(p.y).get(), ctx.get()),
                      1);
        }
        return out;
    }
    // Computes k * p only: the null third argument leaves out the generator term of EC_POINT_mul.
    // The initial value of out does not matter, as it is overwritten. Infinity is tested before
    // the coordinates are read because it has no affine form and the read would fail.
    b233::Point multiply(const b233::Scalar& k, const b233::Point& p) const {
        auto in = point(p);
        auto out = point(p);
        EXPECT_EQ(EC_POINT_mul(group.get(), out.get(), nullptr, in.get(), scalar(k).get(), ctx.get()), 1);
        if (EC_POINT_is_at_infinity(group.get(), out.get())) return {{}, {}, true};
        Bn x = newBn(), y = newBn();
        EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), out.get(), x.get(), y.get(), ctx.get()), 1);
        return {fe(x.get()), fe(y.get()), false};
    }
};

Fe randomFe(std::mt19937_64& rng) {
    Fe a{{rng(), rng(), rng(), rng()}};
    // 233 - 192 leaves 41 bits for the top word; without the mask the element would not be reduced
    // and could not match OpenSSL's reduced results.
    a.w[3] &= (uint64_t(1) << (gf233::kBits - 192)) - 1;
    return a;
}

// The element x^i, for i from 0 to 232. For example, i = 74 sets bit 10 of word 1.
Fe bit(int i) {
    Fe a;
    a.w[size_t(i / 64)] = uint64_t(1) << (i % 64);
    return a;
}

b233::Scalar power(int bits) {  // 2^bits
    b233::Scalar k{};
    k[size_t(bits / 64)] = uint64_t(1) << (bits % 64);
    return k;
}

// a + b (plus > 0) or a - b (plus < 0) on scalars, through OpenSSL.
b233::Scalar offset(const Ossl& o, const b233::Scalar& a, const b233::Scalar& b, int sign) {
    Bn r = newBn();
    if (sign > 0) BN_add(r.get(), o.scalar(a).get(), o.scalar(b).get());
    else BN_sub(r.get(), o.scalar(a).get(), o.scalar(b).get());
    // The conversion to bytes drops the sign, so a subtraction needs a >= b; otherwise the
    // magnitude of the difference would come back. The result must also fit in 256 bits.
    return o.toScalar(r.get());
}

b233::Scalar small(uint64_t v) { return {v, 0, 0, 0}; }

// The paths of the field arithmetic this CPU can run.
std::vector<gf233::Path> paths() {
    std::vector<gf233::Path> out = {gf233::Path::Portable};
    if (gf233::available(gf233::Path::Clmul)) out.push_back(gf233::Path::Clmul);
    return out;
}

}  // namespace

// The top word holds 41 bits, hence 11 hex digits for it and 16 for each of the others, 59 in all
// with leading zeros kept.
void PrintTo(const Fe& a, std::ostream* os) {
    *os << fmt::format("{:011x}{:016x}{:016x}{:016x}", a.w[3], a.w[2], a.w[1], a.w[0]);
}

namespace b233 {
void PrintTo(const Point& p, std::ostream* os) {
    if (p.infinity) {
        *os << "infinity";
        return;
    }
    *os << "(";
    // Qualified because the PrintTo of this namespace hides the one in iop from ordinary lookup.
    iop::PrintTo(p.x, os);
    *os << ", ";
    iop::PrintTo(p.y, os);
    *os << ")";
}
}  // namespace b233

namespace {

// The edges of the representation (zero, one, single bits at the reduction's folds, all ones)
// and random elements, every pair multiplied, on each path the CPU has.
TEST(Gf233, ProductsSquaresAndInversesAgreeWithOpenSsl) {
    const Ossl o;
    std::mt19937_64 rng(0x233);
    // Pairs of these bits sit on either side of the reduction: x^74 * x^158 = x^232 needs none,
    // while x^74 * x^159 = x^233 becomes x^74 + 1. The largest, x^232 * x^232 = x^464, folds
    // twice: first to x^305 + x^231, then to x^231 + x^146 + x^72. Bits 63, 64, 191 and 192 lie at
    // word boundaries.
    std::vector<Fe> values = {Fe{}, gf233::one(), bit(1), bit(63), bit(64), bit(73), bit(74), bit(158),
                              bit(159), bit(191), bit(192), bit(232)};
    // All 233 coefficients set: three full words and 41 bits.
    Fe ones{{~uint64_t(0), ~uint64_t(0), ~uint64_t(0), (uint64_t(1) << 41) - 1}};
    values.push_back(ones);
    for (int i = 0; i < 24; ++i) values.push_back(randomFe(rng));
#if defined(__x86_64__)
    // The operations outside the kernels take PCLMULQDQ where the CPU has it (and SSSE3).
    const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    // Ties the library's own CPU detection to the compiler's. Without this, a detection that
    // wrongly said no would make paths() drop Clmul and the test would pass without running it.
    ASSERT_EQ(gf233::available(gf233::Path::Clmul), clmul);
    ASSERT_EQ(gf233::cpuPath(), clmul ? gf233::Path::Clmul : gf233::Path::Portable);
#endif

    for (const Fe& a : values) {
        const Fe square = o.mul(a, a);
        // Pins the convention that gf233::inv maps zero to zero, where OpenSSL reports an error
        // instead.
        const Fe inverse = gf233::isZero(a) ? Fe{} : o.inv(a);
        for (gf233::Path path : paths()) {
            SCOPED_TRACE(::testing::PrintToString(a) + " on " + gf233::pathName(path));
            for (const Fe& b : values) {
                SCOPED_TRACE(" * " + ::testing::PrintToString(b));
                // mulWide gives the unreduced product, so reduce must follow before comparing. A
                // reduced element has one representation, which makes plain equality enough.
                EXPECT_EQ(gf233::reduce(gf233::mulWide(a, b, path)), o.mul(a, b));
            }
            EXPECT_EQ(gf233::reduce(gf233::sqrWide(a, path)), square);
            EXPECT_EQ(gf233::inv(a, path), inverse);
        }
        // The overloads without a path argument are held to the same expected values as the
        // explicit paths.
        EXPECT_EQ(gf233::mul(a, ones), o.mul(a, ones));
        EXPECT_EQ(gf233::sqr(a), square);
        EXPECT_EQ(gf233::inv(a), inverse);
    }
}

TEST(Gf233, BytesRoundTripAndRefuseBitsAbove232) {
    std::mt19937_64 rng(0x30);
    for (int i = 0; i < 8; ++i) {
        const Fe a = randomFe(rng);
        std::array<uint8_t, 30> b{};
        gf233::toBytes(a, b.data());
        Fe back;
        ASSERT_TRUE(gf233::fromBytes(b.data(), back));
        EXPECT_EQ(back, a);
    }
    std::array<uint8_t, 30> b{};
    // The encoding is big-endian over 30 bytes, so the low bit of b[0] has weight 8 * 29 = 232 and
    // the high bit of b[29] is bit 7.
    b[0] = 0x01;  // bit 232, the top one
    b[29] = 0x80;
    Fe v;
    ASSERT_TRUE(gf233::fromBytes(b.data(), v));
    EXPECT_EQ(v, gf233::add(bit(232), bit(7)));
    // 0x02 is bit 233, the first one outside the field, and 0x80 is bit 239, the last the buffer
    // can hold. 0xff mixes the valid bit 232 with seven excess ones and must still be refused.
    for (uint8_t top : {0x02, 0x80, 0xff}) {
        b[0] = top;
        EXPECT_FALSE(gf233::fromBytes(b.data(), v)) << int(top);
    }
}

TEST(B233, ConstantsAndTheCurveEquationAreSect233r1s) {
    const Ossl o;
    Bn p = newBn(), a = newBn(), b = newBn(), x = newBn(), y = newBn();
    ASSERT_EQ(EC_GROUP_get_curve(o.group.get(), p.get(), a.get(), b.get(), o.ctx.get()), 1);
    // The curve is y^2 + xy = x^3 + ax^2 + b, and a is 1 here.
    EXPECT_TRUE(BN_is_one(a.get()));
    EXPECT_EQ(b233::curveB(), o.fe(b.get()));
    ASSERT_EQ(EC_POINT_get_affine_coordinates(o.group.get(), EC_GROUP_get0_generator(o.group.get()), x.get(), y.get(),
                                              o.ctx.get()),
              1);
    const b233::Point& g = b233::generator();
    EXPECT_EQ(g.x, o.fe(x.get()));
    EXPECT_EQ(g.y, o.fe(y.get()));
    EXPECT_FALSE(g.infinity);
    EXPECT_EQ(BN_cmp(o.scalar(b233::order()).get(), EC_GROUP_get0_order(o.group.get())), 0);

    // Overwrites b with its square root, so it has to come after the comparison with curveB(). At
    // x = 0 the curve equation shrinks to y^2 = b, which makes (0, sqrt b) the one point there.
    ASSERT_EQ(BN_GF2m_mod_sqrt(b.get(), b.get(), p.get(), o.ctx.get()), 1);
    const struct {
        const char* what;
        Fe x, y;
        bool on;
    } cases[] = {
        {"G", g.x, g.y, true},
        {"-G", g.x, gf233::add(g.x, g.y), true},
        {"G, y + 1", g.x, gf233::add(g.y, gf233::one()), false},
        {"G swapped", g.y, g.x, false},
        {"(0, sqrt b), order 2", Fe{}, o.fe(b.get()), true},
        {"(0, 0)", Fe{}, Fe{}, false},
    };
    // For a given x the two solutions are y and x + y, so negation adds x to y. That is why y + 1
    // is off the curve for G, whose x is not 1, and why (0, sqrt b) is its own negative and has
    // order 2.
    for (const auto& c : cases) EXPECT_EQ(b233::onCurve(c.x, c.y), c.on) << c.what;
}

// Every point against every scalar: points in the subgroup of order n and outside it (order 2n,
// and the point of order 2), scalars at the multiples of n and 2n, past 2^233 and random.
TEST(B233, LadderAgreesWithOpenSsl) {
    const Ossl o;
    std::mt19937_64 rng(0x1ADDE5);
    const b233::Point& g = b233::generator();
    const b233::Scalar& n = b233::order();

    Bn sqrtB = newBn(), p = newBn(), a = newBn();
    // sqrtB receives b itself here and is replaced by the root in the next call.
    ASSERT_EQ(EC_GROUP_get_curve(o.group.get(), p.get(), a.get(), sqrtB.get(), o.ctx.get()), 1);
    ASSERT_EQ(BN_GF2m_mod_sqrt(sqrtB.get(), sqrtB.get(), p.get(), o.ctx.get()), 1);
    std::vector<std::pair<std::string, b233::Point>> points = {
        {"G", g}, {"-G", {g.x, gf233::add(g.x, g.y), false}}, {"order 2", {Fe{}, o.fe(sqrtB.get()), false}}};
    // Points from random x: about half of those with a y have order 2n, the others order n.
    int order2n = 0, orderN = 0;
    // Draws until both classes have four points. An x with no matching y makes the decompression
    // fail and is skipped.
    while (order2n < 4 || orderN < 4) {
        auto q = o.point(g);
        if (EC_POINT_set_compressed_coordinates(o.group.get(), q.get(), o.bn(randomFe(rng)).get(), int(rng() & 1),
                                                o.ctx.get()) != 1)
            continue;
        Bn x = newBn(), y = newBn();
        ASSERT_EQ(EC_POINT_get_affine_coordinates(o.group.get(), q.get(), x.get(), y.get(), o.ctx.get()), 1);
        const b233::Point pt{o.fe(x.get()), o.fe(y.get()), false};
        // The whole group has 2n points and n is prime, so n * pt is infinity just for points in
        // the subgroup. For a point of order 2n it is the point of order 2 instead.
        const bool inSubgroup = o.multiply(n, pt).infinity;
        int& count = inSubgroup ? orderN : order2n;
        // A full class discards further points while the other one is still filling.
        if (count >= 4) continue;
        // count is a reference, so the increment both numbers the name and advances the loop
        // condition.
        points.emplace_back(std::string(inSubgroup ? "order n #" : "order 2n #") + std::to_string(count++), pt);
    }

    const b233::Scalar twoN = offset(o, n, n, 1);
    // The multiples of n show whether a scalar is wrongly reduced mod n: on a point of order 2n, n
    // must give the order-2 point and n + 1 must give that point plus pt, not infinity and pt.
    // Only 2n brings such a point to infinity.
    std::vector<std::pair<std::string, b233::Scalar>> scalars = {
        {"0", small(0)},
        {"1", small(1)},
        {"2", small(2)},
        {"3", small(3)},
        {"n - 2", offset(o, n, small(2), -1)},
        {"n - 1", offset(o, n, small(1), -1)},
        {"n", n},
        {"n + 1", offset(o, n, small(1), 1)},
        {"2n - 1", offset(o, twoN, small(1), -1)},
        {"2n", twoN},
        {"2n + 1", offset(o, twoN, small(1), 1)},
        {"2^233 - 1", offset(o, power(233), small(1), -1)},
        {"2^255", power(255)},
        {"2^256 - 1", {~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint64_t(0)}},
    };
    for (int i = 0; i < 4; ++i) {
        // The top word keeps 41 bits, so k is below 2^233 but may exceed n.
        b233::Scalar k{rng(), rng(), rng(), rng() & ((uint64_t(1) << 41) - 1)};
        scalars.emplace_back("random 233-bit #" + std::to_string(i), k);
    }
    scalars.emplace_back("random 256-bit", b233::Scalar{rng(), rng(), rng(), rng()});

    for (const auto& [pointName, pt] : points) {
        EXPECT_TRUE(b233::onCurve(pt.x, pt.y)) << pointName;
        for (const auto& [scalarName, k] : scalars) {
            SCOPED_TRACE(scalarName + " * " + pointName);
            const b233::Point want = o.multiply(k, pt);
            for (gf233::Path path : paths()) EXPECT_EQ(b233::multiply(k, pt, path), want) << gf233::pathName(path);
            EXPECT_EQ(b233::multiply(k, pt), want);
        }
    }
    // The points above are all finite, so infinity as an input is checked separately.
    const b233::Point infinity{{}, {}, true};
    for (gf233::Path path : paths()) EXPECT_EQ(b233::multiply(small(5), infinity, path), infinity);
}

// 1/k mod n against BN_mod_inverse: the ends of the range, the halves of n (one halving from
// 1/2), powers of two (runs of halvings), all ones below n, random values; 0 outside 1 <= k < n.
TEST(B233, InverseModOrderAgreesWithOpenSsl) {
    const Ossl o;
    std::mt19937_64 rng(0x1A7E);
    const b233::Scalar& n = b233::order();
    Bn h = newBn();
    // n is odd, so the shift drops its low bit and yields (n - 1) / 2.
    ASSERT_EQ(BN_rshift1(h.get(), o.scalar(n).get()), 1);
    const b233::Scalar nHalf = o.toScalar(h.get());  // (n - 1) / 2
    // Several answers are known by hand: 2 * (n + 1) / 2 = n + 1, so (n + 1) / 2 and 2 are
    // inverses of each other; likewise (n - 1) / 2 and n - 2, which are -1/2 and -2. n - 1 is its
    // own inverse.
    std::vector<std::pair<std::string, b233::Scalar>> ks = {
        {"1", small(1)},
        {"2", small(2)},
        {"3", small(3)},
        {"(n - 1) / 2", nHalf},
        {"(n + 1) / 2", offset(o, nHalf, small(1), 1)},
        {"n - 2", offset(o, n, small(2), -1)},
        {"n - 1", offset(o, n, small(1), -1)},
        {"2^64", power(64)},
        {"2^231", power(231)},
        {"2^232", power(232)},
        {"2^232 - 1", offset(o, power(232), small(1), -1)},
    };
    for (int i = 0; i < 64; ++i) {
        Bn k = newBn();
        const b233::Scalar r{rng(), rng(), rng(), rng() & ((uint64_t(1) << 41) - 1)};
        // A random 233-bit value may be n or more, which inverseModOrder refuses, so it is brought
        // into range first. Zero is then left out, having no inverse.
        ASSERT_EQ(BN_nnmod(k.get(), o.scalar(r).get(), o.scalar(n).get(), o.ctx.get()), 1);
        if (!BN_is_zero(k.get())) ks.emplace_back("random #" + std::to_string(i), o.toScalar(k.get()));
    }
    for (const auto& [what, k] : ks) {
        Bn want = newBn();
        ASSERT_NE(BN_mod_inverse(want.get(), o.scalar(k).get(), o.scalar(n).get(), o.ctx.get()), nullptr) << what;
        EXPECT_EQ(b233::inverseModOrder(k), o.toScalar(want.get())) << what;
    }
    // Out-of-range input is refused, not reduced: n + 1 is 1 mod n, yet the result is zero. Zero
    // can serve as the refusal because it is no scalar's inverse.
    for (const auto& [what, k] : std::vector<std::pair<std::string, b233::Scalar>>{
             {"0", small(0)}, {"n", n}, {"n + 1", offset(o, n, small(1), 1)}, {"2^256 - 1", {~0ull, ~0ull, ~0ull, ~0ull}}})
        EXPECT_EQ(b233::inverseModOrder(k), b233::Scalar{}) << what;
}

// The BIGNUM form the signature takes: the same inverse, and a refusal outside 1 <= k < n.
TEST(B233, InverseModOrderOfBignums) {
    const Ossl o;
    const b233::Scalar& n = b233::order();
    for (const b233::Scalar& k : {small(5), offset(o, n, small(1), -1)}) {
        Bn got = newBn(), want = newBn();
        ASSERT_TRUE(inverseModOrder(o.scalar(k).get(), got.get()));
        ASSERT_NE(BN_mod_inverse(want.get(), o.scalar(k).get(), o.scalar(n).get(), o.ctx.get()), nullptr);
        EXPECT_EQ(BN_cmp(got.get(), want.get()), 0);
    }
    std::vector<Bn> refused;
    refused.push_back(o.scalar(small(0)));
    refused.push_back(o.scalar(n));
    refused.push_back(newBn());
    // 2^300 takes 301 bits and cannot be held in a 256-bit Scalar, so the BIGNUM form has to
    // refuse it by size.
    ASSERT_EQ(BN_lshift(refused.back().get(), BN_value_one(), 300), 1);  // past the four words
    for (const Bn& k : refused) {
        Bn out = newBn();
        EXPECT_FALSE(inverseModOrder(k.get(), out.get())) << BN_num_bits(k.get()) << " bits";
    }
}

TEST(GeneratorTable, AgreesWithOpenSslAndRefusesWhatItCannotSum) {
    const Ossl o;
    std::mt19937_64 rng(0x7AB1E);
    const GeneratorTable& table = GeneratorTable::shared();
    const b233::Point& g = b233::generator();
    const b233::Scalar& n = b233::order();
    b233::Scalar every32{}, every33{};  // digit 32 in each 6-bit window; 33, carried as -31
    // 38 windows of 6 bits cover bits 0 to 227, which keeps both scalars below 2^228 and so inside
    // the table's range.
    for (int i = 37; i >= 0; --i) {
        const int at = 6 * i;
        every32[size_t(at / 64)] |= uint64_t(32) << (at % 64);
        every33[size_t(at / 64)] |= uint64_t(33) << (at % 64);
        // A 6-bit digit starting above bit 58 of a word spills into the next. For i = 10 the digit
        // starts at bit 60: the shift loses the 32, whose place is bit 65, and 32 >> 4 = 2 puts it
        // back as bit 1 of word 1.
        if (at % 64 > 58) {
            every32[size_t(at / 64) + 1] |= uint64_t(32) >> (64 - at % 64);
            every33[size_t(at / 64) + 1] |= uint64_t(33) >> (64 - at % 64);
        }
    }
    // The small values surround half a window (32) and a full one (64). n + 1 and 2^233 - 1 show
    // that the table accepts scalars above n, as its limit is 2^233.
    std::vector<std::pair<std::string, b233::Scalar>> scalars = {
        {"1", small(1)},   {"2", small(2)},   {"31", small(31)}, {"32", small(32)}, {"33", small(33)},
        {"63", small(63)}, {"64", small(64)}, {"65", small(65)}, {"every digit 32", every32},
        {"every digit -31, carried", every33},
        {"n - 1", offset(o, n, small(1), -1)}, {"n + 1", offset(o, n, small(1), 1)}, {"2^233 - 1", offset(o, power(233), small(1), -1)},
    };
    for (int i = 0; i < 8; ++i) {
        // Forty bits in the top word keep k below 2^232, and so below n.
        b233::Scalar k{rng(), rng(), rng(), rng() & ((uint64_t(1) << 40) - 1)};
        scalars.emplace_back("random #" + std::to_string(i), k);
    }
    for (const auto& [what, k] : scalars) {
        SCOPED_TRACE(what);
        const b233::Point want = o.multiply(k, g);
        for (gf233::Path path : paths()) {
            const std::optional<b233::Point> p = table.multiply(k, path);
            // Has to be an ASSERT, since the next line dereferences the optional.
            ASSERT_TRUE(p.has_value()) << gf233::pathName(path);
            EXPECT_EQ(*p, want) << gf233::pathName(path);
        }
        // Compares the optional itself, so an empty result counts as a mismatch and is never
        // dereferenced.
        EXPECT_EQ(table.multiply(k), want);
    }
    // Out of range; n, whose sum ends at infinity (P = -Q); 2^233 - n, whose last addition meets
    // P = Q. The ladder serves them all.
    for (const auto& [what, k] : std::vector<std::pair<std::string, b233::Scalar>>{
             {"0", small(0)}, {"n", n}, {"2^233", power(233)}, {"2^233 - n", offset(o, power(233), n, -1)}}) {
        for (gf233::Path path : paths()) {
            EXPECT_FALSE(table.multiply(k, path).has_value()) << what << " on " << gf233::pathName(path);
            // Whoever gets an empty result can fall back on b233::multiply, so the ladder must be
            // right on these same scalars. 0 and n give infinity; 2^233 and 2^233 - n differ by n
            // and so give the same point.
            EXPECT_EQ(b233::multiply(k, g, path), o.multiply(k, g)) << what << " on " << gf233::pathName(path);
        }
    }
}

}  // namespace
}  // namespace iop
