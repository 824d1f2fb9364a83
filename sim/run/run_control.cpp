/*
 * Settles why a board's run ends and keeps its instruction budget. Stops are requested by a
 * compare-and-exchange that succeeds only while the reason is still None, so the first cause
 * stays. The budget is an absolute instruction count, which the methods compare with the count
 * done so far. Lifting a budget stop and restoring a state store the reason directly and so can
 * clear it.
 */
#include "sim/run/run_control.h"

#include <algorithm>

namespace iop {

const char* stopReasonName(StopReason r) {
    switch (r) {
    case StopReason::None: return "none";
    case StopReason::Exit: return "exit";
    case StopReason::PassLimit: return "pass limit";
    case StopReason::Duration: return "soak duration";
    case StopReason::Budget: return "instruction budget";
    case StopReason::Timeout: return "timeout";
    case StopReason::Fault: return "guest fault";
    case StopReason::SemihostExit: return "semihosting exit";
    case StopReason::Debugger: return "ended by the debugger";
    case StopReason::Signal: return "signal";
    case StopReason::HostError: return "host error";
    }
    return "?";
}

// A signal wins over a timeout that came with it: the person asked for the stop.
bool RunControl::takeOutsideStop() {
    if (const int why = outsideStop_->raised()) {
        // The signal number is kept only if the signal became the reason. A run already stopped
        // for another cause keeps that cause, and the call still returns true.
        StopReason expected = StopReason::None;
        if (why == kStopOutputFailed) stop_.compare_exchange_strong(expected, StopReason::HostError);
        else if (stop_.compare_exchange_strong(expected, StopReason::Signal)) signal_ = why;
    } else if (watchdog_.timeout().raised()) {
        request(StopReason::Timeout);
    } else {
        return false;
    }
    return true;
}

void RunControl::extendBudget(uint64_t n, uint64_t done) {
    const uint64_t from = budget_ == UINT64_MAX ? done : std::max(budget_, done);
    // The sum is capped one below UINT64_MAX, which stands for no budget. A budget of 100 with 103
    // instructions done, extended by 50, becomes 153.
    budget_ = n > UINT64_MAX - 1 - from ? UINT64_MAX - 1 : from + n;
    // The next crossing is found afresh; a code hook left at the last one stops nothing below the budget.
    budgetAt_ = kNoAddress;
    budgetHooked_ = false;
}

std::optional<uint64_t> RunControl::budgetLeft(uint64_t done) const {
    if (budget_ == UINT64_MAX) return std::nullopt;
    return budget_ > done ? budget_ - done : 0;
}

bool RunControl::liftBudgetStop(uint64_t done) {
    if (stop_.load() != StopReason::Budget || done >= budget_) return false;
    stop_.store(StopReason::None);
    return true;
}

RunControl::State RunControl::state() const {
    return {passEntries_.load(), lastBlockPass_, inExit_, exitStatus_, stop_.load(), fault_};
}

void RunControl::setState(const State& s) {
    passEntries_.store(s.passEntries);
    lastBlockPass_ = s.lastBlockPass;
    inExit_ = s.inExit;
    exitStatus_ = s.exitStatus;
    stop_.store(s.stop);
    fault_ = s.fault;
}

}  // namespace iop
