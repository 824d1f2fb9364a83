#include "sim/io/stop_request.h"

#include <csignal>
#include <cstdint>
#include <stdexcept>

#include <sys/eventfd.h>
#include <unistd.h>

#include "sim/io/pending_outputs.h"

namespace iop {

static_assert(std::atomic<int>::is_always_lock_free, "raise() runs in signal handlers");

StopRequest::StopRequest() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("cannot make an eventfd for the run's stop request");
}

StopRequest::~StopRequest() { close(fd_); }

void StopRequest::raise(int why) noexcept {
    int expected = 0;
    if (!why_.compare_exchange_strong(expected, why)) return;
    // Never read: the descriptor stays readable for every wait that polls it.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

StopRequest& processStopRequest() {
    static StopRequest request;
    return request;
}

namespace {
void onStopSignal(int signal) {
    StopRequest& request = processStopRequest();
    if (request.raised()) {  // the second: end now, whatever is left undone, but no empty report
        removePendingOutputs();
        _exit(128 + signal);
    }
    request.raise(signal);
}
}  // namespace

void stopOnSignals() {
    processStopRequest();  // made here, not first inside a handler
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);  // a closed terminal, an ended ssh session, a CI runner's cancel
}

}  // namespace iop
