/*
 * Runs one board under a GDB session over TCP, from listening to the final status.
 * runUnderDebugger builds the board, starts its time limits and waits in acceptDebugger until a
 * client connects or one of the board's end descriptors fires. While the stub serves, console text
 * passes through Console to the output, the failure counter and the stub, and monitor commands
 * reach the board through BoardMonitor. The way the session ended decides whether the board is
 * ended, resumed to its own stop or left as it is. Teardown has a fixed order: join the soak
 * thread, read the summary, destroy the board, close the trace.
 */
#include "sim/modes/gdb_server.h"
#include "sim/trace.h"

#include "sim/analysis/profile_format.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sim/analysis/console_lines.h"
#include "sim/io/output_file.h"
#include "sim/io/summary_line.h"

namespace iop {

namespace {

// Closes its descriptor at the end of the scope; -1 means it holds none. Keep one Fd for each
// descriptor, since a copy would close the same number a second time.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Listens on address:port and takes the first debugger that connects; later ones are refused.
// endFds: readable when the run must end (timeout, signal) before anyone connected; -1 is returned
// then with error empty.
int acceptDebugger(const DebugOptions& options, const std::vector<int>& endFds, std::FILE* err, std::string& error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options.port);
    // inet_pton returns 1 for dotted IPv4 text alone, so a host name such as localhost is refused
    // here, before a socket is made.
    if (inet_pton(AF_INET, options.address.c_str(), &sa.sin_addr) != 1) {
        error = fmt::format("--gdb-address {}: accepted: an IPv4 address such as 127.0.0.1", options.address);
        return -1;
    }
    Fd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int on = 1;
    // The chain stops at the first call that fails, so errno in the message belongs to that call.
    // SO_REUSEADDR has to be set before bind to have an effect there; it lets a new run take a
    // port whose old connections are still in TIME_WAIT.
    if (listener.fd < 0 || setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(listener.fd, 1) != 0) {
        error = fmt::format("cannot listen for the debugger on {}:{}: {}", options.address, options.port,
                            std::strerror(errno));
        return -1;
    }
    // With port 0 the kernel picks the port at bind, so the address is read back; sin_port then
    // holds the real port in network byte order.
    socklen_t len = sizeof sa;
    getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (!options.quiet || options.port == 0) {  // a port picked here must be named, even when quiet
        std::fprintf(err, "iopsim: waiting for the debugger on %s:%u\n", options.address.c_str(), ntohs(sa.sin_port));
        std::fflush(err);
    }
    // Entry 0 is the listener and the end descriptors follow it, which is why the check after poll
    // starts at 1.
    std::vector<pollfd> fds{{listener.fd, POLLIN, 0}};
    for (int end : endFds) fds.push_back({end, POLLIN, 0});
    for (;;) {
        // There is no timeout here: the wait ends through a connection, an end descriptor or an
        // error. A signal handler that interrupts poll gives EINTR, and the wait starts again.
        if (poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
            if (errno == EINTR) continue;
            error = fmt::format("waiting for the debugger: {}", std::strerror(errno));
            return -1;
        }
        // End descriptors are looked at before accepting, so an end wins when a debugger is
        // waiting at the same moment. Leaving error empty tells the caller that this is an end and
        // not a failure.
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0) return -1;
        const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // packets are small and answered one by one
            return fd;
        }
        // These three concern one attempt, for example a client that went away before it was
        // accepted (ECONNABORTED), so the loop polls again.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
            error = fmt::format("accepting the debugger's connection: {}", std::strerror(errno));
            return -1;
        }
    }
}

// The console as the fleet shows one board's: straight through, failure lines counted.
class Console {
public:
    explicit Console(std::FILE* out) : out_(out) {}
    // The flush puts the text on out before the stub is handed it. The text is counted whether or
    // not a stub is attached.
    void write(std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
        lines_.write(text);
        if (stub) stub->consoleOutput(text);
    }
    void finish() { lines_.finish(); }
    uint64_t failures() const { return lines_.failures(); }
    // With the line not yet ended, when it reports a failure.
    uint64_t failuresSoFar() const { return lines_.failuresSoFar(); }
    // Not owned. Set only around serve(), so output from a board that runs on after a detach goes
    // to out alone.
    GdbStub* stub = nullptr;

private:
    std::FILE* out_;
    ConsoleLines lines_;
};

