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

Fe reduce(const Wide& c);
Fe mul(const Fe& a, const Fe& b);  // the carry-less multiply chosen for this CPU
Fe sqr(const Fe& a);  // by spreading the bits: with PSHUFB where the CPU has it
Fe sqrn(Fe a, int n);  // a^(2^n)
Fe inv(const Fe& a);   // 1/a; 0 for a = 0

// The two multiplies behind mul() and the two squarings behind sqr(), for tests and the
// benchmark: the PCLMULQDQ multiply runs only where hasClmul() says the CPU has it, the PSHUFB
// (SSSE3) squaring only where hasShuffle() does.
bool hasClmul();
bool hasShuffle();
Wide mulWidePortable(const Fe& a, const Fe& b);
Wide mulWideClmul(const Fe& a, const Fe& b);
Wide sqrWidePortable(const Fe& a);
Wide sqrWideShuffle(const Fe& a);

// Big-endian bytes, 30 of them. False when the value has a bit at 233 or above.
bool fromBytes(const uint8_t* bytes, Fe& out);
void toBytes(const Fe& a, uint8_t* bytes);

}  // namespace iop::gf233
