// The wall-clock bound of a run (--timeout): a thread that raises a stop request once the time is
// up, unless the run ended first. Boards see the request at their next block.
#pragma once
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/io/stop_request.h"
#include "sim/io/supervisor.h"

namespace iop {

class Watchdog {
public:
    explicit Watchdog(double seconds) : seconds_(seconds) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the clock once (no bound: nothing).
    void start();
    // Ends the thread; the request stays as it is.
    void stop();
    const StopRequest& timeout() const { return timeout_; }

private:
    double seconds_;
    bool started_ = false;
    bool done_ = false;
    std::mutex lock_;
    std::condition_variable cv_;
    std::thread thread_;
    StopRequest timeout_;
    std::optional<EndBound> bound_;  // from the timeout on: the board must end within kEndGrace
};

}  // namespace iop
