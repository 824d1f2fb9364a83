// Stops that always happen: --timeout ends the run whatever the board is doing (kernel calls,
// waiting for console input, waiting for the debugger), SIGINT and SIGTERM end it with the stop
// written, the console and trace flushed and the summary printed; a second signal ends it at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "board_harness.h"
#include "sim/io/stop_request.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// iopsim as a child process with its standard streams where the test wants them.
class Iopsim {
public:
    // stdinFd/stdoutFd: descriptors of the test's to give the child (-1: /dev/null, and a file).
    Iopsim(std::vector<std::string> args, const fs::path& dir, int stdinFd = -1, int stdoutFd = -1)
        : out_(dir / "stdout"), err_(dir / "stderr") {
        args.insert(args.begin(), IOPSIM_PATH);
        started_ = Clock::now();
        pid_ = spawnChild(std::move(args), {.stdinFd = stdinFd, .stdoutFd = stdoutFd, .out = out_, .err = err_});
    }
    ~Iopsim() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    void signal(int number) { kill(pid_, number); }
    // The exit status, or -1 when it did not exit by itself within limit (it is killed then).
    int wait(double limit) {
        const int status = waitChild(pid_, std::chrono::duration<double>(limit));
        seconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
        return status;
    }
    // Waits until standard error holds text matching re (or limit passes); the match's first group.
    std::string waitForErr(const std::regex& re, double limit) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(limit);
        std::smatch m;
        while (Clock::now() < deadline) {
            const std::string text = err();
            if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }
    double seconds() const { return seconds_; }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    Clock::time_point started_;
    double seconds_ = 0;
};

class IopsimStop : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("iopsim_stop_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

// The watchdog's stop is taken by the CPU's own thread at the next block, so it cannot be lost
// while the CPU is between runs, in a kernel call or a host call: many timeouts against the
// application, from a microsecond (as the CPU starts) to a good part of a pass, all end the run.
TEST(BoardTimeout, EndsTheApplicationWhereverItIs) {
    const LoadResult loaded = loadElfFile(applicationElf());
    ASSERT_TRUE(std::holds_alternative<Image>(loaded));
    const Image& image = std::get<Image>(loaded);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        Trace trace;
        BoardConfig config;
        config.timeoutSeconds = i < 30 ? 1e-6 * (i + 1) : 0.003 * (i - 29);
        config.maxInstructions = 100'000'000;  // a lost timeout ends here instead of never
        config.console.write = [](std::string_view) {};
        config.console.readChar = [] { return -1; };
        Board board(image, std::move(config), trace);
        const auto start = Clock::now();
        const RunSummary s = board.run();
        EXPECT_EQ(s.reason, StopReason::Timeout);
        EXPECT_EQ(s.processStatus(), kExitTimeout);
        // A sanity bound, not a speed goal: the run stopped instead of going on.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
    }
}

// A stop request raised from outside (as SIGINT raises the process's) ends the run at its next block.
TEST(BoardTimeout, OutsideRequestEndsTheRunWithTheSignal) {
    StopRequest request;
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        request.raise(SIGTERM);
    });
    const BoardRun run = runElf(applicationElf(), [&](BoardConfig& c) {
        c.stopRequest = &request;
        c.maxInstructions = 0;
    });
    raiser.join();
    EXPECT_EQ(run.summary.reason, StopReason::Signal);
    EXPECT_EQ(run.summary.signal, SIGTERM);
    EXPECT_EQ(run.summary.processStatus(), 128 + SIGTERM);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back()["ev"], "stop");
    EXPECT_EQ(run.events.back()["signal"], SIGTERM);
}

TEST_F(IopsimStop, TimeoutEndsTheApplicationEveryTime) {
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Iopsim iopsim({applicationElf(), "--timeout", "0.3"}, dir);
        EXPECT_EQ(iopsim.wait(60), kExitTimeout) << iopsim.err();
        EXPECT_NE(iopsim.err().find("stopped: timeout"), std::string::npos) << iopsim.err();
    }
}

// SYS_READC waits for console input; the run's timeout ends the wait. At the end of input the
// call answers -1.
TEST_F(IopsimStop, ConsoleInputWaitEndsWithTheTimeoutAndEndOfInputAnswersMinusOne) {
    const std::string prog = targetElf("readc_prog");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        Iopsim waiting({prog, "--timeout", "0.5"}, dir, fds[0]);  // the write end stays open: no input, no end
        EXPECT_EQ(waiting.wait(30), kExitTimeout) << waiting.err();
        EXPECT_EQ(waiting.out(), "");
        EXPECT_LT(waiting.seconds(), 20.0);
    }
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    close(fds[1]);
    Iopsim reading({prog, "--timeout", "30"}, dir, fds[0]);
    close(fds[0]);
    EXPECT_EQ(reading.wait(30), kExitOk) << reading.err();
    EXPECT_EQ(reading.out(), "got 97\ngot 98\nend of input\nexit(0) called\n");
}

