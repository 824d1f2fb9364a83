/*
 * Code the host overwrites after it ran: each function below runs once, then a host call writes
 * over its first instruction, then it runs again. SYS_READ writes the four bytes of console input
 * given ("mov r0, #2"); ZEPC_CreateObject writes the new object's handle (a small number: as an
 * instruction, an AND of r0 with itself shifted, conditional on EQ, never "mov r0, #1"). The
 * program prints "read <before> <after>" and "handle <before> <after>" and exits 0.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"
#include "runtime/vio.h"
#include "sys/zep.h"

extern "C" uint32_t readOver(uint32_t);
extern "C" uint32_t handleOver(uint32_t);

asm(R"(
    .syntax unified
    .section .text.hostWrite, "ax", %progbits
    .arm
    .balign 4
    .global readOver
    .type readOver, %function
readOver:
    mov     r0, #1
    bx      lr
    .size readOver, . - readOver
    .global handleOver
    .type handleOver, %function
handleOver:
    mov     r0, #1
    bx      lr
    .size handleOver, . - handleOver
)");

extern "C" int main(uint32_t)
{
    const uint32_t readBefore = readOver(7);
    uint32_t block[3] = {1, reinterpret_cast<uintptr_t>(&readOver), 4};  // console input, 4 bytes
    __sys_read(reinterpret_cast<uintptr_t>(block));
    printf("read %u %u\n", readBefore, readOver(7));

    const uint32_t handleBefore = handleOver(7);
    ZEPC_CreateObject(reinterpret_cast<zepcHandle*>(&handleOver), 0, 0);
    printf("handle %u %u\n", handleBefore, handleOver(7));
    exit(0);
}
