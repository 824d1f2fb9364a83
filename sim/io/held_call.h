// What holds a thread in code the board cannot interrupt: a --service library's entry point or
// its load-time constructor. A run that must end but does not is ended from outside (supervisor.h)
// with the call named; a crash or exit() inside the call names it too (service_guard.h).
#pragma once

namespace iop {

class HeldCall {
public:
    // what: a string with static storage ("ZEPC_Encrypt").
    explicit HeldCall(const char* what) noexcept;
    ~HeldCall();
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;

    // The calling thread's innermost call, or null; async-signal-safe once the thread held one.
    static const char* ofThisThread() noexcept;
    // The call last entered on any thread and not yet left, or null.
    static const char* anywhere() noexcept;

private:
    const char* what_;
    const char* previous_;
};

}  // namespace iop
