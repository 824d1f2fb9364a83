/*
 * udelay's tick counts under both scalings. Before each call the program prints "udelay <m>";
 * between two markers the only timer loads are that call's. The driver must check, per call:
 * the first load is start, target = start + ticks (mod 2^32), the last load is >= target and
 * every load before it is < target (so the wait neither ends early nor overshoots a poll), with
 *   mode 1 (the initial sysMode): m = 0, 1, 2, 1000, 2000 -> ticks 2, 2, 3, 1894, 3792
 *   mode 0 (initSysMode(0)):      m = 0, 1, 2, 1000, 2000 -> ticks 2, 2, 2, 1265, 2531
 *   mode 7 (initSysMode(7)):      m = 2000                -> ticks 3792
 * The program also prints "timer <value>" from one load made before the first call, and ends with
 * "exit(0) called". The timer must not wrap during the run (start it low, e.g. at 0).
 */
#include <stdint.h>
#include "board/init_sysmode.h"
#include "board/udelay.h"
#include "runtime/exit.h"
#include "runtime/printf.h"

namespace {

const uint32_t kDelays[] = {0, 1, 2, 1000, 2000};

void delayAll()
{
    for (uint32_t i = 0; i < sizeof kDelays / sizeof kDelays[0]; i++) {
        printf("udelay %d\n", kDelays[i]);
        udelay(kDelays[i]);
    }
}

}  // namespace

extern "C" int main(uint32_t)
{
    printf("timer %08x\n", *reinterpret_cast<volatile uint32_t *>(0x0D800010));
    delayAll();
    initSysMode(0);
    delayAll();
    initSysMode(7);
    printf("udelay %d\n", 2000);
    udelay(2000);
    exit(0);
}
