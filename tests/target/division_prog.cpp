/*
 * Self-check of the integer-division helpers. Console output when all pass:
 *   "division: 0 failures\n"
 *   "exit(0) called\n"
 * Each failing case first prints a line "<helper> <n> / <d>: got q r, wanted q r\n" (in hex), and
 * the count and exit status are the number of failures.
 */
#include <stdint.h>
#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
uint32_t __aeabi_uidiv(uint32_t n, uint32_t d);
uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d);
int32_t __aeabi_idiv(int32_t n, int32_t d);
uint64_t __aeabi_idivmod(int32_t n, int32_t d);
}

namespace {

struct Case {
    uint32_t n, d, q, r;
};

// Division by zero is defined by the helpers as quotient 0, remainder 0.
constexpr Case kUnsigned[] = {
    {0, 1, 0, 0},
    {0, 0xFFFFFFFF, 0, 0},
    {1, 1, 1, 0},
    {7, 0, 0, 0},
    {100, 10, 10, 0},
    {2147483648u, 10, 214748364, 8},
    {12345, 16, 771, 9},
    {0x80000000, 0x40000000, 2, 0},
    {0xFFFFFFFF, 1, 0xFFFFFFFF, 0},
    {0xFFFFFFFF, 2, 0x7FFFFFFF, 1},
    {0xFFFFFFFF, 0x10000, 0xFFFF, 0xFFFF},
    {0xFFFFFFFF, 0xFFFFFFFF, 1, 0},
    {0xFFFFFFFE, 0xFFFFFFFF, 0, 0xFFFFFFFE},
    {0xFFFFFFFF, 0x80000001, 1, 0x7FFFFFFE},
    {0x80000000, 0x80000001, 0, 0x80000000},
    {3, 7, 0, 3},
    {1000000007, 97, 10309278, 41},
};

// The quotient rounds towards zero and the remainder takes the dividend's sign.
constexpr Case kSigned[] = {
    {0, 5, 0, 0},
    {7, 0, 0, 0},
    {7, 2, 3, 1},
    {static_cast<uint32_t>(-7), 2, static_cast<uint32_t>(-3), static_cast<uint32_t>(-1)},
    {7, static_cast<uint32_t>(-2), static_cast<uint32_t>(-3), 1},
    {static_cast<uint32_t>(-7), static_cast<uint32_t>(-2), 3, static_cast<uint32_t>(-1)},
    {static_cast<uint32_t>(-1), 1, static_cast<uint32_t>(-1), 0},
    {0x7FFFFFFF, 0x7FFFFFFF, 1, 0},
    {0x7FFFFFFF, 0x80000000, 0, 0x7FFFFFFF},
    {0x80000000, 0x80000000, 1, 0},
    {0x80000000, 1, 0x80000000, 0},
    {0x80000000, 0xFFFFFFFF, 0x80000000, 0},  // INT32_MIN / -1 wraps to INT32_MIN
    {0x80000000, 2, 0xC0000000, 0},
    {0x80000000, 10, static_cast<uint32_t>(-214748364), static_cast<uint32_t>(-8)},
    {static_cast<uint32_t>(-100), 7, static_cast<uint32_t>(-14), static_cast<uint32_t>(-2)},
};

// Called through volatile pointers so the compiler cannot fold the divisions.
uint32_t (*volatile uidiv)(uint32_t, uint32_t) = __aeabi_uidiv;
uint64_t (*volatile uidivmod)(uint32_t, uint32_t) = __aeabi_uidivmod;
int32_t (*volatile idiv)(int32_t, int32_t) = __aeabi_idiv;
uint64_t (*volatile idivmod)(int32_t, int32_t) = __aeabi_idivmod;

int check(const char *helper, const Case &c, uint32_t q, uint32_t r)
{
    if (q == c.q && r == c.r) return 0;
    printf("%s %x / %x: got %x %x, wanted %x %x\n", helper, c.n, c.d, q, r, c.q, c.r);
    return 1;
}

}  // namespace

extern "C" int main(uint32_t)
{
    int failures = 0;
    for (const Case &c : kUnsigned) {
        uint64_t qr = uidivmod(c.n, c.d);
        failures += check("uidivmod", c, static_cast<uint32_t>(qr >> 32), static_cast<uint32_t>(qr));
        failures += check("uidiv", c, uidiv(c.n, c.d), c.r);
    }
    for (const Case &c : kSigned) {
        int32_t n = static_cast<int32_t>(c.n), d = static_cast<int32_t>(c.d);
        uint64_t qr = idivmod(n, d);
        failures += check("idivmod", c, static_cast<uint32_t>(qr >> 32), static_cast<uint32_t>(qr));
        failures += check("idiv", c, static_cast<uint32_t>(idiv(n, d)), c.r);
    }
    printf("division: %d failures\n", failures);
    exit(failures);
}
