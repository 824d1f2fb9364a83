/*
 * c1's A bit (alignment checking) as the ARM926EJ-S honours it: set, every unaligned word,
 * halfword, doubleword, multiple-word or swap access is a data abort at that instruction, its
 * registers as they were before it; cleared again, unaligned accesses are made as without it.
 * The buffer holds 11 22 33 ... ff 00. alignmentCase (set by the test) picks the access made with
 * A set, each by a routine <name> whose faulting instruction is <name>_insn, r0 the address:
 *   1 ldrAt        ARM ldr at +1               5 ldrdAt        ARM ldrd at +4 (word-aligned, not
 *   2 thumbLdrhAt  Thumb ldrh at +1                            on a doubleword boundary)
 *   3 ldmAt        ARM ldmia at +2             6 thumbStrAt    Thumb str at +2
 *   4 swpAt        ARM swp at +3               7 thumbPushAt   Thumb push with sp at +2
 *   8 ldrAt        ARM ldr at +1, after an aligned one made before A was set (code translated
 *                  before the checks began)
 * Without a case (0) the program sets A, makes aligned accesses of each kind, clears A and makes
 * an unaligned ldr at +1, which gives what the command line's mode gives:
 *   aligned 11223344 1122 55667788 55667788  ldr, ldrh, the second word of ldmia and of ldrd
 *   cleared 22334455                        (Unicorn's bytes; --unaligned rotate: 44112233)
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
typedef uint32_t Routine(uint8_t* at);
Routine ldrAt, thumbLdrhAt, ldmAt, swpAt, ldrdAt, thumbStrAt, thumbPushAt;
void alignmentChecking(uint32_t on);
alignas(16) uint8_t alignmentBuffer[16];
volatile uint32_t alignmentCase = 0;
}

asm(R"(
    .syntax unified
    .section .text.alignment, "ax", %progbits
    .arm
    .balign 4
    .global alignmentChecking
    .type alignmentChecking, %function
alignmentChecking:
    mrc     p15, 0, r1, c1, c0, 0
    bic     r1, r1, #2
    orr     r1, r1, r0, lsl #1
    mcr     p15, 0, r1, c1, c0, 0
    bx      lr
    .size alignmentChecking, . - alignmentChecking

    .global ldrAt, ldrAt_insn
    .type ldrAt, %function
ldrAt:
ldrAt_insn:
    ldr     r0, [r0]
    bx      lr
    .size ldrAt, . - ldrAt

    .global ldmAt, ldmAt_insn
    .type ldmAt, %function
ldmAt:
    mov     r1, #0
ldmAt_insn:
    ldmia   r0, {r1, r2}
    mov     r0, r2
    bx      lr
    .size ldmAt, . - ldmAt

    .global swpAt, swpAt_insn
    .type swpAt, %function
swpAt:
    mov     r1, #0
swpAt_insn:
    swp     r2, r1, [r0]
    mov     r0, r2
    bx      lr
    .size swpAt, . - swpAt

    .global ldrdAt, ldrdAt_insn
    .type ldrdAt, %function
ldrdAt:
    push    {r4, r5}
ldrdAt_insn:
    ldrd    r4, r5, [r0]
    mov     r0, r5
    pop     {r4, r5}
    bx      lr
    .size ldrdAt, . - ldrdAt

    .thumb
    .global thumbLdrhAt, thumbLdrhAt_insn
    .thumb_func
    .type thumbLdrhAt, %function
thumbLdrhAt:
thumbLdrhAt_insn:
    ldrh    r0, [r0]
    bx      lr
    .size thumbLdrhAt, . - thumbLdrhAt

    .global thumbStrAt, thumbStrAt_insn
    .thumb_func
    .type thumbStrAt, %function
thumbStrAt:
    movs    r1, #0
thumbStrAt_insn:
    str     r1, [r0]
    bx      lr
    .size thumbStrAt, . - thumbStrAt

    @ sp moved to the unaligned address for one push; r2 keeps it.
    .global thumbPushAt, thumbPushAt_insn
    .thumb_func
    .type thumbPushAt, %function
thumbPushAt:
    mov     r2, sp
    adds    r0, r0, #4
    mov     sp, r0
thumbPushAt_insn:
    push    {r1}
    mov     sp, r2
    bx      lr
    .size thumbPushAt, . - thumbPushAt
)");

static void fill()
{
    for (unsigned i = 0; i < sizeof alignmentBuffer; ++i) alignmentBuffer[i] = uint8_t(0x11 * (i + 1));
}

static Routine* const kCases[] = {ldrAt, thumbLdrhAt, ldmAt, swpAt, ldrdAt, thumbStrAt, thumbPushAt};
static const unsigned kOffsets[] = {1, 1, 2, 3, 4, 2, 2};

extern "C" int main(uint32_t)
{
    fill();
    const uint32_t which = alignmentCase;
    if (which == 8) {
        ldrAt(alignmentBuffer);
        alignmentChecking(1);
        ldrAt(alignmentBuffer + 1);
        printf("case 8 ran\n");
        exit(0);
    }
    if (which >= 1 && which <= 7) {
        alignmentChecking(1);
        kCases[which - 1](alignmentBuffer + kOffsets[which - 1]);
        alignmentChecking(0);
        printf("case %u ran\n", unsigned(which));
        exit(0);
    }
    alignmentChecking(1);
    const uint32_t word = ldrAt(alignmentBuffer);
    const uint32_t half = thumbLdrhAt(alignmentBuffer);
    const uint32_t second = ldmAt(alignmentBuffer);
    const uint32_t dword = ldrdAt(alignmentBuffer);
    alignmentChecking(0);
    printf("aligned %08x %04x %08x %08x\n", unsigned(word), unsigned(half), unsigned(second), unsigned(dword));
    printf("cleared %08x\n", unsigned(ldrAt(alignmentBuffer + 1)));
    exit(0);
}
