/*
 * Semihosting stubs, Thumb state, no stack: the return address waits in r12 across the trap,
 * r1 carries the stub's argument and r0 the operation number in, the host's result out.
 */
#include "runtime/vio.h"

    .syntax unified
    .section .text.vio, "ax", %progbits
    .thumb

    .macro  HOST_CALL_STUB num, name
    .global \name
    .type   \name, %function
    .thumb_func
\name:
    mov     r12, lr
    movs    r1, r0
    movs    r0, #\num
    svc     0xAB
    bx      r12
    .size   \name, . - \name
    .endm

#define HOST_CALL(num, name, operation) HOST_CALL_STUB num, name ;
IOP_HOST_CALLS(HOST_CALL)
