// Output files and standard output that never hold a run past its end. A reader that takes
// nothing (a full pipe, a FIFO nobody reads, a terminal on hold) blocks a plain write for ever,
// and then neither --timeout nor a signal could end the run. Here a write waits for its reader
// only while the run may go on; once it must end (the calling thread's write deadline, a board's
// --timeout, has passed, or SIGINT/SIGTERM raised the process's stop request) the reader gets
// kOutputGrace to take each piece, and the stream fails with ECANCELED if it does not.
//
// Every output file is opened without waiting: a FIFO must have its reader already (a FIFO
// without one is refused at once, not waited for).
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace iop {

inline constexpr std::chrono::milliseconds kOutputGrace{1000};

// Opens path for writing (created or truncated); null with errno set when it cannot be.
std::FILE* openOutputFile(const std::string& path);
// A stream writing to fd (standard output), which stays open when the stream is closed. onFailure,
// when given, is called once, from the writing thread, when a write fails.
std::FILE* outputStream(int fd, std::function<void(int error)> onFailure = {});
// What an errno from these streams means, for a one-line message: strerror's text, except for a
// FIFO without a reader (ENXIO) and a reader that took nothing after the run had to end (ECANCELED).
std::string outputErrorText(int error);

// The time after which writes of the calling thread stop waiting for their reader (none: only a
// signal ends the wait). A board sets it as its --timeout clock starts.
void setWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace iop
