// The board as a debugger sees it: registers, memory through RAM and the device models,
// breakpoints and watchpoints as code and memory hooks, stepping, interrupts, stop events.
// The board's run control and history answer what ends a run and what running backwards does.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/debug/debug_target.h"
#include "sim/machine/instruction_count.h"

namespace iop {

class DevicePage;
class GuestMemory;
class History;
class RunControl;
class RunLoop;

class DebugView final : public DebugTarget {
public:
    // How the board's limits meet a debugger: holdAtLimits keeps the board for a look once the
    // budget, the timeout (of timeoutSeconds) or the soak's end stops it.
    struct Limits {
        bool holdAtLimits = false;
        double timeoutSeconds = 0;
    };
    DebugView(RunLoop& board, Cpu& cpu, GuestMemory& memory, DevicePage& devices, InstructionCount& count,
              RunControl& control, History& history, Limits limits)
        : board_(board), cpu_(cpu), memory_(memory), devices_(devices), count_(count), control_(control),
          history_(history), limits_(limits) {}
    DebugView(const DebugView&) = delete;
    DebugView& operator=(const DebugView&) = delete;

    uint32_t readRegister(unsigned n) override;
    bool writeRegister(unsigned n, uint32_t value) override;
    bool readMemory(uint32_t addr, std::span<uint8_t> out) override;
    bool writeMemory(uint32_t addr, std::span<const uint8_t> bytes) override;
    bool addBreakpoint(uint32_t addr) override;
    bool removeBreakpoint(uint32_t addr) override;
    bool addWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) override;
    bool removeWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) override;
    StopEvent resume(bool step) override;
    void interrupt() override;
    bool canRunBackwards() const override;
    StopEvent resumeBackwards(bool step) override;
    // Readable once the run must end whatever the debugger does (timeout, signal).
    std::vector<int> endFds() const override;
    // The debugger killed the run (or detached from a run it had stopped for good).
    void endByDebugger();

    // What the board's run loop and history tell the debugger's view, and ask of it.
    // An interrupt asked for and not yet answered (the block hook's question, on every block).
    bool interruptRequested() const { return interrupted_.load(std::memory_order_relaxed); }
    // The interrupt stops the CPU before the block at address (taken back by the board).
    void interruptedBefore(uint32_t address) { interruptedAt_ = address; }
    // Between runs: an interrupt asked for becomes the debugger's stop (true).
    bool takeInterrupt();
    // Whether the CPU stopped for the debugger (a breakpoint, a watchpoint, a step, an interrupt).
    bool debugStopped() const { return debugStop_ != DebugStop::None; }
    // A single step ended without another stop.
    void stepEnded() {
        if (debugStop_ == DebugStop::None) debugStop_ = DebugStop::Step;
    }
    // A load or store the CPU performs itself hits a watchpoint: it stops before it (true).
    bool stopsAccess(uint64_t address, unsigned size, bool store) {
        return !watchpoints_.empty() && watchHit(address, size, store);
    }
    bool hasBreakpoint(uint32_t addr) const { return breakpoints_.count(addr) != 0; }
    // Running backwards reached the position it was going to.
    void reachedTarget() { debugStop_ = DebugStop::Target; }
    void forgetDebugStop() { debugStop_ = DebugStop::None; }
    // An interrupt that came while re-running is answered by the stop; the PC is put where it stopped.
    void settleInterrupt() {
        interrupted_.store(false);
        placeInterruptedPc();
    }
    void dropInterrupt() { interrupted_.store(false); }
    // Nothing of a debugger's stop carries over a restored state.
    void forgetStop() {
        debugStop_ = DebugStop::None;
        interruptedAt_ = kNoAddress;
        skipBreakpoint_ = kNoAddress;
    }

private:
    // Why the CPU last stopped for the debugger (Target: running backwards reached its position).
    enum class DebugStop { None, Breakpoint, Watchpoint, Step, Interrupted, Target };

    static void hookBreakpoint(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hookWatch(uc_engine* uc, int type, uint64_t address, int size, int64_t value, void* user);
    static void hookExactPc(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void exactPc(bool on);
    bool watchHit(uint64_t address, unsigned size, bool store);
    // Held by a limit (a spent budget, a timeout, the soak's end): ev says why, true while it holds.
    bool stillHeld(StopEvent& ev);
    bool deviceWord(uint32_t addr, uint32_t& value, const uint32_t* store);
    // Unicorn writes PC back only when a block exits: stopped before a block, it shows an earlier one's.
    void placeInterruptedPc();

    RunLoop& board_;
    Cpu& cpu_;
    GuestMemory& memory_;
    DevicePage& devices_;
    InstructionCount& count_;
    RunControl& control_;
    History& history_;
    const Limits limits_;
    DebugStop debugStop_ = DebugStop::None;
    std::atomic<bool> interrupted_{false};
    std::map<uint32_t, uc_hook> breakpoints_;
    std::map<std::tuple<uint32_t, uint32_t, WatchKind>, uc_hook> watchpoints_;
    uc_hook exactPcHook_ = 0;  // while any watchpoint is set (exactPc)
    uint32_t skipBreakpoint_ = kNoAddress;
    uint32_t interruptedAt_ = kNoAddress;  // the block an interrupt stopped the CPU before
    uint32_t watchHit_ = 0;
    WatchKind watchHitKind_ = WatchKind::Write;
};

}  // namespace iop
