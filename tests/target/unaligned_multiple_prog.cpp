/*
 * Unaligned multiple-word, swap and end-of-RAM accesses. The buffer holds 11 22 33 ... ff 00 before
 * each case. With --unaligned rotate the console shows what an ARM926 does (LDM and STM ignore
 * address bits 1:0 and do not rotate; their write-back adds 4 a register to the base as given;
 * SWP loads the aligned word rotated and stores to the aligned word; SWPB works on its byte; an
 * access at the end of RAM touches only the aligned word there):
 *   ldmia +1 11223344 55667788 base +9       ldmia r0!, {r1, r2} from +1
 *   ldmib +3 55667788 99aabbcc               ldmib r0, {r1, r2} from +3
 *   ldmda +6 11223344 55667788 base -2       ldmda r0!, {r1, r2} from +6
 *   stmia +1 a1a2a3a4 b1b2b3b4 99aabbcc      stmia r0, {r1, r2} to +1: the buffer's first 12 bytes
 *   thumb ldmia +2 11223344 55667788 base +10
 *   thumb stmia +3 a1a2a3a4 b1b2b3b4
 *   swp +1 44112233 c1c2c3c4 55667788        swp r1, r2, [r0] at +1: loaded, then the first two words
 *   swp +3 22334411 c1c2c3c4
 *   swpb +1 22 11c13344                      swpb of 0xc1 at +1: loaded, then the first word
 *   end ldr 44112233 ldrh 3344 str aabbccdd  at 0x10fffffd, 0x10ffffff and 0x10fffffe, the last
 *                                            word of RAM holding 11223344 (read back aligned)
 *   end ldm 11223344 55667788                ldmia from 0x10fffff9, the last two words of RAM
 *                                            holding 11223344 55667788
 * unalignedCase (set by the test) picks one case to run alone, for --unaligned fault: 1 ldmia,
 * 2 stmia, 3 swp, 4 swpb (aligned by nature: no fault), 5 thumb ldmia, 6 end (its ldr first), 7 end ldm.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
// Each routine takes the address to access in r0 and an array for its results in r1.
typedef void Routine(uint8_t* at, uint32_t* out);
Routine ldmiaAt, ldmibAt, ldmdaAt, stmiaAt, thumbLdmiaAt, thumbStmiaAt, swpAt, swpbAt, endAt, endLdmAt;
alignas(16) uint8_t unalignedBuffer[16];
volatile uint32_t unalignedCase = 0;
}

asm(R"(
    .syntax unified
    .section .text.unalignedMultiple, "ax", %progbits
    .arm
    .balign 4
    .macro ROUTINE name
    .global \name, \name\()_insn
    .type \name, %function
\name:
    .endm
    .macro END name
    .size \name, . - \name
    .endm

    ROUTINE ldmiaAt
    push    {r4, lr}
    mov     r4, r1
ldmiaAt_insn:
    ldmia   r0!, {r1, r2}
    stmia   r4, {r0, r1, r2}
    pop     {r4, pc}
    END ldmiaAt

    ROUTINE ldmibAt
ldmibAt_insn:
    ldmib   r0, {r2, r3}
    stmia   r1, {r0, r2, r3}
    bx      lr
    END ldmibAt

    ROUTINE ldmdaAt
    push    {r4, lr}
    mov     r4, r1
ldmdaAt_insn:
    ldmda   r0!, {r1, r2}
    stmia   r4, {r0, r1, r2}
    pop     {r4, pc}
    END ldmdaAt

    ROUTINE stmiaAt
    ldr     r2, =0xA1A2A3A4
    ldr     r3, =0xB1B2B3B4
stmiaAt_insn:
    stmia   r0, {r2, r3}
    bx      lr
    END stmiaAt

    ROUTINE swpAt
    ldr     r2, =0xC1C2C3C4
swpAt_insn:
    swp     r3, r2, [r0]
    str     r3, [r1]
    bx      lr
    END swpAt

    ROUTINE swpbAt
    mov     r2, #0xC1
swpbAt_insn:
    swpb    r3, r2, [r0]
    str     r3, [r1]
    bx      lr
    END swpbAt

    @ r0 = the last word of RAM, whose contents are put back at the end.
    ROUTINE endAt
    push    {r4-r6, lr}
    ldr     r4, [r0]
    ldr     r2, =0x11223344
    str     r2, [r0]
endAt_insn:
    ldr     r3, [r0, #1]
    str     r3, [r1]
endAt_ldrh:
    ldrh    r3, [r0, #3]
    str     r3, [r1, #4]
    ldr     r3, =0xAABBCCDD
endAt_str:
    str     r3, [r0, #2]
    ldr     r3, [r0]
    str     r3, [r1, #8]
    str     r4, [r0]
    pop     {r4-r6, pc}
    END endAt

    @ r0 = the last two words of RAM, put back at the end.
    ROUTINE endLdmAt
    push    {r4-r6, lr}
    ldmia   r0, {r4, r5}
    ldr     r2, =0x11223344
    ldr     r3, =0x55667788
    stmia   r0, {r2, r3}
    add     r6, r0, #1
endLdmAt_insn:
    ldmia   r6, {r2, r3}
    stmia   r1, {r2, r3}
    stmia   r0, {r4, r5}
    pop     {r4-r6, pc}
    END endLdmAt
    .ltorg

    .thumb
    .balign 2
    .global thumbLdmiaAt, thumbLdmiaAt_insn
    .thumb_func
    .type thumbLdmiaAt, %function
thumbLdmiaAt:
    push    {r4, lr}
    movs    r4, r1
thumbLdmiaAt_insn:
    ldmia   r0!, {r1, r2}
    stmia   r4!, {r0, r1, r2}
    pop     {r4, pc}
    .size thumbLdmiaAt, . - thumbLdmiaAt

    .global thumbStmiaAt, thumbStmiaAt_insn
    .thumb_func
    .type thumbStmiaAt, %function
thumbStmiaAt:
    ldr     r2, =0xA1A2A3A4
    ldr     r3, =0xB1B2B3B4
thumbStmiaAt_insn:
    stmia   r0!, {r2, r3}
    bx      lr
    .size thumbStmiaAt, . - thumbStmiaAt
    .balign 4
    .ltorg
)");

namespace {
uint8_t* const buffer = unalignedBuffer;
uint8_t* const lastWord = reinterpret_cast<uint8_t*>(0x10FFFFFC);

uint8_t* fill(int offset) {
    for (int i = 0; i < 16; ++i) buffer[i] = uint8_t(0x11 * (i + 1));
    return buffer + offset;
}

uint32_t word(int at) {
    return uint32_t(buffer[at]) << 24 | uint32_t(buffer[at + 1]) << 16 | uint32_t(buffer[at + 2]) << 8 | buffer[at + 3];
}

int32_t moved(uint32_t base, int offset) { return int32_t(base - uint32_t(reinterpret_cast<uintptr_t>(buffer + offset))); }

void runAlone(uint32_t which) {
    uint32_t out[3];
    switch (which) {
    case 1: ldmiaAt(fill(1), out); break;
    case 2: stmiaAt(fill(1), out); break;
    case 3: swpAt(fill(1), out); break;
    case 4: swpbAt(fill(1), out); break;
    case 5: thumbLdmiaAt(fill(2), out); break;
    case 6: endAt(lastWord, out); break;
    case 7: endLdmAt(lastWord - 4, out); break;
    }
}
}  // namespace

extern "C" int main(uint32_t)
{
    if (unalignedCase != 0) {
        runAlone(unalignedCase);
        printf("alone %u done\n", unsigned(unalignedCase));
        exit(0);
    }
    uint32_t out[3];
    ldmiaAt(fill(1), out);
    printf("ldmia +1 %08x %08x base %+d\n", out[1], out[2], moved(out[0], 0));
    ldmibAt(fill(3), out);
    printf("ldmib +3 %08x %08x\n", out[1], out[2]);
    ldmdaAt(fill(6), out);
    printf("ldmda +6 %08x %08x base %+d\n", out[1], out[2], moved(out[0], 0));
    stmiaAt(fill(1), out);
    printf("stmia +1 %08x %08x %08x\n", word(0), word(4), word(8));
    thumbLdmiaAt(fill(2), out);
    printf("thumb ldmia +2 %08x %08x base %+d\n", out[1], out[2], moved(out[0], 0));
    thumbStmiaAt(fill(3), out);
    printf("thumb stmia +3 %08x %08x\n", word(0), word(4));
    swpAt(fill(1), out);
    printf("swp +1 %08x %08x %08x\n", out[0], word(0), word(4));
    swpAt(fill(3), out);
    printf("swp +3 %08x %08x\n", out[0], word(0));
    swpbAt(fill(1), out);
    printf("swpb +1 %02x %08x\n", out[0], word(0));
    endAt(lastWord, out);
    printf("end ldr %08x ldrh %04x str %08x\n", out[0], out[1], out[2]);
    endLdmAt(lastWord - 4, out);
    printf("end ldm %08x %08x\n", out[0], out[1]);
    exit(0);
}
