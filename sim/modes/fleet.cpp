#include "sim/modes/fleet.h"
#include "sim/trace.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "sim/analysis/console_lines.h"
#include "sim/io/output_file.h"

namespace iop {

namespace {

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string clock(double seconds) {
    const auto s = uint64_t(seconds < 0 ? 0 : seconds);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// One board's console: counts failure lines and, with several boards, prefixes every line; in
// ConsoleMode::Failures it passes on only the lines that matter.
class ConsoleSplitter {
public:
    // live: flush every piece (a terminal); otherwise the stream's buffer is flushed by the
    // supervisor, at each stop, before a status line or a read of input, and at the end: no write
    // per line.
    ConsoleSplitter(std::FILE* out, std::mutex& lock, std::string prefix, bool live, ConsoleMode mode)
        : out_(out), lock_(lock), prefix_(std::move(prefix)), live_(live), mode_(mode) {}

    void write(std::string_view text) {
        const bool whole = prefix_.empty() && mode_ == ConsoleMode::Full;
        if (whole && out_) {
            std::lock_guard g(lock_);
            std::fwrite(text.data(), 1, text.size(), out_);
            if (live_) std::fflush(out_);
        }
        lines_.write(text, [&](const std::string& line) { endLine(line, !whole); });
    }
    void flush() {
        if (!out_ || live_) return;
        std::lock_guard g(lock_);
        std::fflush(out_);
    }
    void finish() {
        const bool whole = prefix_.empty() && mode_ == ConsoleMode::Full;
        // A last line printed on its own gets the end it lacks.
        lines_.finish([&](const std::string& line) { endLine(whole ? line : line + '\n', !whole); });
    }
    // The board whose console this is, for the pass each line belongs to (set before it runs).
    void setBoard(const Board* board) { board_ = board; }
    uint64_t failures() const { return lines_.failures(); }
    ConsoleChecks checks;

private:
    void endLine(const std::string& line, bool print) {
        std::string_view text(line);
        if (text.ends_with('\n')) text.remove_suffix(1);
        const LinePlace place = checks.line(text, board_ ? board_->currentPass() : 0);
        if (out_ && print && (mode_ == ConsoleMode::Full || isNotableLine(line))) {
            // A line kept out of a long soak's console says where it belongs.
            const std::string where = mode_ == ConsoleMode::Failures ? placePrefix(place) : "";
            std::lock_guard g(lock_);
            std::fprintf(out_, "%s%s%s", prefix_.c_str(), where.c_str(), line.c_str());
            if (live_) std::fflush(out_);
        }
    }

    std::FILE* out_;
    std::mutex& lock_;
    std::string prefix_;
    bool live_;
    ConsoleMode mode_;
    ConsoleLines lines_;
    const Board* board_ = nullptr;
};

}  // namespace

uint64_t boardSeed(uint64_t base, unsigned index) { return index == 0 ? base : splitmix64(base + index); }

int boardStatus(const BoardOutcome& o) {
    if (!o.error.empty() || !o.hostError.empty()) return kExitHostError;
    return o.summary.boardStatus(o.failures);
}

int fleetStatus(const std::vector<BoardOutcome>& outcomes) {
    int worst = kExitOk;
    for (const BoardOutcome& o : outcomes) worst = std::max(worst, boardStatus(o));
    return worst;
}

uint64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

std::vector<BoardOutcome> runFleet(const Image& image, const BoardConfig& base, const FleetOptions& options,
                                   std::FILE* out, std::FILE* err) {
    const unsigned n = std::max(1u, options.boards);
    const unsigned threadCount = options.threads == 0 ? n : std::min(n, options.threads);
    // Boards of a fleet split over processes keep their numbers: prefixes, trace files and seeds.
    const unsigned first = options.firstBoard;
    const bool several = n > 1 || first > 0;
    std::mutex outLock, errLock;
    std::vector<BoardOutcome> outcomes(n);
    const bool live = out && options.terminal;
    std::vector<std::unique_ptr<ConsoleSplitter>> consoles;
    std::vector<std::unique_ptr<Trace>> traces;
    // A board exists from its start to its stop; the supervisor reads it under boardsLock.
    std::mutex boardsLock;
    std::vector<std::unique_ptr<Board>> boards(n);
    std::vector<uint64_t> finishedPasses(n, 0);
    std::atomic<unsigned> next{0}, finished{0};
    bool stopping = false;  // under boardsLock

    for (unsigned i = 0; i < n; ++i) {
        consoles.push_back(std::make_unique<ConsoleSplitter>(
            out, outLock, several ? fmt::format("[b{}] ", first + i) : "", live, options.console));
        traces.push_back(std::make_unique<Trace>());
        outcomes[i].index = first + i;
        outcomes[i].seed = boardSeed(base.crypto.seed, first + i);
    }

    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

    StopRequest& stopRequest = base.stopRequest ? *base.stopRequest : processStopRequest();
    auto runOne = [&](unsigned i) {
        BoardOutcome& outcome = outcomes[i];
        // After SIGINT or SIGTERM the boards still waiting for a thread do not start.
        if (const int signal = stopRequest.raised()) {
            outcome.summary.reason = StopReason::Signal;
            outcome.summary.signal = signal;
            return;
        }
        Trace& trace = *traces[i];
        ConsoleSplitter& console = *consoles[i];
        const std::string tracePath =
            options.tracePath.empty() ? "" : several ? fmt::format("{}.{}", options.tracePath, first + i) : options.tracePath;
        if (!tracePath.empty() && !trace.openFile(tracePath)) {
            outcome.error =
                fmt::format("--trace {}: cannot be opened for writing: {}", tracePath, outputErrorText(errno));
            return;
        }
        BoardConfig config = base;
        config.crypto.seed = outcome.seed;
        config.console.write = [&console](std::string_view text) { console.write(text); };
        config.console.flush = [&console] { console.flush(); };
        if (options.quiet) {
            config.status = nullptr;
        } else {
            const std::string prefix = several ? fmt::format("[b{}] ", first + i) : "";
            // After the console text before it, when both streams go to one file.
            config.status = [&errLock, err, prefix, &console](const std::string& line) {
                console.flush();
                std::lock_guard g(errLock);
                std::fprintf(err, "%s%s\n", prefix.c_str(), line.c_str());
            };
        }
        if (options.prepare) options.prepare(i, config, trace);
        outcome.seed = config.crypto.seed;
        std::unique_ptr<Board> board;
        try {
            board = std::make_unique<Board>(image, std::move(config), trace);
        } catch (const std::exception& e) {
            outcome.error = e.what();
            return;
        }
        Board* running = board.get();
        console.setBoard(running);
        {
            // Under the lock, so a soak's end reaches a board started at that moment.
            std::lock_guard g(boardsLock);
            if (stopping) running->stopAtNextPass();
            boards[i] = std::move(board);
        }
        outcome.summary = running->run();
        console.finish();
        console.flush();
        outcome.failures = console.failures() + outcome.summary.earlierFailures;
        console.setBoard(nullptr);
        outcome.checks = console.checks;
        {
            std::lock_guard g(boardsLock);
            finishedPasses[i] = outcome.summary.passes;
            board = std::move(boards[i]);
        }
        board.reset();  // outside the lock: closing a board takes a while
        if (!trace.close())
            outcome.hostError = fmt::format("--trace {}: writing failed: {}", tracePath, trace.error());
        traces[i].reset();  // its file, too: a campaign runs more boards than a process may hold files open
    };

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (unsigned i; (i = next.fetch_add(1)) < n;) {
                runOne(i);
                if (options.finished) options.finished(i, outcomes[i]);
                finished.fetch_add(1);
            }
        });
    }

    // The supervisor: ends a soak after its duration and keeps the progress line fresh.
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    std::thread supervisor([&] {
        // It flushes the boards' console: a reader that takes nothing must not hold it (and with it
        // the console's lock) past the boards' timeout, when they all start now.
        if (base.timeoutSeconds > 0 && threadCount == n)
            setWriteDeadline(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(base.timeoutSeconds)));
        const bool tty = err && isatty(fileno(err));
        const double period = tty ? 0.5 : 5.0;
        bool stopped = false;
        double nextTick = period;
        std::unique_lock lock(doneLock);
        while (!done) {
            // Woken at the soak's end as well as at each tick: the duration is kept to the moment,
            // whatever the period of the progress line.
            double wakeAt = nextTick;
            if (options.durationSeconds > 0 && !stopped) wakeAt = std::min(wakeAt, options.durationSeconds);
            doneCv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, wakeAt - elapsed())));
            if (done) break;
            const double t = elapsed();
            if (options.durationSeconds > 0 && t >= options.durationSeconds && !stopped) {
                std::lock_guard g(boardsLock);
                stopping = true;
                for (auto& b : boards)
                    if (b) b->stopAtNextPass();
                stopped = true;
            }
            if (t < nextTick) continue;
            while (nextTick <= t) nextTick += period;
            if (out) {
                std::lock_guard g(outLock);
                std::fflush(out);
            }
            if (!options.progress || options.quiet) continue;
            uint64_t passes = 0, failures = 0;
            unsigned running = 0;
            {
                std::lock_guard g(boardsLock);
                for (unsigned i = 0; i < n; ++i) {
                    passes += boards[i] ? boards[i]->passesDone() : finishedPasses[i];
                    failures += consoles[i]->failures();
                    running += boards[i] ? 1 : 0;
                }
            }
            const double rate = t > 0 ? passes / t : 0;
            const unsigned done = finished.load();
            std::string remaining = "--:--:--";
            if (options.durationSeconds > 0) remaining = clock(options.durationSeconds - t);
            else if (threadCount < n && done > 0) remaining = clock(t / done * (n - done));
            else if (base.passes != 0 && rate > 0) remaining = clock((double(base.passes) * n - passes) / rate);
            // With more boards than threads, how many have stopped says more than the passes do.
            const std::string boardsDone = threadCount < n ? fmt::format("boards {}/{}, ", done, n) : "";
            // A log (no terminal) gets a line each period; it also says how many boards are still at it.
            const std::string runningText = tty ? "" : fmt::format(", boards running {}", running);
            const std::string line =
                fmt::format("{}passes {} ({:.1f}/s), failures {}{}, elapsed {}, remaining {}", boardsDone, passes,
                            rate, failures, runningText, clock(t), remaining);
            std::lock_guard g(errLock);
            if (tty) std::fprintf(err, "\r\033[K%s", line.c_str());
            else std::fprintf(err, "%s\n", line.c_str());
            std::fflush(err);
        }
        if (options.progress && !options.quiet && tty) {
            std::lock_guard g(errLock);
            std::fprintf(err, "\r\033[K");
        }
    });

    for (auto& t : threads) t.join();
    if (out) std::fflush(out);
    {
        std::lock_guard g(doneLock);
        done = true;
    }
    doneCv.notify_all();
    supervisor.join();
    return outcomes;
}

}  // namespace iop
