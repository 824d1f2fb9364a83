/*
 * The status registers as ARMv5TE has them, read by MRS wherever the MRS comes from, and written by
 * MSR. Each line is "<case> <value>"; the ARMv5 values are in the comments (the kernel enters in
 * SVC mode with IRQ and FIQ masked, 0xD3; `cmp r0, r0` sets Z and C, 0x60000000):
 *   return 000000d3      SPSR 0x001001d3 (bits 20 and 8 reserved), then movs pc, lr: SVC mode
 *                        again, data still big-endian (the first SPSR the program writes)
 *   text 600000d3        mrs in .text
 *   copied 600000d3      the same routine copied into .bss and called there
 *   edge 600000d3        copied so that the mrs is the last word of a page, the bx the next page's first
 *   edge-late 600000d3   the same, but the next page's bx run (and so translated) before the mrs is written
 *   patched 0 600000d3   a routine run once, then an mrs stored over one of its words and run again
 *   generated 600000d3   an mrs built from its fields at run time, then run
 *   spsr f80000d3        msr spsr_fsxc of 0xf8ff03d3 (bits 26-8 are reserved on ARMv5: read as zero)
 *   spsr-imm f80000d3    msr spsr_s #0x100000 and msr spsr_x #0x100 after it change nothing
 *   spsr-copied f80000d3 the msr and the mrs of "spsr" copied into .bss and run there
 *   cpsr-a 600000d3      msr cpsr_x of a CPSR with bit 8 set, then mrs
 * On the chip code written at run time needs its caches cleaned first; the board has none.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
uint32_t psrText(void);
uint32_t psrPatchable(void);
uint32_t psrSpsr(uint32_t value);
uint32_t psrSpsrImmediate(void);
uint32_t psrCpsrA(void);
uint32_t psrReturn(uint32_t spsr);
extern const uint32_t psrText_start[], psrText_end[];
extern uint32_t psrPatchable_word[];
extern const uint32_t psrSpsr_start[], psrSpsr_end[];
alignas(1024) uint32_t psrCode[1024];
}

asm(R"(
    .syntax unified
    .section .text.psrText, "ax", %progbits
    .arm
    .balign 4
    .global psrText, psrText_start, psrText_end
    .type psrText, %function
psrText:
psrText_start:
    cmp     r0, r0
    mrs     r0, cpsr
    bx      lr
psrText_end:
    .size psrText, . - psrText

    .section .text.psrPatchable, "ax", %progbits
    .balign 4
    .global psrPatchable, psrPatchable_word
    .type psrPatchable, %function
psrPatchable:
    cmp     r0, r0
psrPatchable_word:
    mov     r0, #0
    bx      lr
    .size psrPatchable, . - psrPatchable

    .section .text.psrSpsr, "ax", %progbits
    .balign 4
    .global psrSpsr, psrSpsr_start, psrSpsr_end
    .type psrSpsr, %function
psrSpsr:
psrSpsr_start:
    msr     spsr_fsxc, r0
    mrs     r0, spsr
    bx      lr
psrSpsr_end:
    .size psrSpsr, . - psrSpsr

    .global psrSpsrImmediate
    .type psrSpsrImmediate, %function
psrSpsrImmediate:
    msr     spsr_s, #0x00100000
    msr     spsr_x, #0x00000100
    mrs     r0, spsr
    bx      lr
    .size psrSpsrImmediate, . - psrSpsrImmediate

    .global psrCpsrA
    .type psrCpsrA, %function
psrCpsrA:
    cmp     r0, r0
    mrs     r1, cpsr
    orr     r1, r1, #0x100
    msr     cpsr_x, r1
    mrs     r0, cpsr
    bx      lr
    .size psrCpsrA, . - psrCpsrA

    .global psrReturn
    .type psrReturn, %function
psrReturn:
    mov     r2, lr
    msr     spsr_fsxc, r0
    adr     lr, 1f
    movs    pc, lr
1:  mrs     r0, cpsr
    bx      r2
    .size psrReturn, . - psrReturn
)");

namespace {
typedef uint32_t Routine(uint32_t);

// Copies [start, end) to at and returns it to call.
Routine* copy(const uint32_t* start, const uint32_t* end, uint32_t* at) {
    for (const uint32_t* p = start; p != end; ++p) *at++ = *p;
    return reinterpret_cast<Routine*>(at - (end - start));
}
}  // namespace

extern "C" int main(uint32_t)
{
    // First, while the SPSR still holds nothing the board put there.
    const uint32_t returned = psrReturn(0x001001D3);
    printf("return %08x\n", returned);
    printf("text %08x\n", psrText());
    printf("copied %08x\n", copy(psrText_start, psrText_end, psrCode)(0));
    // The mrs at offset 1020, the last word of the buffer's first 1 KiB page.
    printf("edge %08x\n", copy(psrText_start, psrText_end, psrCode + 254)(0));
    // Pages 2 and 3 of the buffer: the bx on page 3 runs alone first, then the cmp and mrs are written
    // at the end of page 2 and the three run together.
    uint32_t* late = psrCode + 512 + 254;
    late[2] = psrText_start[2];
    reinterpret_cast<Routine*>(late + 2)(0);
    late[0] = psrText_start[0];
    late[1] = psrText_start[1];
    printf("edge-late %08x\n", reinterpret_cast<Routine*>(late)(0));
    const uint32_t before = psrPatchable();
    psrPatchable_word[0] = psrText_start[1];
    printf("patched %x %08x\n", before, psrPatchable());
    // mrs r3, cpsr (cond AL, rd 3); mov r0, r3; bx lr, after a cmp.
    uint32_t* code = psrCode + 300;
    code[0] = psrText_start[0];
    code[1] = 0xE0000000u | 0x010F0000u | 3u << 12;
    code[2] = 0xE1A00003u;
    code[3] = psrText_start[2];
    printf("generated %08x\n", reinterpret_cast<Routine*>(code)(0));
    printf("spsr %08x\n", psrSpsr(0xF8FF03D3));
    printf("spsr-imm %08x\n", psrSpsrImmediate());
    printf("spsr-copied %08x\n", copy(psrSpsr_start, psrSpsr_end, psrCode + 400)(0xF8FF03D3));
    printf("cpsr-a %08x\n", psrCpsrA());
    exit(0);
}
