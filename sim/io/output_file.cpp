#include "sim/io/output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/io/stop_request.h"

namespace iop {

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::optional<Clock::time_point> writeDeadline;

struct Stream {
    int fd = -1;
    bool own = false;      // closed with the stream
    bool regular = false;  // a regular file: writes never wait
    std::atomic<int> error{0};
    std::function<void(int)> onFailure;
};

// Whether the run must end: from then on a reader gets only kOutputGrace for each piece.
bool ending() {
    return processStopRequest().raised() != 0 || (writeDeadline && Clock::now() >= *writeDeadline);
}

int millisecondsUntil(Clock::time_point t) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return int(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// True once fd takes a write (or has an error the write will name); false when the reader took
// nothing for kOutputGrace after the run had to end.
bool waitWritable(int fd) {
    for (;;) {
        const bool last = ending();
        pollfd fds[2] = {{fd, POLLOUT, 0}, {processStopRequest().fd(), POLLIN, 0}};
        const int timeout = last ? int(kOutputGrace.count()) : writeDeadline ? millisecondsUntil(*writeDeadline) : -1;
        const int n = poll(fds, last ? 1 : 2, timeout);
        if (n < 0 && errno != EINTR) return true;  // the write says what is wrong
        if (n > 0 && fds[0].revents != 0) return true;
        if (n == 0 && last) return false;
        // A signal, or the deadline passed: the next round waits kOutputGrace at most.
    }
}

void fail(Stream& s, int error) {
    int expected = 0;
    if (s.error.compare_exchange_strong(expected, error) && s.onFailure) s.onFailure(error);
    errno = error;
}

// stdio's write: all of size, or 0 with errno set (stdio then marks the stream failed).
ssize_t writeStream(void* cookie, const char* buf, size_t size) {
    Stream& s = *static_cast<Stream*>(cookie);
    if (const int e = s.error.load()) {
        errno = e;
        return 0;
    }
    size_t done = 0;
    while (done < size) {
        // A piece no larger than PIPE_BUF fits a pipe that polls writable, so the write cannot block.
        if (!s.regular && !waitWritable(s.fd)) {
            fail(s, ECANCELED);
            return 0;
        }
        const size_t piece = s.regular ? size - done : std::min<size_t>(size - done, PIPE_BUF);
        const ssize_t n = write(s.fd, buf + done, piece);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            fail(s, n == 0 ? EIO : errno);
            return 0;
        }
    }
    return ssize_t(size);
}

int closeStream(void* cookie) {
    Stream* s = static_cast<Stream*>(cookie);
    const int rc = s->own ? close(s->fd) : 0;
    delete s;
    return rc;
}

std::FILE* streamOn(int fd, bool own, std::function<void(int)> onFailure) {
    struct stat st{};
    auto* s = new Stream;
    s->fd = fd;
    s->own = own;
    s->regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    s->onFailure = std::move(onFailure);
    std::FILE* f = fopencookie(s, "w", cookie_io_functions_t{nullptr, &writeStream, nullptr, &closeStream});
    if (!f) {
        const int e = errno;
        closeStream(s);
        errno = e;
    }
    return f;
}

}  // namespace

std::FILE* openOutputFile(const std::string& path) {
    // Non-blocking: a FIFO's open would wait for a reader, and its writes for room. The flag stays
    // on this descriptor of our own; the writes poll before they go.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return streamOn(fd, true, {});
}

std::FILE* outputStream(int fd, std::function<void(int)> onFailure) { return streamOn(fd, false, std::move(onFailure)); }

std::string outputErrorText(int error) {
    switch (error) {
    case ENXIO: return "no reader at the other end (accepted: a FIFO whose reader has it open already)";
    case ECANCELED:
        return "the reader took nothing for " + std::to_string(kOutputGrace.count()) +
               " ms once the run had to end (its timeout, or a signal)";
    default: return std::strerror(error);
    }
}

void setWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { writeDeadline = deadline; }

}  // namespace iop
