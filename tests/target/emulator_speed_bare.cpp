/*
 * Software-only work for measuring an emulator's raw speed: CBC encryption of a buffer with the
 * software AES and formatting into a string, no kernel traps. It brings its own start-up and ends
 * with a semihosting SYS_EXIT, so the board and a plain user-mode emulator with semihosting (such
 * as qemu-armeb) run exactly the same instructions. Console: "emulator speed: checksum XXXXXXXX\n".
 * EMULATOR_SPEED_ROUNDS sets how much work (24 rounds: about 52 M instructions).
 */
#include <stdint.h>

#include "aes/aes.h"
#include "runtime/printf.h"

extern "C" int main(void);

extern "C" {
alignas(8) uint8_t bareStack[16384];
}
alignas(4) static uint8_t buffer[4096];
static char text[128];

#ifndef EMULATOR_SPEED_ROUNDS
#define EMULATOR_SPEED_ROUNDS 24
#endif

asm(R"(
    .section .text.start, "ax", %progbits
    .arm
    .global _start
    .type _start, %function
_start:
    ldr     r0, =bareStack
    add     sp, r0, #16384
    ldr     r12, =main
    blx     r12
    mov     r1, #0x20000          @ ADP_Stopped_ApplicationExit (0x20026)
    add     r1, r1, #0x26
    mov     r0, #0x18             @ SYS_EXIT
    svc     0x123456
1:  b       1b
    .ltorg
)");

extern "C" int main(void)
{
    static const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    uint8_t iv[16] = {};
    for (uint32_t i = 0; i < sizeof buffer; ++i) buffer[i] = uint8_t(i * 7);
    uint32_t checksum = 0;
    for (int round = 0; round < EMULATOR_SPEED_ROUNDS; ++round) {
        aes_SwEncrypt(key, iv, buffer, sizeof buffer, buffer);
        for (int i = 0; i < 200; ++i) {
            const int n = snprintf(text, sizeof text, "%d %08x %s %c %-6d|", round * 1000 + i,
                                   uint32_t(buffer[i]) << 24 | buffer[i + 1], "pass", 'a' + i % 26, -i);
            checksum = checksum * 31 + uint32_t(n) + uint8_t(text[n / 2]);
        }
        checksum ^= uint32_t(buffer[round]) << 8;
    }
    printf("emulator speed: checksum %08x\n", checksum);
    return 0;
}