// The monitor commands on this board, its console's failure count and its trace.
class BoardMonitor : public MonitorTarget {
public:
    BoardMonitor(Board& board, Trace& trace, const Console& console, std::string tracePath)
        : board_(board), trace_(trace), console_(console), tracePath_(std::move(tracePath)) {}

    uint8_t leds() override { return board_.leds(); }
    uint64_t passes() override { return board_.passesDone(); }
    // StopReason::None means the board has not stopped, so the line says it is held. The count is
    // failuresSoFar because a held board may have printed only part of a line.
    std::string summaryLine() override {
        const StopReason r = board_.stopReason();
        const std::string stop = r == StopReason::None ? "held by the debugger"
                                                       : fmt::format("stopped: {}", stopReasonName(r));
        return boardLine({stop, board_.passesDone(), std::nullopt, console_.failuresSoFar(), board_.instructions(),
                          board_.leds(), board_.liveObjects(), std::nullopt});
    }
    std::vector<Object> objects() override {
        std::vector<Object> out;
        for (auto& [handle, kind] : board_.objectList()) out.push_back({handle, std::move(kind)});
        return out;
    }
    bool addFault(const std::string& spec, std::string& error) override { return board_.addFault(spec, error); }
    std::vector<std::string> faults() override { return board_.faultSettings(); }
    bool saveBoard(const std::string& path, std::string& error) override { return board_.saveTo(path, error); }
    bool checkpoint(std::string& error) override { return board_.checkpointHere(error); }
    // The current trace is closed first, and a write error found then is reported under the old
    // path with no new file opened. An empty path just ends tracing. When the new file cannot be
    // opened the stored path is cleared, so a later error does not name it.
    bool traceTo(const std::string& path, std::string& error) override {
        if (!trace_.close()) {
            error = fmt::format("--trace {}: writing failed: {}", tracePath_, trace_.error());
            return false;
        }
        tracePath_ = path;
        if (path.empty() || trace_.openFile(path)) return true;
        error = fmt::format("cannot be opened for writing: {}", outputErrorText(errno));
        tracePath_.clear();
        return false;
    }
    bool count(const std::string& function, std::string& error) override {
        return board_.countFunction(function, error);
    }
    bool writeProfile(const std::string& path, std::string& error) override {
        const std::optional<Profile> p = board_.profileSoFar();
        // Without a profile the base class gives the answer, as in resetProfile.
        if (!p) return MonitorTarget::writeProfile(path, error);
        std::FILE* file = openOutputFile(path);
        const ProfileRun run{"", "not yet (monitor profile: the run goes on)", false};
        bool ok = file && iop::writeProfile(*p, run, profileFormat_, file);
        // Saved before fclose can change errno. fclose stands ahead of ok in the next line so that
        // the file is closed even after a failed write, and a failure while flushing at close also
        // makes the result false.
        const int failure = errno;
        ok = file && std::fclose(file) == 0 && ok;
        if (!ok) error = fmt::format("{}: cannot be written: {}", path, outputErrorText(failure ? failure : errno));
        return ok;
    }
    bool resetProfile(std::string& error) override {
        if (board_.resetProfile()) return true;
        return MonitorTarget::resetProfile(error);
    }
    void setProfileFormat(ProfileFormat format) { profileFormat_ = format; }
    std::string countSoFar() override {
        const std::optional<CountResult>& c = board_.countSoFar();
        if (!c) return "";
        return fmt::format("count {}: {} calls, {} instructions", c->label, c->calls, c->instructions);
    }
    bool extendBudget(uint64_t n, std::string&) override {
        board_.extendBudget(n);
        return true;
    }
    std::optional<uint64_t> budgetLeft() override { return board_.budgetLeft(); }

private:
    Board& board_;
    Trace& trace_;
    const Console& console_;
    std::string tracePath_;
    ProfileFormat profileFormat_ = ProfileFormat::Callgrind;
};

}  // namespace

