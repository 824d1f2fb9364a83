/*
 * Trap stub of one kernel service: the service's trap word as a literal word, then the
 * interworking return. ARM state, two words, no stack, registers untouched. The trap word
 * of service n is 0xE6000010 + n * 32, an undefined instruction the kernel catches.
 */
#pragma once

    .macro  ZEP_STUB num, name
    .global \name
    .type   \name, %function
    .balign 4
\name:
    .word   0xE6000010 + ((\num) << 5)
    bx      lr
    .size   \name, . - \name
    .endm
