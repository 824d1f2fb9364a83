/*
 * Thumb encodings ARMv5T leaves UNDEFINED: each is an undefined instruction at that halfword, the
 * registers as the instructions before it left them. undefinedCase (set by the test) picks one,
 * run by a routine <name> whose undefined halfword is <name>_insn:
 *   1 blxOddSuffix      a BL prefix, then a BLX suffix with bit 0 set (0xe801): LR as the prefix
 *                       left it (the prefix's address + 4)
 *   2 hint              0xbf00 (NOP from ARMv6T2 on) after two movs, more after it
 *   3 itBlock           0xbf08 (IT from ARMv6T2 on)
 *   4 compareBranch     0xb100 (CBZ from ARMv6T2 on)
 *   5 oddSuffixAlone    a BLX suffix with bit 0 set (0xe803) reached by a branch
 *   6 udf               0xde00, undefined in Unicorn too, in the same place as hint's 0xbf00
 * Without a case the program calls through an ARM veneer whose first halfword (0xeaff of a
 * backward B) reads like an odd suffix, which runs as the ARM B it is: "veneer 7".
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
typedef void Routine(void);
Routine blxOddSuffix, hint, itBlock, compareBranch, oddSuffixAlone, udf;
uint32_t veneerCall(void);
volatile uint32_t undefinedCase = 0;
}

asm(R"(
    .syntax unified
    .section .text.thumbUndefined, "ax", %progbits
    .thumb
    .balign 4
    .global blxOddSuffix, blxOddSuffix_prefix, blxOddSuffix_insn
    .thumb_func
    .type blxOddSuffix, %function
blxOddSuffix:
    movs    r0, #1
blxOddSuffix_prefix:
    .hword  0xf000
blxOddSuffix_insn:
    .hword  0xe801
    bx      lr
    .size blxOddSuffix, . - blxOddSuffix

    .global hint, hint_insn
    .thumb_func
    .type hint, %function
hint:
    movs    r0, #2
    movs    r1, #3
hint_insn:
    .hword  0xbf00
    movs    r2, #4
    movs    r3, #5
    bx      lr
    .size hint, . - hint

    .global udf, udf_insn
    .thumb_func
    .type udf, %function
udf:
    movs    r0, #2
    movs    r1, #3
udf_insn:
    .hword  0xde00
    movs    r2, #4
    movs    r3, #5
    bx      lr
    .size udf, . - udf

    .global itBlock, itBlock_insn
    .thumb_func
    .type itBlock, %function
itBlock:
    movs    r0, #3
itBlock_insn:
    .hword  0xbf08
    movs    r0, #4
    bx      lr
    .size itBlock, . - itBlock

    .global compareBranch, compareBranch_insn
    .thumb_func
    .type compareBranch, %function
compareBranch:
    movs    r0, #0
compareBranch_insn:
    .hword  0xb100
    movs    r0, #5
    bx      lr
    .size compareBranch, . - compareBranch

    .global oddSuffixAlone, oddSuffixAlone_insn
    .thumb_func
    .type oddSuffixAlone, %function
oddSuffixAlone:
    movs    r0, #6
    b       1f
    bx      lr
1:
oddSuffixAlone_insn:
    .hword  0xe803
    bx      lr
    .size oddSuffixAlone, . - oddSuffixAlone

    @ An ARM routine reached through a veneer: "bx pc" and a backward ARM B (0xeaffxxxx).
    .arm
    .balign 4
    .type veneerTarget, %function
veneerTarget:
    mov     r0, #7
    bx      lr
    .size veneerTarget, . - veneerTarget

    .thumb
    .balign 4
    .global veneerCall
    .thumb_func
    .type veneerCall, %function
veneerCall:
    bx      pc
    nop
    .arm
    b       veneerTarget
    .size veneerCall, . - veneerCall
)");

static Routine* const kCases[] = {blxOddSuffix, hint, itBlock, compareBranch, oddSuffixAlone, udf};

extern "C" int main(uint32_t)
{
    const uint32_t which = undefinedCase;
    if (which >= 1 && which <= 6) {
        kCases[which - 1]();
        printf("case %u ran\n", unsigned(which));
        exit(0);
    }
    printf("veneer %u\n", unsigned(veneerCall()));
    exit(0);
}
