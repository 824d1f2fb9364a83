/*
 * Reads the CPSR with `mrs` in ARM state and prints it: first at the entry state the kernel leaves
 * (SVC mode, IRQ and FIQ masked), then under a condition that holds and one that fails.
 */
#include <stdint.h>
#include "runtime/printf.h"

#include "runtime/exit.h"

extern "C" uint32_t readCpsr(void);
extern "C" uint32_t readCpsrIfZero(uint32_t x);  // the CPSR when x is 0, else 1

asm(R"(
    .section .text.readCpsr, "ax", %progbits
    .arm
    .global readCpsr
    .type readCpsr, %function
    .balign 4
readCpsr:
    mrs     r0, cpsr
    bx      lr
    .size readCpsr, . - readCpsr

    .global readCpsrIfZero
    .type readCpsrIfZero, %function
readCpsrIfZero:
    cmp     r0, #0
    mov     r0, #1
    mrseq   r0, cpsr
    mrsne   r1, cpsr
    bx      lr
    .size readCpsrIfZero, . - readCpsrIfZero
)");

extern "C" int main(uint32_t)
{
    printf("cpsr %08x\n", readCpsr());
    printf("eq %08x\n", readCpsrIfZero(0));
    printf("ne %08x\n", readCpsrIfZero(5));
    exit(0);
}
