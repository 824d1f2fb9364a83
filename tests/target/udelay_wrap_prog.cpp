/*
 * udelay across the timer's wrap. The driver starts the timer at 0xFFFFFF00; start-up reaches
 * udelay after far fewer than 0x100 ticks, so its first load (start) lies in 0xFFFFFF00-0xFFFFFFFF
 * and target = start + 3792 (mod 2^32) lies at or below 0xDD0 + 0xFF. The driver must check that
 * the loads after start run on through 0xFFFFFFFF without ending the wait although they are above
 * target, wrap to small values, and that the last load is the first one in [target, 0x7FFFFFFF];
 * then "exit(0) called".
 */
#include <stdint.h>
#include "board/udelay.h"
#include "runtime/exit.h"

extern "C" int main(uint32_t)
{
    udelay(2000);
    exit(0);
}
