/*
 * An LDM that aborts on its third word: ldmia r0!, {r1, r2, r3} from the last two words of RAM,
 * the third outside the map. r1-r3 hold 0x5a before it, the two words 0x11111111 and 0x22222222.
 * ARMv5 restores the base (no write-back) and leaves the loaded registers UNPREDICTABLE; the
 * board's report shows r1 and r2 as loaded, r3 and the base as before.
 */
#include <stdint.h>

#include "runtime/exit.h"

extern "C" void abortMultiple(uint32_t* lastTwoWords);

asm(R"(
    .section .text.abortMultiple, "ax", %progbits
    .arm
    .balign 4
    .global abortMultiple, abortMultiple_insn
    .type abortMultiple, %function
abortMultiple:
    ldr     r1, =0x11111111
    ldr     r2, =0x22222222
    stmia   r0, {r1, r2}
    mov     r1, #0x5A
    mov     r2, #0x5A
    mov     r3, #0x5A
abortMultiple_insn:
    ldmia   r0!, {r1, r2, r3}
    bx      lr
    .ltorg
    .size abortMultiple, . - abortMultiple
)");

extern "C" int main(uint32_t)
{
    abortMultiple(reinterpret_cast<uint32_t*>(0x10FFFFF8));
    exit(0);
}
