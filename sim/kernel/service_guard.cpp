#include "sim/kernel/service_guard.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "sim/io/held_call.h"
#include "sim/io/pending_outputs.h"

namespace iop {

namespace {

constexpr int kServiceBrokenStatus = 10;  // kExitServiceBroken (sim/run/board.h)
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

char libraryName[PATH_MAX];
struct sigaction previous[sizeof kCrashSignals / sizeof kCrashSignals[0]];

void say(const char* text) { [[maybe_unused]] const ssize_t n = write(2, text, std::strlen(text)); }

[[noreturn]] void endInLibrary(const char* what, const char* held) {
    say("iopsim: --service ");
    say(libraryName);
    say(": the library ");
    say(what);
    say(" in ");
    say(held);
    say("; the run ends here\n");
    removePendingOutputs();
    _exit(kServiceBrokenStatus);
}

void onCrash(int signal, siginfo_t* info, void*) {
    if (const char* held = HeldCall::ofThisThread()) {
        char what[48] = "crashed with SIG";
        const char* name = sigabbrev_np(signal);
        std::strncat(what, name ? name : "?", sizeof what - std::strlen(what) - 1);
        endInLibrary(what, held);
    }
    // Not the library's: the handler before ours (or the default) takes it, as if ours were not there.
    for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
        if (kCrashSignals[i] == signal) sigaction(signal, &previous[i], nullptr);
    if (info->si_code <= 0) raise(signal);  // sent, not a fault the instruction repeats on return
}

void onExit() {
    if (const char* held = HeldCall::ofThisThread()) endInLibrary("called exit()", held);
}

bool guarded = false;

}  // namespace

void guardServiceLibrary(const std::string& name) {
    if (guarded) return;
    guarded = true;
    std::strncpy(libraryName, name.c_str(), sizeof libraryName - 1);
    struct sigaction sa = {};
    sa.sa_sigaction = onCrash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
        sigaction(kCrashSignals[i], &sa, &previous[i]);
    std::atexit(onExit);
}

bool serviceLibraryGuarded() { return guarded; }

}  // namespace iop
