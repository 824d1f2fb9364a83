// The board's history: checkpoints (its whole state, the RAM through the write-tracked page
// history, the CPU as Unicorn's context) and running backwards under a debugger. The board's
// state itself is the board's (RunLoop::state and setState), part by part.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/debug/debug_target.h"
#include "sim/history/ram_history.h"

namespace iop {

class ConsoleTap;
class DebugView;
class RunControl;
class RunLoop;

class History {
public:
    History(RunLoop& board, Cpu& cpu, RunControl& control, ConsoleTap& console, DebugView& debugger)
        : board_(board), cpu_(cpu), control_(control), console_(console), debugger_(debugger) {}
    History(const History&) = delete;
    History& operator=(const History&) = delete;
    ~History();

    // The RAM write-tracked from here on (checkpoints), and with interval != 0 a checkpoint every
    // interval instructions, counted by a hook on every instruction (running backwards).
    void track(std::vector<std::span<uint8_t>> ram, uint64_t interval);

    struct Checkpoint;
    std::shared_ptr<const Checkpoint> checkpoint();
    bool restore(const Checkpoint& c);
    size_t checkpointBytes() const { return ram_ ? ram_->bytes() : 0; }
    size_t lastCheckpointPages() const { return ram_ ? ram_->lastCopied() : 0; }

    bool reversible() const { return reverse_ != nullptr; }
    // Instructions executed, exactly (kept when running backwards is on; otherwise 0).
    uint64_t position() const { return position_; }
    StopEvent resumeBackwards(bool step);
    // Running backwards: a checkpoint at the position now, and one the counting hook found due
    // (true when it was, and was taken).
    void recordCheckpoint();
    bool checkpointIfDue();

    // Running backwards, what the other parts tell the history. The instruction the counting hook
    // counted last does not run now (the CPU stops before it): it is taken back.
    void instructionNotRun();
    // The debugger changed a register or memory: what runs from here on is new, and shown.
    void changedHere();
    // Re-running towards a position: breakpoints and watchpoints stop nothing, a search notes them.
    bool replaying() const;
    void noteHit(const StopEvent& hit);
    // A step counted by the hook: the run stops before the next instruction (then: no more).
    void stopAtNext();
    void clearStopAt();

    // What checkpoints and saved boards keep of it.
    struct State {
        uint64_t position = 0;
    };
    State state() const { return {position_}; }
    void setState(const State& s) { position_ = s.position; }

private:
    struct Reverse;

    static void hookPosition(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void restoreMark(uint64_t position);
    void runTo(uint64_t position);

    RunLoop& board_;
    Cpu& cpu_;
    RunControl& control_;
    ConsoleTap& console_;
    DebugView& debugger_;
    std::unique_ptr<RamHistory> ram_;
    uint64_t position_ = 0;
    std::unique_ptr<Reverse> reverse_;
};

// Running backwards: checkpoints by position, and what the hook that counts every instruction does.
struct History::Reverse {
    static constexpr uint64_t kNone = ~uint64_t(0);
    static constexpr size_t kMaxMarks = 256;  // beyond, every other older checkpoint is dropped
    uint64_t interval = 0;
    std::map<uint64_t, std::shared_ptr<const Checkpoint>> marks;
    uint64_t nextAt = 0;       // the position of the next checkpoint
    uint64_t played = 0;       // the furthest position ever reached: up to it, re-runs are silent
    uint64_t playedBefore = 0; // played before the instruction the hook last counted
    uint64_t stopAt = kNone;   // runTo's target
    bool checkpointDue = false;
    bool replaying = false;    // runTo: breakpoints and watchpoints do not stop the run
    bool searching = false;    // ... and are noted
    uint64_t hitAt = kNone;    // the last one noted
    StopEvent hit;
};

}  // namespace iop
