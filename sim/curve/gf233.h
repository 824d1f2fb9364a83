// GF(2^233) with the B-233 polynomial f = z^233 + z^74 + 1: elements as four 64-bit words, the
// least significant first, always reduced (bits 233 and up zero).
#pragma once
#include <array>
#include <cstdint>

namespace iop::gf233 {

constexpr int kBits = 233;
constexpr int kBytes = 30;  // a big-endian encoding

struct Fe {
    std::array<uint64_t, 4> w{};
    friend bool operator==(const Fe&, const Fe&) = default;
};

// The unreduced product of two elements: eight words, degree at most 464.
using Wide = std::array<uint64_t, 8>;

inline Fe add(const Fe& a, const Fe& b) {
    return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}
inline bool isZero(const Fe& a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }
inline Fe one() { return {{1, 0, 0, 0}}; }

// The two ways the arithmetic runs: portable C++, or PCLMULQDQ products and PSHUFB (SSSE3)
// squares on x86-64 CPUs that have both. A ladder, a table product or an inversion runs whole on
// one of them (sim/curve/gf233_inline.h), chosen once a call.
enum class Path { Portable, Clmul };
bool available(Path path);
Path cpuPath();  // Clmul where available, else Portable; found once
const char* pathName(Path path);

Fe reduce(const Wide& c);
// One operation on the CPU's path, for code outside the hot loops.
Fe mul(const Fe& a, const Fe& b);
Fe sqr(const Fe& a);
Fe sqrn(Fe a, int n);  // a^(2^n)
Fe inv(const Fe& a);   // 1/a, Itoh-Tsujii; 0 for a = 0

// The same on a given path, which must be available(): for tests and the benchmark.
Wide mulWide(const Fe& a, const Fe& b, Path path);
Wide sqrWide(const Fe& a, Path path);
Fe inv(const Fe& a, Path path);

// Big-endian bytes, 30 of them. False when the value has a bit at 233 or above.
bool fromBytes(const uint8_t* bytes, Fe& out);
void toBytes(const Fe& a, uint8_t* bytes);

}  // namespace iop::gf233
