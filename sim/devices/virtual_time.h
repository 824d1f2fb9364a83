// The board's virtual time. By default it advances with the guest's executed instructions only,
// so the same run always sees the same times: one instruction is one tick of the chip's timer,
// and the virtual CPU runs at the timer's rate.
#pragma once
#include <cstdint>

namespace iop {

constexpr uint64_t kTimerHz = 1'897'705;  // ~7773/4096 ticks per microsecond

}  // namespace iop
