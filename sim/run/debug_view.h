// The board as a debugger sees it: registers, memory through RAM and the device models,
// breakpoints and write watchpoints as code and memory hooks, stepping, interrupts, stop events.
// The board's run control and history answer what ends a run and what running backwards does.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <unicorn/unicorn.h>

#include "sim/debug/debug_target.h"
#include "sim/machine/instruction_count.h"

namespace iop {

class Board;

class DebugView final : public DebugTarget {
public:
    explicit DebugView(Board& board) : board_(board) {}
    DebugView(const DebugView&) = delete;
    DebugView& operator=(const DebugView&) = delete;

    uint32_t readRegister(unsigned n) override;
    bool writeRegister(unsigned n, uint32_t value) override;
    bool readMemory(uint32_t addr, std::span<uint8_t> out) override;
    bool writeMemory(uint32_t addr, std::span<const uint8_t> bytes) override;
    bool addBreakpoint(uint32_t addr) override;
    bool removeBreakpoint(uint32_t addr) override;
    bool addWatchpoint(uint32_t addr, uint32_t len) override;
    bool removeWatchpoint(uint32_t addr, uint32_t len) override;
    StopEvent resume(bool step) override;
    void interrupt() override;
    bool canRunBackwards() const override;
    StopEvent resumeBackwards(bool step) override;
    // Readable once the run must end whatever the debugger does (timeout, signal).
    std::vector<int> endFds() const override;
    // The debugger killed the run (or detached from a run it had stopped for good).
    void endByDebugger();

private:
    friend class Board;
    // Why the CPU last stopped for the debugger (Target: running backwards reached its position).
    enum class DebugStop { None, Breakpoint, Watchpoint, Step, Interrupted, Target };

    static void hookBreakpoint(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hookWatch(uc_engine* uc, int type, uint64_t address, int size, int64_t value, void* user);
    bool watchHit(uint64_t address, unsigned size);
    bool deviceWord(uint32_t addr, uint32_t& value, const uint32_t* store);
    bool hasBreakpoint(uint32_t addr) const { return breakpoints_.count(addr) != 0; }
    // Unicorn writes PC back only when a block exits: stopped before a block, it shows an earlier one's.
    void placeInterruptedPc();
    // Nothing of a debugger's stop carries over a restored state.
    void forgetStop() {
        debugStop_ = DebugStop::None;
        interruptedAt_ = kNoAddress;
        skipBreakpoint_ = kNoAddress;
    }

    Board& board_;
    DebugStop debugStop_ = DebugStop::None;
    std::atomic<bool> interrupted_{false};
    std::map<uint32_t, uc_hook> breakpoints_;
    std::map<std::pair<uint32_t, uint32_t>, uc_hook> watchpoints_;
    uint32_t skipBreakpoint_ = kNoAddress;
    uint32_t interruptedAt_ = kNoAddress;  // the block an interrupt stopped the CPU before
    uint32_t watchHit_ = 0;
};

}  // namespace iop
