// A console's text as it comes, piece by piece, cut into lines with its failure lines counted: the
// one count behind the board's console tap, the fleet's consoles and the debugger's.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sim/analysis/console_checks.h"

namespace iop {

class ConsoleLines {
public:
    // Each line the text completes ('\n' included) goes to onLine after it was counted.
    template <typename OnLine>
    void write(std::string_view text, OnLine&& onLine) {
        for (char c : text) {
            line_.push_back(c);
            if (c == '\n') end(onLine);
        }
    }
    void write(std::string_view text) {
        write(text, [](const std::string&) {});
    }
    // The console has ended: a line left without its '\n' counts as a whole one.
    template <typename OnLine>
    void finish(OnLine&& onLine) {
        if (!line_.empty()) end(onLine);
    }
    void finish() {
        finish([](const std::string&) {});
    }

    // The failure lines ended so far (readable from any thread, for a progress line).
    uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
    // And the line under way when it reports one: the count as the console stands now.
    uint64_t failuresSoFar() const { return failures() + (isFailureLine(line_) ? 1 : 0); }
    // The line under way (checkpoints and saved boards keep it with the count).
    const std::string& line() const { return line_; }
    void setState(uint64_t failures, std::string line) {
        failures_.store(failures, std::memory_order_relaxed);
        line_ = std::move(line);
    }

private:
    template <typename OnLine>
    void end(OnLine& onLine) {
        if (isFailureLine(line_)) failures_.fetch_add(1, std::memory_order_relaxed);
        onLine(std::as_const(line_));
        line_.clear();
    }

    std::atomic<uint64_t> failures_{0};
    std::string line_;
};

}  // namespace iop
