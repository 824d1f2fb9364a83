#include "board/udelay.h"
#include "board/init_sysmode.h"

namespace {

const uintptr_t TIMER = 0x0D800010;
const uint32_t LOWER_HALF_END = 0x80000000;

inline uint32_t timerNow() { return *reinterpret_cast<volatile uint32_t *>(TIMER); }

}  // namespace

extern "C" void udelay(uint32_t us)
{
    // Shifts and additions only, each term truncated on its own.
    uint32_t ticks;
    if (sysMode == 0)
        ticks = us + (us >> 2) + (us >> 6);
    else
        ticks = us + (us >> 1) + (us >> 2) + (us >> 3) + (us >> 6) + (us >> 8) + (us >> 9) +
                (us >> 10) + (us >> 12);
    if (ticks < 2) ticks = 2;

    const uint32_t start = timerNow();
    const uint32_t target = start + ticks;
    if (target > start) {
        while (timerNow() < target) {
        }
        return;
    }
    // The target wrapped past 0xFFFFFFFF: the counter must first wrap into the lower half.
    for (;;) {
        const uint32_t now = timerNow();
        if (now < LOWER_HALF_END && now >= target) return;
    }
}
