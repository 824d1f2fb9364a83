// The run's trace: one JSON object per line. Off by default, and then free: callers test
// enabled() before they build an event.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace iop {

// One JSON value as one line of text, whatever bytes its strings hold (console text and symbol
// names come from the guest and its ELF). A string that is not UTF-8 is written with U+FFFD in
// place of each byte that is not part of a UTF-8 character, and its exact bytes follow as hex in a
// member named after it with "Hex" appended: {"text":"\ufffd","textHex":"ff"}. A string in an array
// (or the whole value) becomes such an object itself: {"text":"\ufffd","textHex":"ff"}. Valid text is
// written as it is.
std::string jsonLine(const nlohmann::json& value);
std::string jsonLine(const nlohmann::ordered_json& value);
// The exact bytes of object's string member key, as jsonLine wrote them (its "Hex" sibling where
// there is one). Throws as nlohmann does when the member is missing or not a string.
std::string jsonText(const nlohmann::json& object, const std::string& key);

// The trace's format: 2 writes addresses and PCs as hex text and a "console" event per line (1,
// which had no "format" member, wrote them as decimal numbers).
constexpr unsigned kTraceFormat = 2;
// An address or PC as the trace writes it, "0x100104fc": what a disassembly and a map file show.
std::string traceAddress(uint32_t address);

class Trace {
public:
    Trace() = default;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    ~Trace();

    // Writes events to a file; false (with errno set) when it cannot be opened.
    bool openFile(const std::string& path);
    // Flushes and closes the file; false when any write failed (error() says why).
    bool close();
    // The first write error ("No space left on device"), empty while every write went through.
    const std::string& error() const { return error_; }
    // Called once, from the writing thread, when a write fails: the run should end then.
    void setErrorListener(std::function<void()> listener) { errorListener_ = std::move(listener); }
    // Keeps events in memory (tests read them back with events()).
    void keepInMemory() { memory_ = true; }

    // Calls listener with every event as it happens (tests use it to look at guest memory then).
    void setListener(std::function<void(const nlohmann::ordered_json&)> listener) { listener_ = std::move(listener); }

    bool enabled() const { return !muted_ && (file_ != nullptr || memory_ || listener_); }
    // A board re-running what it ran before keeps its trace quiet until it passes new ground.
    void setMuted(bool muted) { muted_ = muted; }
    // Where an event happened on the board's clock: the guest instructions executed before it and
    // the pass it belongs to. With a clock set, every event ends with "insn" and "pass".
    struct Stamp {
        uint64_t instructions = 0;
        uint64_t pass = 0;
    };
    void setClock(std::function<Stamp()> clock) { clock_ = std::move(clock); }
    // Taken by value: events are built for the call, and the stamp is appended in place.
    void event(nlohmann::ordered_json ev);
    const std::vector<nlohmann::ordered_json>& events() const { return events_; }

private:
    void writeFailed(int err);

    std::FILE* file_ = nullptr;
    std::string error_;
    std::function<void()> errorListener_;
    bool memory_ = false;
    bool muted_ = false;
    std::function<void(const nlohmann::ordered_json&)> listener_;
    std::function<Stamp()> clock_;
    std::vector<nlohmann::ordered_json> events_;
};

}  // namespace iop
