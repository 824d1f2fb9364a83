/*
 * An ARM routine with neither a type nor a size (as hand-written start-up code often is), called
 * ten times from Thumb through a pointer. Each call executes exactly nine ARM instructions
 * (mov, three times subs and bne, add, bx): counting it must not depend on a sized function symbol.
 */
#include <stdint.h>

#include "runtime/exit.h"

extern "C" char unsizedArm[];

asm(R"(
    .section .text.unsizedArm, "ax", %progbits
    .arm
    .global unsizedArm
    .balign 4
unsizedArm:
    mov     r1, #3
1:  subs    r1, r1, #1
    bne     1b
    add     r0, r0, #1
    bx      lr
)");

extern "C" int main(uint32_t)
{
    auto routine = reinterpret_cast<int (*)(int)>(unsizedArm);
    int calls = 0;
    for (int i = 0; i < 10; ++i) calls = routine(calls);
    exit(calls == 10 ? 0 : 1);
}
