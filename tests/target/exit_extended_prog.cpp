/*
 * Ends with a semihosting SYS_EXIT_EXTENDED: reason ADP_Stopped_ApplicationExit (0x20026) and
 * subcode 3, the application's exit status.
 */
#include <stdint.h>

extern "C" int main(uint32_t)
{
    static const uint32_t block[2] = {0x20026, 3};
    register uint32_t op __asm__("r0") = 0x20;  // SYS_EXIT_EXTENDED
    register const uint32_t* param __asm__("r1") = block;
    __asm__ volatile("svc 0xAB" : "+r"(op) : "r"(param) : "memory");
    for (;;) __asm__ volatile("");
}
