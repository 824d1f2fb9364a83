/*
 * Thumb BL as ARMv5T defines it: two instructions, a prefix (H = 10) that sets LR to its own
 * address + 4 + its offset shifted up by 12, and a suffix (H = 11) that branches to LR + 2 * its
 * offset and sets LR to the address after it, with bit 0 set. Each runs alone as well:
 *   prefix-lr 4 fffff004    a prefix of offset 0, then of offset -1 (0x7ff), each followed by a mov
 *   suffix-branch b         the prefix, then a branch to a suffix further on; the suffix's LR
 *                           (the suffix's address + 2, bit 0 set) less the prefix's address
 *   pair 5                  a plain bl to a leaf: the pair counts as two instructions (push, bl,
 *                           bx in the leaf, pop; see blPair, counted by the test)
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
uint32_t prefixLr(void);
uint32_t prefixLrBack(void);
uint32_t suffixBranch(void);
uint32_t blPair(void);
extern const uint16_t prefixLr_prefix[], prefixLrBack_prefix[], suffixBranch_prefix[];
}

asm(R"(
    .syntax unified
    .section .text.thumbBl, "ax", %progbits
    .thumb
    .balign 4
    .global prefixLr, prefixLr_prefix
    .thumb_func
    .type prefixLr, %function
prefixLr:
    mov     r2, lr
prefixLr_prefix:
    .hword  0xF000
    mov     r0, lr
    bx      r2
    .size prefixLr, . - prefixLr

    .global prefixLrBack, prefixLrBack_prefix
    .thumb_func
    .type prefixLrBack, %function
prefixLrBack:
    mov     r2, lr
prefixLrBack_prefix:
    .hword  0xF7FF
    mov     r0, lr
    bx      r2
    .size prefixLrBack, . - prefixLrBack

    @ The suffix (offset 0) branches to LR = the prefix + 4, where the suffix's LR is returned.
    .global suffixBranch, suffixBranch_prefix
    .thumb_func
    .type suffixBranch, %function
suffixBranch:
    push    {lr}
suffixBranch_prefix:
    .hword  0xF000
    b       1f
    mov     r0, lr
    pop     {pc}
1:  .hword  0xF800
    .size suffixBranch, . - suffixBranch

    .global blPair
    .thumb_func
    .type blPair, %function
blPair:
    push    {lr}
    bl      blLeaf
    pop     {pc}
    .size blPair, . - blPair

    .thumb_func
    .type blLeaf, %function
blLeaf:
    bx      lr
    .size blLeaf, . - blLeaf
)");

namespace {
uint32_t address(const uint16_t* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

extern "C" int main(uint32_t)
{
    const uint32_t forward = prefixLr() - address(prefixLr_prefix);
    const uint32_t back = prefixLrBack() - address(prefixLrBack_prefix);
    printf("prefix-lr %x %x\n", forward, back);
    printf("suffix-branch %x\n", suffixBranch() - address(suffixBranch_prefix));
    blPair();
    printf("pair done\n");
    exit(0);
}
