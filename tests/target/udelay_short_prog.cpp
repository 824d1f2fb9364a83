/*
 * The shortest waits: udelay(0), then udelay(1), each of which waits 2 ticks; then "exit(0)
 * called". Nothing else reads the timer. The driver sets the timer so that one call's first load
 * (start) reads 0xFFFFFFFE, where a shorter target could only be met after the counter has gone
 * round once.
 */
#include <stdint.h>
#include "board/udelay.h"
#include "runtime/exit.h"

extern "C" int main(uint32_t)
{
    udelay(0);
    udelay(1);
    exit(0);
}
