#include "sim/run/run_control.h"

namespace iop {

// A signal wins over a timeout that came with it: the person asked for the stop.
bool RunControl::takeOutsideStop() {
    if (const int why = outsideStop_->raised()) {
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
