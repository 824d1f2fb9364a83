/*
 * An undefined instruction that is no trap word (ARM's permanently undefined 0xE7F000F0): the
 * board must end the run with a guest fault in undefinedHere, and "exit(0) called" never appears.
 */
#include <stdint.h>

#include "runtime/exit.h"

extern "C" void undefinedHere(void);

asm(R"(
    .section .text.undefinedHere, "ax", %progbits
    .arm
    .global undefinedHere
    .type undefinedHere, %function
    .balign 4
undefinedHere:
    .word 0xE7F000F0
    bx lr
    .size undefinedHere, . - undefinedHere
)");

extern "C" int main(uint32_t)
{
    undefinedHere();
    exit(0);
}
