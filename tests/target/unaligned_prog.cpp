/*
 * Unaligned word and halfword accesses, in ARM and Thumb code. With --unaligned rotate the console
 * shows what an ARM926 does:
 *   ldr +1 44112233 / +2 33441122 / +3 22334411   the aligned word 11223344, rotated
 *   ldrh +1 1122                                    the aligned halfword
 *   str +1 aabbccdd 55667788                        the aligned word written, its neighbour kept
 *   strh +1 eeff3344                                the aligned halfword written
 * With --unaligned fault the first access (ldrAt, ARM state) stops the run; when the board sets
 * storeFirst, the first is the Thumb store of strAt.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
uint32_t ldrAt(const uint8_t* p);
uint32_t ldrhAt(const uint8_t* p);
void strAt(uint8_t* p, uint32_t v);
void strhAt(uint8_t* p, uint32_t v);
}

asm(R"(
    .syntax unified
    .section .text.ldrAt, "ax", %progbits
    .arm
    .balign 4
    .global ldrAt
    .type ldrAt, %function
ldrAt:
    .global ldrAt_insn
ldrAt_insn:
    ldr     r0, [r0]
    bx      lr
    .size ldrAt, . - ldrAt

    .thumb
    .balign 2
    .global ldrhAt
    .thumb_func
    .type ldrhAt, %function
ldrhAt:
    ldrh    r0, [r0]
    bx      lr
    .size ldrhAt, . - ldrhAt

    .global strAt
    .thumb_func
    .type strAt, %function
strAt:
    .global strAt_insn
strAt_insn:
    str     r1, [r0]
    bx      lr
    .size strAt, . - strAt

    .arm
    .balign 4
    .global strhAt
    .type strhAt, %function
strhAt:
    strh    r1, [r0]
    bx      lr
    .size strhAt, . - strhAt
)");

extern "C" {
alignas(4) uint8_t unalignedBuffer[8];
volatile uint32_t storeFirst = 0;
}

namespace {
uint8_t* const buffer = unalignedBuffer;

void fill() {
    for (int i = 0; i < 8; ++i) buffer[i] = uint8_t(0x11 * (i + 1));
}

uint32_t word(int at) {
    return uint32_t(buffer[at]) << 24 | uint32_t(buffer[at + 1]) << 16 | uint32_t(buffer[at + 2]) << 8 | buffer[at + 3];
}
}  // namespace

extern "C" int main(uint32_t)
{
    fill();
    if (storeFirst) strAt(buffer + 1, 0xAABBCCDD);
    printf("ldr +1 %08x +2 %08x +3 %08x\n", ldrAt(buffer + 1), ldrAt(buffer + 2), ldrAt(buffer + 3));
    printf("ldrh +1 %04x\n", ldrhAt(buffer + 1));
    strAt(buffer + 1, 0xAABBCCDD);
    printf("str +1 %08x %08x\n", word(0), word(4));
    fill();
    strhAt(buffer + 1, 0xEEFF);
    printf("strh +1 %08x\n", word(0));
    exit(0);
}
