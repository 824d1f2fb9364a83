/*
 * Device accesses without end. `rounds` times (the driver may set it before the run) one round of
 * twelve accesses the board serves at their instruction, none of them changing an LED:
 *   the timer (a word load), the GPIO block's PPC output (a word store, a word load back),
 *   low RAM at 0x100 (a word store, a byte, halfword and signed byte load), the page above the
 *   word-write range (a byte and a halfword store), and in ARM state a store-multiple and a
 *   load-multiple of two words at 0x200 and a swap at 0x208.
 * Each round checks what it reads back; the program prints "rounds <n> wrong <k> timer <t>" (k
 * the rounds that read back something else, t the last timer value) and exits 0.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" {
volatile uint32_t rounds = 1000000;
// Stores a and b at base and base + 4 with one stm, loads them back with one ldm, swaps c into
// base + 8; returns the loaded words' sum plus the word the swap read.
uint32_t blockRound(uint32_t base, uint32_t a, uint32_t b, uint32_t c);
}

asm(R"(
    .syntax unified
    .section .text.blockRound, "ax", %progbits
    .arm
    .balign 4
    .global blockRound
    .type blockRound, %function
blockRound:
    push    {r4, r5}
    stmia   r0, {r1, r2}
    ldmia   r0, {r4, r5}
    add     r4, r4, r5
    add     r0, r0, #8
    swp     r5, r3, [r0]
    add     r0, r4, r5
    pop     {r4, r5}
    bx      lr
    .size blockRound, . - blockRound
)");

namespace {

template <typename T>
volatile T& at(uint32_t address) { return *reinterpret_cast<volatile T*>(address); }

constexpr uint32_t kTimer = 0x0D800010, kPpcOut = 0x0D8000C0;
constexpr uint32_t kLow = 0x100, kAbove = 0x01800010, kBlock = 0x200;

}  // namespace

extern "C" int main(uint32_t)
{
    const uint32_t n = rounds;
    uint32_t wrong = 0, timer = 0, previousSwap = 0;
    for (uint32_t i = 0; i < n; i++) {
        timer = at<uint32_t>(kTimer);
        at<uint32_t>(kPpcOut) = i;
        bool ok = at<uint32_t>(kPpcOut) == i;
        const uint32_t word = 0x80000000u | (i & 0xFFFF) << 8 | 0x7F;
        at<uint32_t>(kLow) = word;
        ok &= at<uint8_t>(kLow + 1) == uint8_t(i >> 8);
        ok &= at<uint16_t>(kLow + 2) == uint16_t(i << 8 | 0x7F);
        ok &= at<int8_t>(kLow) == int8_t(0x80);
        at<uint8_t>(kAbove) = uint8_t(i);
        at<uint16_t>(kAbove + 2) = uint16_t(i);
        ok &= blockRound(kBlock, i, ~i, i + 1) == 0xFFFFFFFFu + previousSwap;
        previousSwap = i + 1;
        if (!ok) wrong++;
    }
    printf("rounds %u wrong %u timer %u\n", n, wrong, timer);
    exit(0);
}
