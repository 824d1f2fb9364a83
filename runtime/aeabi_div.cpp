/*
 * Integer division as the ARM run-time ABI names it, for the compiler's calls (the processor has
 * no divide instruction). The divmod forms return the quotient in r0 and the remainder in r1:
 * as a 64-bit result on this big-endian target, r0 is the high word.
 * Division by zero returns a quotient and remainder of 0; nothing traps.
 */
#include <stdint.h>

static uint32_t udivmod(uint32_t n, uint32_t d, uint32_t *rem)
{
    if (d == 0) {
        *rem = 0;
        return 0;
    }
    uint32_t q = 0, r = 0;
    for (int i = 31; i >= 0; --i) {
        // r < d before the shift, so a bit shifted out means the shifted r is at least d.
        uint32_t carry = r >> 31;
        r = (r << 1) | ((n >> i) & 1);
        if (carry || r >= d) {
            r -= d;
            q |= 1u << i;
        }
    }
    *rem = r;
    return q;
}

static uint64_t pair(uint32_t quotient, uint32_t remainder)
{
    return (static_cast<uint64_t>(quotient) << 32) | remainder;
}

// Magnitudes in unsigned arithmetic, so INT32_MIN / -1 gives INT32_MIN without overflow.
static uint32_t sdivmod(int32_t n, int32_t d, uint32_t *rem)
{
    uint32_t un = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    uint32_t ud = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
    uint32_t q = udivmod(un, ud, rem);
    if (n < 0) *rem = 0u - *rem;
    return (n < 0) != (d < 0) ? 0u - q : q;
}

extern "C" {
uint32_t __aeabi_uidiv(uint32_t n, uint32_t d)
{
    uint32_t r;
    return udivmod(n, d, &r);
}

uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d)
{
    uint32_t r;
    uint32_t q = udivmod(n, d, &r);
    return pair(q, r);
}

int32_t __aeabi_idiv(int32_t n, int32_t d)
{
    uint32_t r;
    return static_cast<int32_t>(sdivmod(n, d, &r));
}

uint64_t __aeabi_idivmod(int32_t n, int32_t d)
{
    uint32_t r;
    uint32_t q = sdivmod(n, d, &r);
    return pair(q, r);
}
}  // extern "C"
