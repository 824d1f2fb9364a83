#include "sim/run/watchdog.h"

#include <chrono>
#include <csignal>

#include "sim/io/output_file.h"

namespace iop {

void Watchdog::start() {
    if (started_ || seconds_ <= 0) return;
    started_ = true;
    // A reader that takes nothing must not hold this thread's writes (console, trace) past it.
    setWriteDeadline(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds_)));
    thread_ = std::thread([this] {
        std::unique_lock lock(lock_);
        if (cv_.wait_for(lock, std::chrono::duration<double>(seconds_), [this] { return done_; })) return;
        timeout_.raise(SIGALRM);
        bound_.emplace(kEndGrace, 6, "timeout");  // 6: kExitTimeout (board.h, which includes this file)
    });
}

void Watchdog::stop() {
    {
        std::lock_guard lock(lock_);
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    bound_.reset();
}

}  // namespace iop
