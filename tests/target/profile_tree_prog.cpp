/*
 * A call tree whose every count is known, for the guest profile. Assembly throughout, so that each
 * function's instructions are fixed; the counts per call are in the comments:
 *   main (ARM, 16)       fact(3), first, second, thumbFn through a table, tailer, splitCaller, jumper, exit(0)
 *   fact (ARM)           recursion: 6 a call with n > 1, 2 at n = 1 (cmp, bxle taken)
 *   first (ARM, 3)       calls leaf; second (ARM, 4) calls leaf too: leaf (ARM, 2) from two callers
 *   thumbFn (Thumb, 2)   called by blx through a table of function pointers
 *   tailer (ARM, 2)      tail call: a plain branch to tailee (ARM, 2), which returns to main
 *   splitCaller (Thumb, 6)  a bl whose halves lie in two pages, to thumbLeaf (Thumb, 2)
 *   branchCaller (Thumb, 5) a bl's first half, a branch, then its second half: to thumbLeaf again
 *   jumper (ARM, 3)      calls deep (ARM, 3), which returns straight to main (longjmp-like)
 */
#include "runtime/exit.h"

asm(R"(
    .syntax unified
    .section .text.profileTree, "ax", %progbits
    .arm
    .global main
    .type main, %function
main:
    push    {r4, lr}
    mov     r0, #3
    bl      fact
    bl      first
    bl      second
    ldr     r3, =profileTable
    ldr     r3, [r3]
    blx     r3
    bl      tailer
    ldr     r3, =splitCaller
    blx     r3
    ldr     r3, =branchCaller
    blx     r3
    bl      jumper
    mov     r0, #0
    bl      exit
    .size main, . - main
    .ltorg

    .type fact, %function
fact:
    cmp     r0, #1
    bxle    lr
    push    {lr}
    sub     r0, r0, #1
    bl      fact
    pop     {pc}
    .size fact, . - fact

    .type first, %function
first:
    push    {lr}
    bl      leaf
    pop     {pc}
    .size first, . - first

    .type second, %function
second:
    push    {lr}
    mov     r0, #1
    bl      leaf
    pop     {pc}
    .size second, . - second

    .type leaf, %function
leaf:
    add     r0, r0, #1
    bx      lr
    .size leaf, . - leaf

    .type tailer, %function
tailer:
    mov     r0, #2
    b       tailee
    .size tailer, . - tailer

    .type tailee, %function
tailee:
    add     r0, r0, #3
    bx      lr
    .size tailee, . - tailee

    @ deep returns to jumper's caller with jumper's saved lr and the stack as it was before it.
    .type jumper, %function
jumper:
    push    {r4, lr}
    mov     r4, sp
    bl      deep
    pop     {r4, pc}
    .size jumper, . - jumper

    .type deep, %function
deep:
    ldr     lr, [r4, #4]
    add     sp, r4, #8
    bx      lr
    .size deep, . - deep

    .thumb
    .thumb_func
    .type thumbFn, %function
thumbFn:
    movs    r0, #5
    bx      lr
    .size thumbFn, . - thumbFn

    .thumb_func
    .type thumbLeaf, %function
thumbLeaf:
    movs    r0, #7
    bx      lr
    .size thumbLeaf, . - thumbLeaf

    @ The halves of a bl to thumbLeaf with a branch between them (the nop is skipped).
    .thumb_func
    .global branchCaller
    .type branchCaller, %function
branchCaller:
    push    {lr}
1:  .hword  0xF000 | (((thumbLeaf - (1b + 4)) >> 12) & 0x7FF)
    b       2f
    nop
2:  .hword  0xF800 | (((thumbLeaf - (1b + 4)) >> 1) & 0x7FF)
    pop     {pc}
    .size branchCaller, . - branchCaller

    .section .rodata.profileTable, "a", %progbits
    .balign 4
profileTable:
    .word   thumbFn

    @ The bl's first half is the last halfword of a page (4 KiB, so of a 1 KiB page too).
    .section .text.profileSplit, "ax", %progbits
    .p2align 12
    .space  4088
    .thumb
    .thumb_func
    .global splitCaller
    .type splitCaller, %function
splitCaller:
    push    {lr}
    nop
    nop
    bl      thumbLeaf
    pop     {pc}
    .size splitCaller, . - splitCaller
)");
