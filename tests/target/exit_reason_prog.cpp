/*
 * Ends with a semihosting SYS_EXIT whose reason is ADP_Stopped_RunTimeErrorUnknown (0x20023), as a
 * run-time library reports a fatal error: the 32-bit convention passes the reason alone.
 */
#include <stdint.h>

extern "C" int main(uint32_t)
{
    register uint32_t op __asm__("r0") = 0x18;  // SYS_EXIT
    register uint32_t reason __asm__("r1") = 0x20023;
    __asm__ volatile("svc 0xAB" : "+r"(op) : "r"(reason) : "memory");
    for (;;) __asm__ volatile("");
}
