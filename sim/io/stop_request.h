// A request from outside a board's thread to end its run: the watchdog's timeout, SIGINT,
// SIGTERM or SIGHUP. Raising it is async-signal-safe. Boards look at it at every block; waits that could
// last (console input, the debugger's socket) watch fd(), which is readable once it is raised.
#pragma once
#include <atomic>

namespace iop {

// raise()'s why when standard output failed (a closed pipe, a full disk): every board stops at
// its next block, as a board that could not do its own work.
inline constexpr int kStopOutputFailed = -1;

class StopRequest {
public:
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // The first request wins; why is nonzero (a signal's number, or kStopOutputFailed).
    void raise(int why) noexcept;
    // 0 while not raised, else the why of the first request.
    int raised() const noexcept { return why_.load(std::memory_order_relaxed); }
    int fd() const { return fd_; }

private:
    std::atomic<int> why_{0};
    int fd_ = -1;
};

// The process's own request, raised by SIGINT, SIGTERM and SIGHUP once stopOnSignals() has run.
StopRequest& processStopRequest();

// The first SIGINT, SIGTERM or SIGHUP raises processStopRequest(); a second one ends the process at once
// with status 128 + its number.
void stopOnSignals();

}  // namespace iop
