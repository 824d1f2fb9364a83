/*
 * An ARM-state `svc 0xAB`, which is no semihosting call there (ARM state's is svc 0x123456): a
 * guest fault at the SVC's own address, the address the chip's LR_svc - 4 and a debugger give.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" void svcArm(void);

asm(R"(
    .section .text.svcArm, "ax", %progbits
    .arm
    .balign 4
    .global svcArm, svcArm_insn
    .type svcArm, %function
svcArm:
    mov     r0, #0
svcArm_insn:
    svc     0xAB
    bx      lr
    .size svcArm, . - svcArm
)");

extern "C" int main(uint32_t)
{
    printf("before\n");
    svcArm();
    printf("after\n");
    exit(0);
}
