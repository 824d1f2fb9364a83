/*
 * Keeps a thread's nested calls as a chain through the guards themselves: each remembers the name
 * it covered and puts it back on leaving, so guards must end in reverse order.
 */
#include "sim/io/held_call.h"

#include <atomic>

namespace iop {

namespace {
thread_local const char* innermost = nullptr;
std::atomic<const char*> latest{nullptr};
}  // namespace

HeldCall::HeldCall(const char* what) noexcept : what_(what), previous_(innermost) {
    innermost = what;
    latest.store(what, std::memory_order_relaxed);
}

HeldCall::~HeldCall() {
    innermost = previous_;
    const char* expected = what_;
    // When a later entry elsewhere has stored another name, the exchange fails and leaves that
    // name in place.
    latest.compare_exchange_strong(expected, previous_, std::memory_order_relaxed);
}

const char* HeldCall::ofThisThread() noexcept { return innermost; }

const char* HeldCall::anywhere() noexcept { return latest.load(std::memory_order_relaxed); }

}  // namespace iop
