// The application's console as the board passes it on: the failure lines counted (for the trace's
// stop event and a saved board), each complete line a trace event with its iteration (the host
// events' pieces are cut where the guest's writes were), and silence while running backwards
// re-runs what was shown.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/trace.h"

namespace iop {

class ConsoleTap {
public:
    ConsoleTap(std::function<void(std::string_view)> out, Trace& trace) : out_(std::move(out)), trace_(trace) {}

    void write(std::string_view text);
    // Muting silences the trace too.
    void setMuted(bool muted) {
        muted_ = muted;
        trace_.setMuted(muted);
    }
    bool muted() const { return muted_; }

    // The failure lines so far, and the line under way (checkpoints and saved boards keep both).
    uint64_t failures() const { return failures_; }
    const std::string& line() const { return line_; }
    void setState(uint64_t failures, std::string line) {
        failures_ = failures;
        line_ = std::move(line);
    }
    // The failure lines before the saved board this run resumed from.
    uint64_t earlierFailures() const { return earlierFailures_; }
    void setEarlierFailures(uint64_t n) { earlierFailures_ = n; }

private:
    std::function<void(std::string_view)> out_;
    Trace& trace_;
    bool muted_ = false;
    uint64_t failures_ = 0;
    std::string line_;
    uint64_t earlierFailures_ = 0;
};

}  // namespace iop
