// What ends a board's run: the pass limit and the request to stop at the next pass, the
// instruction budget, the wall-clock timeout and signals, the application's exit, the
// debugger's kill. The first reason to end the run is the one the run ends with.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/io/stop_request.h"
#include "sim/machine/instruction_count.h"
#include "sim/run/watchdog.h"

namespace iop {

enum class StopReason { None, Exit, PassLimit, Duration, Budget, Timeout, Fault, SemihostExit, Debugger, Signal, HostError };

const char* stopReasonName(StopReason r);

struct Fault {
    std::string message;
    uint32_t pc = 0;
    std::string function;
    int signal = 5;  // as a debugger reports it: 7 bus fault, 11 outside the map, 4 undefined instruction
};

class RunControl {
public:
    // outsideStop: raised by signals (or a fleet's own request); it outlives the board.
    RunControl(double timeoutSeconds, StopRequest& outsideStop) : watchdog_(timeoutSeconds), outsideStop_(&outsideStop) {}

    StopReason reason() const { return stop_.load(); }
    bool stopped() const { return stop_.load() != StopReason::None; }
    // The first reason given is kept; later ones change nothing.
    void request(StopReason reason) {
        StopReason expected = StopReason::None;
        stop_.compare_exchange_strong(expected, reason);
    }
    // A signal or a timeout raised from outside: taken as the run's stop (true), a signal first.
    bool takeOutsideStop();
    bool outsideRaised() const { return watchdog_.timeout().raised() | outsideStop_->raised(); }
    // Readable once the run must end whatever the debugger does (timeout, signal).
    std::vector<int> endFds() const { return {watchdog_.timeout().fd(), outsideStop_->fd()}; }
    // Readable once a signal ends the run (a timeout that held the board for a debugger is told).
    int signalFd() const { return outsideStop_->fd(); }
    void startWatchdog() { watchdog_.start(); }
    void stopWatchdog() { watchdog_.stop(); }

    // Safe from any thread: complete passes so far, and a request to stop at the next pass start.
    uint64_t passesDone() const {
        const uint64_t e = passEntries_.load(std::memory_order_relaxed);
        return e == 0 ? 0 : e - 1;
    }
    void stopAtNextPass() { stopAtPass_.store(true, std::memory_order_relaxed); }
    // The pass the board is in, from 1 (0: start-up, before the first); safe from any thread.
    uint64_t currentPass() const { return passEntries_.load(std::memory_order_relaxed); }

    // How the run ended: the signal that ended it, the status the application passed to exit, the
    // ADP_Stopped_* reason of a semihosting exit, the first guest fault.
    int signal() const { return signal_; }
    const std::optional<int32_t>& exitStatus() const { return exitStatus_; }
    const std::optional<uint32_t>& semihostExit() const { return semihostExit_; }
    const std::optional<Fault>& fault() const { return fault_; }
    // The first fault is kept, later ones change nothing; returns the one kept.
    const Fault& noteFault(Fault f) {
        if (!fault_) fault_ = std::move(f);
        return *fault_;
    }
    void semihostExited(std::optional<int32_t> status, uint32_t reason) {
        exitStatus_ = status;
        semihostExit_ = reason;
    }

    // The application's pass function (doKeyGenTest) and exit, from its symbols (kNoAddress: none).
    void setPassEntry(uint32_t address) { passEntry_ = address; }
    uint32_t passEntry() const { return passEntry_; }
    void setExit(uint32_t entry, uint32_t end) {
        exitEntry_ = entry;
        exitEnd_ = end;
    }
    uint32_t exitEntry() const { return exitEntry_; }
    // exit was entered with status: from here on the run ends as exit spins in its final loop.
    void exitEntered(int32_t status) {
        exitStatus_ = status;
        inExit_ = true;
    }
    bool inExit() const { return inExit_; }
    // The block at address, following the block last, is exit's final loop (which may be its first block).
    bool spinsInExit(uint32_t address, uint32_t last) const {
        return inExit_ && address == last && address >= exitEntry_ && address < exitEnd_;
    }
    // The pass function's first instruction runs: the pass entries so far, this one included.
    uint64_t passEntered() {
        lastBlockPass_ = true;
        return passEntries_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    bool stopAtPassRequested() const { return stopAtPass_.load(std::memory_order_relaxed); }
    // A block was counted: it entered no pass, until the pass entry's code hook says so.
    void blockCounted() { lastBlockPass_ = false; }
    // The block last counted did not run after all: neither did the pass entry it made.
    void blockUncounted() {
        if (lastBlockPass_) passEntries_.fetch_sub(1, std::memory_order_relaxed);
        lastBlockPass_ = false;
    }

    // The budget: the instruction count that ends the run (UINT64_MAX: none), given done so far.
    uint64_t budget() const { return budget_; }
    void setBudget(uint64_t maxInstructions) { budget_ = maxInstructions != 0 ? maxInstructions : UINT64_MAX; }
    // n more instructions from done (a budget of n from now when there was none).
    void extendBudget(uint64_t n, uint64_t done);
    std::optional<uint64_t> budgetLeft(uint64_t done) const;
    // A run held by its spent budget that has been extended since: the stop is lifted (true).
    bool liftBudgetStop(uint64_t done);
    // The instruction the budget ends before, once a block crosses it (kNoAddress: not found yet).
    uint32_t budgetAt() const { return budgetAt_; }
    void setBudgetAt(uint32_t address) { budgetAt_ = address; }
    // True once after budgetAt is found: the code hook that stops there is to be added now.
    bool budgetHookDue() {
        if (budgetAt_ == kNoAddress || budgetHooked_) return false;
        budgetHooked_ = true;
        return true;
    }

    // What checkpoints and saved boards keep of it.
    struct State {
        uint64_t passEntries = 0;
        bool lastBlockPass = false, inExit = false;
        std::optional<int32_t> exitStatus;
        StopReason stop = StopReason::None;
        std::optional<Fault> fault;
    };
    State state() const;
    void setState(const State& s);

private:
    std::atomic<StopReason> stop_{StopReason::None};
    int signal_ = 0;
    std::optional<int32_t> exitStatus_;
    std::optional<uint32_t> semihostExit_;
    std::optional<Fault> fault_;
    std::atomic<uint64_t> passEntries_{0};
    std::atomic<bool> stopAtPass_{false};
    bool lastBlockPass_ = false;
    uint32_t passEntry_ = kNoAddress;  // doKeyGenTest
    uint32_t exitEntry_ = kNoAddress;
    uint32_t exitEnd_ = 0;
    bool inExit_ = false;
    uint64_t budget_ = UINT64_MAX;
    uint32_t budgetAt_ = kNoAddress;
    bool budgetHooked_ = false;
    Watchdog watchdog_;
    StopRequest* outsideStop_;
};

}  // namespace iop
