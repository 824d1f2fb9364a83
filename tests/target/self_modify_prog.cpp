/*
 * Guest code that rewrites itself. selfModify stores, each time round, a new instruction into the
 * block it branches to next (alternately "add r4, r4, #1" and "add r4, r4, #2"), so every
 * iteration runs freshly written code: 100000 rounds add 150000. selfModifyInBlock does the same
 * to the instruction right after the store, inside the block that is running. The program prints
 * "sum <first> <second>" and exits 0. The board must run it to its end: never crash.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" uint32_t selfModify(uint32_t rounds);
extern "C" uint32_t selfModifyInBlock(uint32_t rounds);

asm(R"(
    .syntax unified
    .section .text.selfModify, "ax", %progbits
    .arm
    .balign 4
    .global selfModify
    .type selfModify, %function
selfModify:
    push    {r4, r5, r6, lr}
    mov     r4, #0
    adr     r5, patched
    ldr     r6, =0xE2844001         @ add r4, r4, #1
1:  str     r6, [r5]                @ the next block's first instruction
    eor     r6, r6, #3              @ #1 <-> #2
    b       patched
patched:
    add     r4, r4, #1
    subs    r0, r0, #1
    bne     1b
    mov     r0, r4
    pop     {r4, r5, r6, pc}
    .ltorg
    .size selfModify, . - selfModify

    .section .text.selfModifyInBlock, "ax", %progbits
    .balign 4
    .global selfModifyInBlock
    .type selfModifyInBlock, %function
selfModifyInBlock:
    push    {r4, r5, r6, lr}
    mov     r4, #0
    adr     r5, 2f
    ldr     r6, =0xE2844001
1:  str     r6, [r5]
    eor     r6, r6, #3
2:  add     r4, r4, #1
    subs    r0, r0, #1
    bne     1b
    mov     r0, r4
    pop     {r4, r5, r6, pc}
    .ltorg
    .size selfModifyInBlock, . - selfModifyInBlock
)");

extern "C" int main(uint32_t)
{
    const uint32_t first = selfModify(100000);
    printf("sum %u %u\n", first, selfModifyInBlock(100000));
    exit(0);
}
