/*
 * Turns a tick source into a read-only counter whose guest reads strictly advance in ticks. Both
 * load and peek compute their value through nextTicks, but only load records it.
 */
#include "sim/devices/timer.h"

#include <chrono>

#include <fmt/format.h>

namespace iop {

uint64_t Timer::nextTicks() const {
    // With the source standing at 100, successive loads give 100, 101 and 102; once it reaches
    // 105, the next gives 105. read_ lets a first read at tick 0 return 0 instead of 1.
    const uint64_t now = ticks_();
    return read_ && now <= lastTicks_ ? lastTicks_ + 1 : now;
}

bool Timer::accepts(uint32_t offset, unsigned width, std::string& error) const {
    if (width == 4 && offset == 0) return true;
    error = fmt::format("{}-bit load at 0x{:08x}: the timer accepts only aligned 32-bit loads of 0x{:08x}", width * 8,
                        address_ + offset, address_);
    return false;
}

// The guest's read: the floor of the next one moves with it.
bool Timer::load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) {
    if (!accepts(offset, width, error)) return false;
    lastTicks_ = nextTicks();
    read_ = true;
    // The sum wraps at 2^32, while lastTicks_ keeps all 64 bits so that the comparison in
    // nextTicks survives the wrap.
    value = start_ + uint32_t(lastTicks_);
    return true;
}

bool Timer::peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const {
    if (!accepts(offset, width, error)) return false;
    value = start_ + uint32_t(nextTicks());
    return true;
}

bool Timer::store(uint32_t offset, unsigned width, uint32_t, std::string& error) {
    error = fmt::format("{}-bit store at 0x{:08x}: the timer is read-only; it accepts only aligned 32-bit loads of "
                        "0x{:08x}",
                        width * 8, address_ + offset, address_);
    return false;
}

Timer::TimeSource steadyClockTicks() {
    const auto origin = std::chrono::steady_clock::now();
    return [origin] {
        const uint64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - origin).count();
        // Split at whole seconds so the product cannot overflow.
        constexpr uint64_t kNsPerSecond = 1'000'000'000;
        // At 1.5 s this is 1897705 + 948852 = 2846557 ticks; multiplying the undivided nanoseconds
        // would overflow 64 bits after about 2.7 hours.
        return ns / kNsPerSecond * kTimerHz + ns % kNsPerSecond * kTimerHz / kNsPerSecond;
    };
}

}  // namespace iop
