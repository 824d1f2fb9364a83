/*
 * Ends the process from a detached thread when a run outlasts a deadline. EndBound objects add and
 * remove deadlines in a shared table under a lock; a raised stop request adds one more, which the
 * thread keeps to itself. The thread sleeps in poll until the earliest deadline, a byte on the
 * wake pipe or the stop request. Nothing is enforced until startSupervisor has run, and
 * stopSupervisor makes the thread return.
 */
#include "sim/io/supervisor.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "sim/io/held_call.h"
#include "sim/io/pending_outputs.h"
#include "sim/io/stop_request.h"

namespace iop {

namespace {

using Clock = std::chrono::steady_clock;

struct Bound {
    Clock::time_point deadline;
    int status;
    std::string stop;
};

// Never destroyed: the thread may outlive main's return by a moment.
struct Supervisor {
    std::mutex lock;
    std::map<unsigned, Bound> bounds;
    unsigned next = 1;
    bool started = false;
    bool done = false;
    int wake[2] = {-1, -1};

    void poke() {
        const char c = 0;
        [[maybe_unused]] const ssize_t n = write(wake[1], &c, 1);
    }
};

Supervisor& supervisor() {
    static Supervisor* s = new Supervisor;
    return *s;
}

// What status and stop line a raised process request calls for.
Bound boundOf(int why) {
    // The grace counts from the moment the thread notices the request, not from when it was
    // raised.
    const Clock::time_point at = Clock::now() + kEndGrace;
    if (why == kStopOutputFailed) return {at, 7, "standard output failed"};
    const char* name = sigabbrev_np(why);
    return {at, 128 + why, name ? std::string("signal SIG") + name : "signal " + std::to_string(why)};
}

[[noreturn]] void endRun(const Bound& b) {
    const char* held = HeldCall::anywhere();
    const std::string line =
        held ? "iopsim: stopped: " + b.stop + "; the run did not end within " + std::to_string(kEndGrace.count()) +
                   " s of it: " + held + " did not return; ended without the board's summary\n"
             : "iopsim: stopped: " + b.stop + "; the run did not end within " + std::to_string(kEndGrace.count()) +
                   " s of it; ended without the board's summary\n";
    [[maybe_unused]] const ssize_t n = write(2, line.data(), line.size());
    removePendingOutputs();
    // _exit skips destructors and atexit handlers, which could wait for the very thread that is
    // stuck.
    _exit(b.status);
}

void watch(Supervisor& s) {
    bool requestSeen = false;
    std::optional<Bound> request;
    for (;;) {
        int timeout = -1;
        std::optional<Bound> first = request;
        {
            std::lock_guard g(s.lock);
            if (s.done) return;
            for (const auto& [id, b] : s.bounds)
                if (!first || b.deadline < first->deadline) first = b;
        }
        if (first) {
            if (Clock::now() >= first->deadline) endRun(*first);
            // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down to 0 would make it
            // return at once, over and over.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first->deadline - Clock::now()).count();
            timeout = int(std::clamp<int64_t>(ms, 0, INT_MAX));
        }
        pollfd fds[2] = {{s.wake[0], POLLIN, 0}, {processStopRequest().fd(), POLLIN, 0}};
        // The request's descriptor stays readable once raised, so it is left out from then on;
        // otherwise poll would never sleep again.
        poll(fds, requestSeen ? 1 : 2, timeout);
        if (fds[0].revents) {
            char buf[64];
            while (read(s.wake[0], buf, sizeof buf) > 0) {
            }
        }
        if (!requestSeen && processStopRequest().raised()) {
            requestSeen = true;
            request = boundOf(processStopRequest().raised());
        }
    }
}

}  // namespace

void startSupervisor() {
    Supervisor& s = supervisor();
    std::lock_guard g(s.lock);
    if (s.started) return;
    s.started = true;
    // Made here so that a failure to create it throws in the caller, not in the thread, where it
    // would terminate the process.
    processStopRequest();
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no supervisor: the runs end as they can
    std::thread([&s] { watch(s); }).detach();
}

void stopSupervisor() {
    Supervisor& s = supervisor();
    std::lock_guard g(s.lock);
    s.done = true;
    if (s.started) s.poke();
}

EndBound::EndBound(Clock::duration within, int status, const char* stop) {
    Supervisor& s = supervisor();
    std::lock_guard g(s.lock);
    id_ = s.next++;
    s.bounds[id_] = {Clock::now() + within, status, stop};
    // The thread may be asleep with no timeout or until a later deadline, so it has to work out
    // its wait anew.
    if (s.started) s.poke();
}

EndBound::~EndBound() {
    Supervisor& s = supervisor();
    std::lock_guard g(s.lock);
    // No poke is needed: at worst the thread wakes at the old deadline, finds the entry gone and
    // sleeps again.
    s.bounds.erase(id_);
}

}  // namespace iop
