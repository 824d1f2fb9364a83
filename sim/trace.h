// The run's trace: one JSON object per line. Off by default, and then free: callers test
// enabled() before they build an event.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace iop {

class Trace {
public:
    Trace() = default;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    ~Trace();

    // Writes events to a file; false (with errno set) when it cannot be opened.
    bool openFile(const std::string& path);
    // Keeps events in memory (tests read them back with events()).
    void keepInMemory() { memory_ = true; }

    // Calls listener with every event as it happens (tests use it to look at guest memory then).
    void setListener(std::function<void(const nlohmann::ordered_json&)> listener) { listener_ = std::move(listener); }

    bool enabled() const { return !muted_ && (file_ != nullptr || memory_ || listener_); }
    // A board re-running what it ran before keeps its trace quiet until it passes new ground.
    void setMuted(bool muted) { muted_ = muted; }
    void event(const nlohmann::ordered_json& ev);
    const std::vector<nlohmann::ordered_json>& events() const { return events_; }

private:
    std::FILE* file_ = nullptr;
    bool memory_ = false;
    bool muted_ = false;
    std::function<void(const nlohmann::ordered_json&)> listener_;
    std::vector<nlohmann::ordered_json> events_;
};

}  // namespace iop
