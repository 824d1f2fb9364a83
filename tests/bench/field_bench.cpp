// The B-233 field and ladder of sim/curve against the alternatives, on each path the CPU has
// (PCLMULQDQ, portable): a GF(2^233) multiply, also by libgf2x's gf2x_mul (the same reduction
// after it) and by OpenSSL's BN_GF2m_mod_mul_arr; squares; inverses against
// BN_GF2m_mod_inv_arr; a variable-base k*Q by the ladder and by OpenSSL's EC_POINT_mul; k*G from
// the generator table. A multiply or square is one call each; an inverse, a ladder and a table
// product run whole on their path. Every figure is the best of several rounds, the candidates
// interleaved within each round, so the machine's noise falls on all of them alike.
//
// Usage: field_bench [rounds, default 7]
#include <gf2x.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "sim/curve/b233.h"
#include "sim/curve/generator_table.h"
#include "sim/curve/gf233.h"

namespace {

using iop::gf233::Fe;
using Clock = std::chrono::steady_clock;

volatile uint64_t gSink;  // keeps each chain's result alive

// One timed contestant. run() must perform exactly ops operations, since the elapsed time is
// divided by ops; bestNs is nanoseconds per operation and starts so high that the first round
// replaces it.
struct Candidate {
    std::string name;
    int ops;                      // operations per run
    std::function<void()> run;
    double bestNs = 1e18;
};

// A fixed, reproducible operand for a seed. Three 64-bit words hold 192 of an element's 233 bits,
// so the fourth may use only its low 41; the mask keeps it within that.
Fe seedElement(uint64_t s) {
    Fe a{{s * 0x9E3779B97F4A7C15ull, s ^ 0xD1B54A32D192ED03ull, ~s * 0xABCDEF12345ull, s & 0x1FFFFFFFFFFull}};
    a.w[3] &= 0x1FFFFFFFFFFull;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    // atoi() gives 0 for text that is no number, so this catches that too. With no rounds, each
    // bestNs would keep its starting value and be printed as a result.
    if (rounds <= 0) {
        std::fprintf(stderr, "field_bench: the number of rounds must be positive\n");
        return 1;
    }
    // Operations per run: the cheaper the operation, the more of them, so that reading the clock
    // twice weighs little. Slower OpenSSL candidates run a fraction of these counts and state the
    // same fraction as their ops.
    constexpr int kMuls = 200000;
    constexpr int kInvs = 5000;
    constexpr int kProducts = 200;
    const Fe a0 = seedElement(1), b0 = seedElement(2);

    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sect233r1),
                                                              EC_GROUP_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // The reduction polynomial x^233 + x^74 + 1 as OpenSSL's _arr functions take it: the exponents
    // in falling order, ended by -1.
    const int poly[] = {233, 74, 0, -1};
    // 30 bytes are 240 bits, enough for 233. BN_bin2bn() allocates the number it returns, so each
    // result needs a BN_free().
    auto toBn = [](const Fe& a) {
        uint8_t b[30];
        iop::gf233::toBytes(a, b);
        return BN_bin2bn(b, 30, nullptr);
    };
    BIGNUM* bnA = toBn(a0);
    BIGNUM* bnB = toBn(b0);
    EC_POINT* q = EC_POINT_new(group.get());
    EC_POINT* r = EC_POINT_new(group.get());
    BIGNUM* k = BN_new();
    // A 232-bit scalar, below n: a private key's size (a shared key's ladder runs over 2d, one bit more)
    BN_hex2bn(&k, "8c2b5b0a3e0f9c6b1d7e4a99c0f3e2a6b5c4d3e2f1a0b9c8d7e6f5a4b3");
    // Q = 7G, a point of the prime-order subgroup
    BIGNUM* seven = BN_new();
    BN_set_word(seven, 7);
    // EC_POINT_mul() computes n*G + m*Q; with the last two operands null, only 7*G is left.
    EC_POINT_mul(group.get(), q, seven, nullptr, nullptr, ctx.get());
    // Copied from k before any candidate runs, because the OpenSSL candidates increment k itself.
    // The padding to 32 bytes gives the fixed length that is passed to scalarFromBytes().
    const iop::b233::Scalar ks = [&] {
        uint8_t b[32];
        BN_bn2binpad(k, b, 32);
        return iop::b233::scalarFromBytes(b, 32);
    }();
    // The same 7G for our ladder, computed by sim/curve itself; the scalar's least significant
    // word comes first.
    const iop::b233::Point qp = [&] {
        iop::b233::Point p = iop::b233::generator();
        return iop::b233::multiply({7, 0, 0, 0}, p);
    }();