// The same test as in acceptDebugger, so text accepted here is not refused there.
bool isIpv4Address(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

DebugOutcome runUnderDebugger(const Image& image, BoardConfig config, const DebugOptions& options, std::FILE* out,
                              std::FILE* err) {
    DebugOutcome result;
    // Read before config is moved into the board, so an outcome of a failed set-up carries the
    // seed too.
    result.board.seed = config.crypto.seed;
    auto fail = [&](std::string message) {
        result.board.error = std::move(message);
        result.status = kExitHostError;
        return result;
    };

    Trace trace;
    if (!options.tracePath.empty() && !trace.openFile(options.tracePath))
        return fail(
            fmt::format("--trace {}: cannot be opened for writing: {}", options.tracePath, outputErrorText(errno)));
    // trace and console are declared before board and so outlive it on every return path; the
    // board is given the trace, and its write hook refers to console.
    Console console(out);
    config.console.write = [&console](std::string_view text) { console.write(text); };
    config.holdAtLimits = true;
    if (options.quiet)
        config.status = nullptr;
    else
        config.status = [err](const std::string& line) { std::fprintf(err, "%s\n", line.c_str()); };

    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(image, std::move(config), trace);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    std::string error;
    board->startWatchdog();  // --timeout bounds the wait for the debugger too
    // --duration, from the same moment: the board stops at its next pass start after it.
    std::mutex soakLock;
    std::condition_variable soakCv;
    bool sessionOver = false;
    std::thread soak;
    if (options.durationSeconds > 0)
        soak = std::thread([&] {
            std::unique_lock lock(soakLock);
            if (!soakCv.wait_for(lock, std::chrono::duration<double>(options.durationSeconds),
                                 [&] { return sessionOver; }))
                board->stopAtNextPass();
        });
    // Has to run on each path that leaves after the thread has started: destroying a joinable
    // std::thread calls std::terminate. The flag is set under the lock so the waiter cannot miss
    // it between its test and its sleep. Without a duration there is no thread and the join is
    // skipped.
    auto endSoak = [&] {
        {
            std::lock_guard lock(soakLock);
            sessionOver = true;
        }
        soakCv.notify_all();
        if (soak.joinable()) soak.join();
    };
    Fd connection{acceptDebugger(options, board->endFds(), err, error)};
    if (connection.fd < 0 && !error.empty()) {
        endSoak();
        return fail(error);
    }

    if (connection.fd >= 0) {
        BoardMonitor monitor(*board, trace, console, options.tracePath);
        // A format name that does not parse falls back to Callgrind.
        monitor.setProfileFormat(parseProfileFormat(options.profileFormat).value_or(ProfileFormat::Callgrind));
        GdbStub stub(board->debugger(), connection.fd, &monitor);
        console.stub = &stub;
        result.end = stub.serve();
        console.stub = nullptr;
        switch (result.end) {
        case SessionEnd::Killed: board->debugger().endByDebugger(); break;
        case SessionEnd::Closed: break;
        case SessionEnd::Detached:
            if (!stub.finished()) {
                // A board held by a limit ends with it; any other runs on to its own stop.
                if (!options.quiet)
                    std::fprintf(err, "iopsim: the debugger detached; %s\n",
                                 board->stopReason() == StopReason::None ? "the program runs on"
                                                                         : "the run ends with its stop");
                // resume returns at each stop event. Kinds other than these four do not end the
                // run, so the board is resumed again; Held has to count as an end, since
                // holdAtLimits is set above.
                for (;;) {
                    const StopEvent::Kind k = board->debugger().resume(false).kind;
                    if (k == StopEvent::Kind::Exited || k == StopEvent::Kind::Faulted ||
                        k == StopEvent::Kind::Ended || k == StopEvent::Kind::Held)
                        break;
                }
            }
            break;
        case SessionEnd::Lost:
            // Printed even when quiet, because this end turns the process status into
            // kExitHostError.
            std::fprintf(err, "iopsim: the connection to the debugger closed while the program could still run; "
                              "the run ends here\n");
            board->debugger().endByDebugger();
            result.stopNote = "stopped: debugger connection lost";
            break;
        case SessionEnd::Stopped:
            break;  // the board's summary names the timeout or the signal
        }
    } else {
        result.end = SessionEnd::Stopped;  // the run ended before a debugger came
    }
    endSoak();
    // Completes the last line before failures() is read, which, unlike failuresSoFar, leaves out a
    // line not yet ended.
    console.finish();
    result.board.summary = board->summary();
    result.board.failures = console.failures() + result.board.summary.earlierFailures;
    // The board goes before the trace is closed, so nothing it writes while being destroyed can
    // come after the check for write errors.
    board.reset();
    if (!trace.close())
        result.board.hostError = fmt::format("--trace {}: writing failed: {}", options.tracePath, trace.error());
    // Needs hostError already set, as boardStatus reads the outcome. A lost connection overrides
    // whatever status the board would have had.
    result.status = result.end == SessionEnd::Lost ? int(kExitHostError) : boardStatus(result.board);
    return result;
}

}  // namespace iop
