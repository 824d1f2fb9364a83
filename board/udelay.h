/*
 * Busy-wait on the chip's free-running 32-bit timer at 0x0D800010. The microseconds-to-ticks
 * factor follows sysMode (board/init_sysmode.h): 81/64 when it is 0, 7773/4096 otherwise.
 */
#pragma once
#include <stdint.h>

extern "C" {

// Returns once the timer has advanced by at least the tick count for us (never fewer than 2
// ticks). Tick counts above 2^31 are outside its range.
void udelay(uint32_t us);
}
