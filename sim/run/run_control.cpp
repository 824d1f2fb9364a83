/*
 * Names the reasons a run can end with and turns a raised outside request or an expired watchdog
 * into the run's reason, by a compare-exchange from None that lets the first reason stand.
 */
#include "sim/run/run_control.h"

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
        // The exchange fails when the run has ended for another reason: that reason stays and
        // signal_ keeps its value, yet the method still returns true.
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

}  // namespace iop
