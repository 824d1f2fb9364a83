/*
 * Faults at an exact instruction. Each case is a routine of its own (a block starts at its first
 * instruction) that faults at the label <case>_at: ARM or Thumb, a load or a store, the device page
 * or an unmapped address, as the first instruction of the block or in its middle. Middle cases set
 * r2 = 7 and r3 = 8 first; the instruction after the fault sets r2 = 99 and must never run. ARM
 * cases use post-indexed addressing, whose base write-back must not show either; a load-multiple
 * that faults on its second word must not show its first. The board is told
 * the case through `faultCase` (written before the run); r0 is the address, r1 the value to store.
 */
#include <stdint.h>

#include "runtime/exit.h"

extern "C" {
volatile uint32_t faultCase = 0xFFFFFFFF;
typedef void Routine(uint32_t address, uint32_t value);
Routine armLoadDeviceFirst, armLoadDeviceMiddle, armLoadUnmappedFirst, armLoadUnmappedMiddle;
Routine armStoreDeviceFirst, armStoreDeviceMiddle, armStoreUnmappedFirst, armStoreUnmappedMiddle;
Routine thumbLoadDeviceFirst, thumbLoadDeviceMiddle, thumbLoadUnmappedFirst, thumbLoadUnmappedMiddle;
Routine thumbStoreDeviceFirst, thumbStoreDeviceMiddle, thumbStoreUnmappedFirst, thumbStoreUnmappedMiddle;
Routine armLoadMultipleMiddle;
}

asm(R"(
    .syntax unified
    .macro CASE name, set, middle, insn
    .section .text.\name, "ax", %progbits
    .\set
    .balign 4
    .global \name
    .ifc \set,thumb
    .thumb_func
    .endif
    .type \name, %function
\name:
    .if \middle
    movs    r2, #7
    movs    r3, #8
    .endif
    .global \name\()_at
\name\()_at:
    \insn
    movs    r2, #99
    bx      lr
    .size \name, . - \name
    .endm

    CASE armLoadDeviceFirst,       arm,   0, "ldr r1, [r0], #4"
    CASE armLoadDeviceMiddle,      arm,   1, "ldr r1, [r0], #4"
    CASE armLoadUnmappedFirst,     arm,   0, "ldr r1, [r0], #4"
    CASE armLoadUnmappedMiddle,    arm,   1, "ldr r1, [r0], #4"
    CASE armStoreDeviceFirst,      arm,   0, "strb r1, [r0], #1"
    CASE armStoreDeviceMiddle,     arm,   1, "strb r1, [r0], #1"
    CASE armStoreUnmappedFirst,    arm,   0, "str r1, [r0], #4"
    CASE armStoreUnmappedMiddle,   arm,   1, "str r1, [r0], #4"
    CASE thumbLoadDeviceFirst,     thumb, 0, "ldr r1, [r0, #0]"
    CASE thumbLoadDeviceMiddle,    thumb, 1, "ldr r1, [r0, #0]"
    CASE thumbLoadUnmappedFirst,   thumb, 0, "ldr r1, [r0, #0]"
    CASE thumbLoadUnmappedMiddle,  thumb, 1, "ldr r1, [r0, #0]"
    CASE thumbStoreDeviceFirst,    thumb, 0, "strb r1, [r0, #0]"
    CASE thumbStoreDeviceMiddle,   thumb, 1, "strb r1, [r0, #0]"
    CASE thumbStoreUnmappedFirst,  thumb, 0, "str r1, [r0, #0]"
    CASE thumbStoreUnmappedMiddle, thumb, 1, "str r1, [r0, #0]"
    CASE armLoadMultipleMiddle,    arm,   1, "ldmia r0!, {r1, r4}"
)");

namespace {
// A load from a hole in the device page, a byte store to an LED register: both bus faults.
constexpr uint32_t kDeviceHole = 0x0D800004, kLedRegister = 0x0D8000E0, kUnmapped = 0x20000000;

struct Case {
    Routine* routine;
    uint32_t address;
};

const Case cases[] = {
    {armLoadDeviceFirst, kDeviceHole},      {armLoadDeviceMiddle, kDeviceHole},
    {armLoadUnmappedFirst, kUnmapped},      {armLoadUnmappedMiddle, kUnmapped},
    {armStoreDeviceFirst, kLedRegister},    {armStoreDeviceMiddle, kLedRegister},
    {armStoreUnmappedFirst, kUnmapped},     {armStoreUnmappedMiddle, kUnmapped},
    {thumbLoadDeviceFirst, kDeviceHole},    {thumbLoadDeviceMiddle, kDeviceHole},
    {thumbLoadUnmappedFirst, kUnmapped},    {thumbLoadUnmappedMiddle, kUnmapped},
    {thumbStoreDeviceFirst, kLedRegister},  {thumbStoreDeviceMiddle, kLedRegister},
    {thumbStoreUnmappedFirst, kUnmapped},   {thumbStoreUnmappedMiddle, kUnmapped},
    // The timer, then the hole after it: r1 is loaded before the fault.
    {armLoadMultipleMiddle, 0x0D800010},
};
}  // namespace

extern "C" int main(uint32_t)
{
    if (faultCase < sizeof cases / sizeof cases[0]) {
        // A timer read first: device accesses that succeed go on as before.
        (void)*reinterpret_cast<volatile uint32_t *>(0x0D800010);
        cases[faultCase].routine(cases[faultCase].address, 0x5A);
    }
    exit(0);
}
