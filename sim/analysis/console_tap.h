// The application's console as the board passes it on: the failure lines counted (for the trace's
// stop event and a saved board), each complete line a trace event with its iteration (the host
// events' pieces are cut where the guest's writes were), and silence while running backwards
// re-runs what was shown.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/analysis/console_lines.h"

namespace iop {

class Trace;

class ConsoleTap {
public:
    ConsoleTap(std::function<void(std::string_view)> out, Trace& trace) : out_(std::move(out)), trace_(trace) {}

    void write(std::string_view text);
    // Muting silences the trace too.
    void setMuted(bool muted);
    bool muted() const { return muted_; }

    // The failure lines so far, and the line under way (checkpoints and saved boards keep both).
    uint64_t failures() const { return lines_.failures(); }
    const std::string& line() const { return lines_.line(); }
    // With the line under way when it reports one: what a summary counts now.
    uint64_t failuresSoFar() const { return lines_.failuresSoFar(); }
    struct State {
        uint64_t failures = 0;
        std::string line;
    };
    State state() const { return {lines_.failures(), lines_.line()}; }
    void setState(const State& s) { lines_.setState(s.failures, s.line); }
    // The failure lines before the saved board this run resumed from.
    uint64_t earlierFailures() const { return earlierFailures_; }
    void setEarlierFailures(uint64_t n) { earlierFailures_ = n; }

private:
    std::function<void(std::string_view)> out_;
    Trace& trace_;
    bool muted_ = false;
    ConsoleLines lines_;
    uint64_t earlierFailures_ = 0;
};

}  // namespace iop
