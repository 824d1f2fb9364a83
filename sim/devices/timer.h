// The chip's timer at 0x0D800010: a free-running 32-bit up-counter, read-only, one register.
//
//   window offset  address      register
//   0x00           0x0D800010   counter (aligned 32-bit loads only; every store is a bus fault)
//
// Time is virtual: the counter reads start + ticks (mod 2^32), where ticks come from a time
// source. The board's virtual timer rate is one tick per executed guest instruction, and the
// virtual CPU is taken to run at kTimerHz, so 7773/4096 ticks make a guest microsecond. On top,
// the counter never stands still: each read returns at least the previous read + 1, so a guest
// polling loop always makes progress whatever the source does between two reads. A look (peek)
// shows what the guest's next read would give and moves nothing: a debugger leaves the run alone.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/cpu/device.h"
#include "sim/cpu/memory_map.h"
#include "sim/devices/virtual_time.h"

namespace iop {

constexpr uint32_t kTimerWindowSize = 4;

class Timer : public Device {
public:
    // Ticks elapsed since the board started; must never decrease.
    using TimeSource = std::function<uint64_t()>;

    // address is the absolute address of the counter, used in error texts.
    Timer(uint32_t start, TimeSource ticks, uint32_t address = map::kTimerAddress)
        : start_(start), ticks_(std::move(ticks)), address_(address) {}

    // What the counter remembers of its last read, for checkpoints.
    struct State {
        uint64_t lastTicks = 0;
        bool read = false;
    };
    State state() const { return {lastTicks_, read_}; }
    void setState(const State& s) {
        lastTicks_ = s.lastTicks;
        read_ = s.read;
    }

    bool load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) override;
    bool store(uint32_t offset, unsigned width, uint32_t value, std::string& error) override;
    bool peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const override;

private:
    // The ticks a read now gives: the source's, or one past the last read's when it stands still.
    uint64_t nextTicks() const;
    bool accepts(uint32_t offset, unsigned width, std::string& error) const;

    uint32_t start_;
    TimeSource ticks_;
    uint32_t address_;
    uint64_t lastTicks_ = 0;  // ticks behind the last read, never reduced modulo 2^32
    bool read_ = false;
};

// A wall-clock time source instead of the default instruction count: ticks of steady_clock time
// since this call, at kTimerHz. Runs are then no longer reproducible.
Timer::TimeSource steadyClockTicks();

}  // namespace iop
