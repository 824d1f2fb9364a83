// The last resort that ends every run on time. A board's thread can be held where it cannot look
// at its stop request: inside a --service library's call that never returns, or the library's
// load-time constructor. Once a run must end (a --timeout ran out, SIGINT, SIGTERM or SIGHUP came)
// it gets kEndGrace to end itself; a run still going then is ended from this thread: one line
// naming the stop and what held the run (held_call.h), the reports not written removed
// (pending_outputs.h), and the process ends with the stop's status.
#pragma once
#include <chrono>

namespace iop {

inline constexpr std::chrono::seconds kEndGrace{2};

// Starts the supervisor once; from then on a raised processStopRequest() bounds the run's end.
void startSupervisor();
// The run ended by itself and wrote what it had to: the supervisor stands down.
void stopSupervisor();

// A bound on the run's end while it lives: the run must end within `within` from now, or it is
// ended with status; stop names the stop in the line ("timeout").
class EndBound {
public:
    EndBound(std::chrono::steady_clock::duration within, int status, const char* stop);
    ~EndBound();
    EndBound(const EndBound&) = delete;
    EndBound& operator=(const EndBound&) = delete;

private:
    unsigned id_;
};

}  // namespace iop
