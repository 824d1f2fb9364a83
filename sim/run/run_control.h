// What ends a board's run: the pass limit and the request to stop at the next pass, the
// instruction budget, the wall-clock timeout and signals, the application's exit, the
// debugger's kill. The first reason to end the run is the one the run ends with.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/io/stop_request.h"
#include "sim/machine/instruction_count.h"
#include "sim/run/watchdog.h"

namespace iop {

enum class StopReason { None, Exit, PassLimit, Duration, Budget, Timeout, Fault, SemihostExit, Debugger, Signal, HostError };

const char* stopReasonName(StopReason r);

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

private:
    // The board reads and sets these on every block it counts (board.cpp), and saves them.
    friend class Board;
    friend class DebugView;

    std::atomic<StopReason> stop_{StopReason::None};
    int signal_ = 0;
    std::optional<int32_t> exitStatus_;     // the status the application passed to exit
    std::optional<uint32_t> semihostExit_;  // the ADP_Stopped_* reason of a semihosting exit
    std::atomic<uint64_t> passEntries_{0};
    std::atomic<bool> stopAtPass_{false};
    bool lastBlockPass_ = false;
    uint32_t passEntry_ = kNoAddress;  // doKeyGenTest
    uint32_t exitEntry_ = kNoAddress;
    uint32_t exitEnd_ = 0;
    bool inExit_ = false;
    uint64_t budget_ = UINT64_MAX;      // the instruction count that ends the run
    uint32_t budgetAt_ = kNoAddress;    // the instruction the budget ends before, once a block crosses it
    bool budgetHooked_ = false;
    Watchdog watchdog_;
    StopRequest* outsideStop_;
};

}  // namespace iop