// Standard output that is no terminal is buffered, yet a guest that reads its console input has
// what it wrote before shown first: each byte is given only after the line answering the one
// before has reached the file. Standard error in the same file: the lamp rows come after the
// console lines before them.
TEST_F(IopsimStop, BufferedConsoleIsFlushedBeforeInputIsReadAndBeforeEachStatusLine) {
    const std::string prog = targetElf("readc_prog");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Iopsim reading({prog, "--timeout", "60"}, dir, fds[0]);
    close(fds[0]);
    std::string expected;
    for (const char c : std::string("ab")) {
        ASSERT_EQ(write(fds[1], &c, 1), 1);
        expected += fmt::format("got {}\n", int(c));
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (reading.out() != expected && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(reading.out(), expected);
    }
    close(fds[1]);
    EXPECT_EQ(reading.wait(30), kExitOk) << reading.err();
    EXPECT_EQ(reading.out(), expected + "end of input\nexit(0) called\n");

    const fs::path both = dir / "both";
    pid_t pid = spawnChild({IOPSIM_PATH, targetElf("gpio_prog")}, {.out = both, .err = both});
    ASSERT_EQ(waitChild(pid, std::chrono::seconds(60)), kExitOk);
    const std::vector<std::string> lines = linesOf(slurp(both));
    std::vector<std::string> order;  // the LED lines and the lamp rows, as they come
    for (const std::string& line : lines)
        if (line.starts_with("led ") || line.starts_with("LED ")) order.push_back(line);
    const std::vector<std::string> expectedOrder = {
        "led 0d8000e0 = 0000802c", "LED ●○●○○●○● 0xA5", "led 0d8000e0 = 00a5802c", "LED ●●●●●●●● 0xFF",
        "led 0d8000e0 = 00ff802c", "LED ○○○○○○○○ 0x00", "led 0d8000e0 = 0000802c"};
    EXPECT_EQ(order, expectedOrder) << slurp(both);
}

// A debugger that connected and sends nothing, or none at all: the timeout ends the run, and so
// does SIGINT.
TEST_F(IopsimStop, WaitingForTheDebuggerEndsWithTheTimeoutOrASignal) {
    const std::regex port(R"(waiting for the debugger on 127\.0\.0\.1:(\d+))");
    {
        Iopsim none({"--gdb", "0", "--timeout", "0.5", applicationElf()}, dir);
        EXPECT_EQ(none.wait(30), kExitTimeout) << none.err();
        EXPECT_NE(none.err().find("stopped: timeout"), std::string::npos) << none.err();
    }
    for (const bool timeout : {true, false}) {
        SCOPED_TRACE(timeout ? "timeout" : "SIGINT");
        std::vector<std::string> args = {"--gdb", "0", applicationElf()};
        if (timeout) args.insert(args.begin(), {"--timeout", "0.5"});
        Iopsim iopsim(args, dir);
        const std::string p = iopsim.waitForErr(port, 30);
        ASSERT_FALSE(p.empty()) << iopsim.err();
        const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(std::stoi(p)));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        if (!timeout) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            iopsim.signal(SIGINT);
        }
        EXPECT_EQ(iopsim.wait(30), timeout ? kExitTimeout : 128 + SIGINT) << iopsim.err();
        EXPECT_NE(iopsim.err().find(timeout ? "stopped: timeout" : "stopped: signal SIGINT"), std::string::npos)
            << iopsim.err();
        close(sock);
    }
}

// SIGINT and SIGTERM: the stop is written to the trace, the trace and console end with whole
// lines, the summary names the signal and the status is 128 + its number.
TEST_F(IopsimStop, SignalEndsTheRunWithItsStopTraceAndSummary) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const fs::path trace = dir / "trace.jsonl";
        Iopsim iopsim({applicationElf(), "--boards", "2", "--trace", trace.string()}, dir);
        // Let it run into its passes first.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (iopsim.out().size() < 10000 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        iopsim.signal(sig);
        EXPECT_EQ(iopsim.wait(30), 128 + sig) << iopsim.err();
        const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        const std::string err = iopsim.err();
        EXPECT_NE(err.find("iopsim: board 1: stopped: signal " + name), std::string::npos) << err;
        EXPECT_NE(err.find(fmt::format("status {}: ended by {}", 128 + sig, name)), std::string::npos) << err;
        const std::string out = iopsim.out();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n') << "the console ends with a whole line";
        for (const int board : {0, 1}) {
            std::istringstream lines(slurp(fmt::format("{}.{}", trace.string(), board)));
            nlohmann::json last;
            size_t count = 0;
            for (std::string line; std::getline(lines, line); ++count) {
                ASSERT_NO_THROW(last = nlohmann::json::parse(line)) << "board " << board << " line " << count;
            }
            EXPECT_GT(count, 100u);
            EXPECT_EQ(last["ev"], "stop") << last.dump();
            EXPECT_EQ(last["signal"], sig) << last.dump();
        }
    }
}