    using iop::gf233::Path;
    std::vector<Path> paths = {Path::Portable};
    // The portable path is always measured; the PCLMULQDQ one goes in front of it where the CPU
    // has it.
    if (iop::gf233::available(Path::Clmul)) paths.insert(paths.begin(), Path::Clmul);
    // The ratios at the end look candidates up by the names built here, so what and how must be
    // spelled alike in both places.
    auto named = [](const char* what, Path path, const char* how) {
        return std::string(what) + ", " + iop::gf233::pathName(path) + " " + how + " (sim/curve)";
    };

    // Holds every candidate, not only the multiplies. The lambdas refer to locals of main(), so
    // they may run only while it does; path is captured by value because the loop variable ends
    // with its iteration.
    std::vector<Candidate> muls;
    for (Path path : paths)
        muls.push_back({named("mul", path, "path"), kMuls, [&, path] {
                            Fe x = a0;
                            // Each product is an operand of the next, so the multiplies cannot
                            // overlap and the figure is the latency of one multiply with its
                            // reduction.
                            for (int i = 0; i < kMuls; ++i) x = iop::gf233::reduce(iop::gf233::mulWide(x, b0, path));
                            gSink = x.w[0];
                        }});
    muls.push_back({"mul, libgf2x gf2x_mul + reduction", kMuls, [&] {
                        Fe x = a0;
                        unsigned long bw[4] = {b0.w[0], b0.w[1], b0.w[2], b0.w[3]};
                        for (int i = 0; i < kMuls; ++i) {
                            // gf2x_mul() works on arrays of unsigned long: 4 words by 4 words give
                            // the 8 that reduce() takes. The copying in and out is part of this
                            // candidate's time.
                            unsigned long xw[4] = {x.w[0], x.w[1], x.w[2], x.w[3]};
                            unsigned long c[8];
                            gf2x_mul(c, xw, 4, bw, 4);
                            x = iop::gf233::reduce({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]});
                        }
                        gSink = x.w[0];
                    }});
    muls.push_back({"mul, OpenSSL BN_GF2m_mod_mul_arr", kMuls / 10, [&] {
                        // Works on a copy, so bnA still holds a0 when the next candidate or round
                        // starts from it.
                        BIGNUM* x = BN_dup(bnA);
                        for (int i = 0; i < kMuls / 10; ++i) BN_GF2m_mod_mul_arr(x, x, bnB, poly, ctx.get());
                        gSink = BN_num_bits(x);
                        BN_free(x);
                    }});
    for (Path path : paths)
        muls.push_back({named("sqr", path, "path"), kMuls, [&, path] {
                            Fe x = a0;
                            for (int i = 0; i < kMuls; ++i) x = iop::gf233::reduce(iop::gf233::sqrWide(x, path));
                            gSink = x.w[0];
                        }});
    muls.push_back({"sqr, OpenSSL BN_GF2m_mod_sqr_arr", kMuls / 10, [&] {
                        BIGNUM* x = BN_dup(bnA);
                        for (int i = 0; i < kMuls / 10; ++i) BN_GF2m_mod_sqr_arr(x, x, poly, ctx.get());
                        gSink = BN_num_bits(x);
                        BN_free(x);
                    }});
    for (Path path : paths)
        muls.push_back({named("inv", path, "Itoh-Tsujii"), kInvs, [&, path] {
                            Fe x = a0;
                            // Inverting twice gives back the start, so a bare chain would swing
                            // between two values; adding one after each inverse moves it on to new
                            // operands.
                            for (int i = 0; i < kInvs; ++i)
                                x = iop::gf233::add(iop::gf233::inv(x, path), iop::gf233::one());
                            gSink = x.w[0];
                        }});
    muls.push_back({"inv, OpenSSL BN_GF2m_mod_inv_arr", kInvs / 5, [&] {
                        BIGNUM* x = BN_dup(bnA);
                        for (int i = 0; i < kInvs / 5; ++i) BN_GF2m_mod_inv_arr(x, x, poly, ctx.get());
                        gSink = BN_num_bits(x);
                        BN_free(x);
                    }});
    for (Path path : paths)
        muls.push_back({named("k*Q", path, "ladder"), kProducts, [&, path] {
                            iop::b233::Scalar kk = ks;
                            for (int i = 0; i < kProducts; ++i) {
                                // A different scalar for each product: i is added to the running
                                // value, so the offsets from ks are 0, 1, 3, 6 and so on. kk is a
                                // fresh copy, so every round repeats the same scalars.
                                kk[0] += uint64_t(i);
                                gSink = iop::b233::multiply(kk, qp, path).x.w[0];
                            }
                        }});
    muls.push_back({"k*Q, OpenSSL EC_POINT_mul", kProducts / 4, [&] {
                        for (int i = 0; i < kProducts / 4; ++i) {
                            // Changes the shared k, which is never reset, so each round carries on
                            // with new scalars. The null operand in the call below leaves out the
                            // generator term, so only k*Q is computed.
                            BN_add_word(k, 1);
                            EC_POINT_mul(group.get(), r, nullptr, q, k, ctx.get());
                        }
                    }});
    // The signature's 1/k mod n: ours, and BN_mod_inverse as CryptoService::sign() called it.
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    muls.push_back({"1/k mod n, binary (sim/curve)", kInvs, [&] {
                        iop::b233::Scalar kk = ks;
                        for (int i = 0; i < kInvs; ++i) {
                            // The same growing offsets as in the ladder, here to give each
                            // inversion a new input.
                            kk[0] += uint64_t(i);
                            gSink = iop::b233::inverseModOrder(kk)[0];
                        }
                    }});
    muls.push_back({"1/k mod n, OpenSSL BN_mod_inverse", kInvs, [&] {
                        BIGNUM* x = BN_new();
                        for (int i = 0; i < kInvs; ++i) {
                            // Steps the same k as the EC_POINT_mul candidate does.
                            BN_add_word(k, 1);
                            BN_mod_inverse(x, k, order, ctx.get());
                        }
                        gSink = BN_num_bits(x);
                        BN_free(x);
                    }});
    // Fetched before the timing loop, so that obtaining the table is not charged to the first k*G.
    const iop::GeneratorTable& table = iop::GeneratorTable::shared();
    for (Path path : paths)
        muls.push_back({named("k*G", path, "table"), kProducts, [&, path] {
                            iop::b233::Scalar kk = ks;
                            for (int i = 0; i < kProducts; ++i) {
                                kk[0] += uint64_t(i);
                                const std::optional<iop::b233::Point> p = table.multiply(kk, path);
                                // The product is optional; an empty one stores 0 rather than being
                                // dereferenced.
                                gSink = p ? p->x.w[0] : 0;
                            }
                        }});

    for (int round = 0; round < rounds; ++round)
        for (Candidate& c : muls) {
            const auto t0 = Clock::now();
            c.run();
            // Time per operation: a run of 2 ms over 200000 multiplies counts as 10 ns.
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / c.ops;
            c.bestNs = std::min(c.bestNs, ns);
        }

    const Path cpu = iop::gf233::cpuPath();
    std::printf("field_bench: best of %d interleaved rounds; the CPU's path: %s\n", rounds, iop::gf233::pathName(cpu));
    for (const Candidate& c : muls) {
        // From 1000 ns on, figures are printed in microseconds: 850 stays 850.0 ns, 12340 becomes
        // 12.34 us.
        if (c.bestNs >= 1000) std::printf("  %-44s %10.2f us\n", c.name.c_str(), c.bestNs / 1000);
        else std::printf("  %-44s %10.1f ns\n", c.name.c_str(), c.bestNs);
    }
    // Matches the whole name. A name that no candidate has ends the program, so a ratio is never
    // printed from a missing figure.
    auto find = [&](const std::string& name) {
        for (const Candidate& c : muls)
            if (c.name == name) return c.bestNs;
        std::fprintf(stderr, "field_bench: no candidate '%s'\n", name.c_str());
        std::exit(1);
    };
    // This ratio is the library's time over ours, so above 1 means ours is faster. The three after
    // it are ours over OpenSSL's, where below 1 means that.
    std::printf("libgf2x mul / ours (%s): %.2f\n", iop::gf233::pathName(cpu),
                find("mul, libgf2x gf2x_mul + reduction") / find(named("mul", cpu, "path")));
    std::printf("inversion, ours (%s) / OpenSSL BN_GF2m_mod_inv_arr: %.3f\n", iop::gf233::pathName(cpu),
                find(named("inv", cpu, "Itoh-Tsujii")) / find("inv, OpenSSL BN_GF2m_mod_inv_arr"));
    std::printf("k*Q, our ladder (%s) / OpenSSL EC_POINT_mul: %.3f\n", iop::gf233::pathName(cpu),
                find(named("k*Q", cpu, "ladder")) / find("k*Q, OpenSSL EC_POINT_mul"));
    std::printf("1/k mod n, ours / OpenSSL BN_mod_inverse: %.3f\n",
                find("1/k mod n, binary (sim/curve)") / find("1/k mod n, OpenSSL BN_mod_inverse"));
    // Only what main() allocated by hand is freed here. The group and the context go with their
    // unique_ptrs on return, and order belongs to the group.
    EC_POINT_free(q);
    EC_POINT_free(r);
    BN_free(k);
    BN_free(seven);
    BN_free(bnA);
    BN_free(bnB);
    return 0;
}
