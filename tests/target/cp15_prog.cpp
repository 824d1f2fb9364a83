/*
 * The ARM926EJ-S's system control coprocessor as firmware reads it (ARM DDI 0198, chapter 2). Each
 * line is "<case> <values>":
 *   id 41069265 1d0d20d2 00000000 41069265 41069265 41069265 41069265 41069265
 *                          c0 with opcode_2 0 to 7: the main ID, the cache type (Ctype 0b1110, S,
 *                          4 KB 4-way caches of 8-word lines), the TCM status (none), and the main
 *                          ID again for every reserved opcode_2
 *   control 000500f8       c1 at reset: bits 18, 16 and 6:3 read as one, B set (big-endian)
 *   written 0005f3fe       c1 after writing 0xfffffffe: only M A C B S R I V RR L4 are written
 *                          (A among them: alignment checking is on until the next line)
 *   restored 000500f8      c1 after writing 0x00000080 (B only)
 * cp15Case (set by the test) 1: an MCR of c1 with B clear (little-endian data), which the board
 * does not model: the run stops at that MCR (controlClearB_insn), "exit(0) called" never appears.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
void idRegisters(uint32_t* out);
uint32_t controlRead(void);
uint32_t controlWrite(uint32_t value);
void controlClearB(void);
volatile uint32_t cp15Case = 0;
}

asm(R"(
    .syntax unified
    .section .text.cp15, "ax", %progbits
    .arm
    .balign 4
    .global idRegisters
    .type idRegisters, %function
idRegisters:
    mrc     p15, 0, r1, c0, c0, 0
    mrc     p15, 0, r2, c0, c0, 1
    mrc     p15, 0, r3, c0, c0, 2
    mrc     p15, 0, r12, c0, c0, 3
    stmia   r0!, {r1, r2, r3, r12}
    mrc     p15, 0, r1, c0, c0, 4
    mrc     p15, 0, r2, c0, c0, 5
    mrc     p15, 0, r3, c0, c0, 6
    mrc     p15, 0, r12, c0, c0, 7
    stmia   r0!, {r1, r2, r3, r12}
    bx      lr
    .size idRegisters, . - idRegisters

    .global controlRead
    .type controlRead, %function
controlRead:
    mrc     p15, 0, r0, c1, c0, 0
    bx      lr
    .size controlRead, . - controlRead

    @ The MRC right after the MCR reads what the MCR left.
    .global controlWrite
    .type controlWrite, %function
controlWrite:
    mcr     p15, 0, r0, c1, c0, 0
    mrc     p15, 0, r0, c1, c0, 0
    bx      lr
    .size controlWrite, . - controlWrite

    .global controlClearB, controlClearB_insn
    .type controlClearB, %function
controlClearB:
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #0x80
controlClearB_insn:
    mcr     p15, 0, r0, c1, c0, 0
    bx      lr
    .size controlClearB, . - controlClearB
)");

extern "C" int main(uint32_t)
{
    if (cp15Case == 1) {
        controlClearB();
        exit(0);
    }
    uint32_t id[8];
    idRegisters(id);
    printf("id");
    for (uint32_t v : id) printf(" %08x", unsigned(v));
    printf("\n");
    printf("control %08x\n", unsigned(controlRead()));
    const uint32_t written = controlWrite(0xfffffffe);
    const uint32_t restored = controlWrite(0x00000080);
    printf("written %08x\nrestored %08x\n", unsigned(written), unsigned(restored));
    exit(0);
}