// Waits until the pipe's reader end holds bytes and no more arrive for a while: the writer is
// blocked. False when that did not happen within 30 s.
bool waitUntilFull(int readFd) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    int queued = 0, before = -1;
    while ((queued != before || queued == 0) && Clock::now() < deadline) {
        before = queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ioctl(readFd, FIONREAD, &queued);
    }
    return queued > 0 && queued == before;
}

// A reader that takes nothing holds a write for ever; the run's timeout or a signal must still end
// the run, the reader given a grace of a second, and the summary then names what was not written.
TEST_F(IopsimStop, AReaderThatTakesNothingDoesNotHoldTheRunPastItsEnd) {
    struct Case {
        std::vector<std::string> options;
        bool signal;
        const char* stop;
    };
    const Case cases[] = {
        {{"--timeout", "1"}, false, "stopped: timeout;"},
        {{}, true, "stopped: signal SIGTERM;"},
        // Several boards share standard output with the thread that flushes it now and then.
        {{"--boards", "2", "--timeout", "1"}, false, "board 1: stopped: timeout;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::vector<std::string> args = {applicationElf()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Iopsim iopsim(args, dir, -1, fds[1]);
        close(fds[1]);
        ASSERT_TRUE(waitUntilFull(fds[0])) << "standard output never filled";
        if (c.signal) iopsim.signal(SIGTERM);
        EXPECT_EQ(iopsim.wait(30), c.signal ? 128 + SIGTERM : kExitHostError) << iopsim.err();
        const std::string err = iopsim.err();
        EXPECT_NE(err.find("iopsim: standard output: writing failed: the reader took nothing for 1000 ms once the "
                           "run had to end"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.stop), std::string::npos) << err;
        close(fds[0]);
    }
    // The same for a trace to a FIFO whose reader takes nothing.
    const std::string fifo = (dir / "trace.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        Iopsim iopsim({applicationElf(), "--trace", fifo, "--timeout", "1"}, dir);
        EXPECT_EQ(iopsim.wait(30), kExitHostError) << iopsim.err();
        const std::string err = iopsim.err();
        EXPECT_NE(err.find(fmt::format("iopsim: --trace {}: writing failed: the reader took nothing", fifo)),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("iopsim: stopped: timeout;"), std::string::npos) << err;
    }
    close(reader);
    // A FIFO nobody reads is refused as it is opened, not waited for.
    Iopsim unread({applicationElf(), "--trace", fifo}, dir);
    EXPECT_EQ(unread.wait(30), kExitHostError) << unread.err();
    EXPECT_NE(unread.err().find(fmt::format("--trace {}: cannot be opened for writing: no reader at the other end", fifo)),
              std::string::npos)
        << unread.err();
}

// A reader that goes away (`| head -1`) is a failed write, not a SIGPIPE that ends the process
// unseen: the run ends at once with status 7, the summary on standard error and the trace whole.
TEST_F(IopsimStop, AReaderThatGoesAwayEndsTheRunWithTheSummary) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const fs::path trace = dir / "trace.jsonl";
    Iopsim iopsim({applicationElf(), "--trace", trace.string()}, dir, -1, fds[1]);
    close(fds[1]);
    std::string first;
    for (char c = 0; c != '\n' && read(fds[0], &c, 1) == 1;) first.push_back(c);
    close(fds[0]);
    EXPECT_EQ(first, "after gen cert err = 0\n");
    EXPECT_EQ(iopsim.wait(30), kExitHostError) << iopsim.err();
    const std::string err = iopsim.err();
    EXPECT_NE(err.find("iopsim: standard output: writing failed: Broken pipe\n"), std::string::npos) << err;
    EXPECT_NE(err.find("iopsim: stopped: host error;"), std::string::npos) << err;
    EXPECT_NE(err.find("status 7: the board could not do its own work"), std::string::npos) << err;
    const std::vector<std::string> lines = linesOf(slurp(trace));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(nlohmann::json::parse(lines.back())["ev"], "stop");
}

// The first signal gives a console reader that takes nothing (standard output is a full pipe) a
// grace of a second; the second signal ends the process at once.
TEST_F(IopsimStop, SecondSignalEndsAtOnce) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Iopsim iopsim({applicationElf()}, dir, -1, fds[1]);
    close(fds[1]);
    // Full: nothing more arrives for a while, so the board is blocked writing its console.
    ASSERT_TRUE(waitUntilFull(fds[0])) << "standard output never filled";
    iopsim.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(iopsim.running()) << "the first signal waits for the console to be written";
    iopsim.signal(SIGINT);
    EXPECT_EQ(iopsim.wait(10), 128 + SIGINT) << iopsim.err();
    close(fds[0]);
}

}  // namespace
}  // namespace iop::testing
