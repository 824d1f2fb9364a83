// Every run ends on time and says why, whatever holds it or ends it under the board: a --service
// call or load-time constructor that never returns (the supervisor ends the run kEndGrace after
// its timeout or signal), a library that crashes or exits, SIGHUP; and the reports it could not
// write are removed, never left as empty files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_harness.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int status = -1;
    std::string err;
    std::chrono::duration<double> took{};
};

class RunEnd : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("run_end_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // iopsim with args and the reports asked for, the environment's slip set; signal, when given,
    // is sent once the library says its call holds.
    Outcome iopsim(const std::vector<std::string>& args, const std::vector<std::string>& env, int signal = 0) {
        for (size_t i = 0; i + 1 < env.size(); i += 2) setenv(env[i].c_str(), env[i + 1].c_str(), 1);
        std::vector<std::string> argv = {IOPSIM_PATH, "--junit", path("junit.xml"), "--summary-json",
                                         path("summary.json")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(applicationElf());
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = spawnChild(argv, {.err = dir / "err"});
        for (size_t i = 0; i + 1 < env.size(); i += 2) unsetenv(env[i].c_str());
        Outcome o;
        if (pid <= 0) {
            ADD_FAILURE() << "cannot start " << IOPSIM_PATH;
            return o;
        }
        if (signal) {
            for (int i = 0; i < 600 && slurp(dir / "err").find("holding") == std::string::npos; ++i)
                std::this_thread::sleep_for(50ms);
            kill(pid, signal);
        }
        o.status = waitChild(pid, 60s);
        o.took = std::chrono::steady_clock::now() - start;
        o.err = slurp(dir / "err");
        return o;
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    void checkHeld(bool bySignal);
};

// The run held where the board cannot look at its stop: ended kEndGrace after the stop, with the
// stop's status, the call named and the reports removed.
struct HeldCase {
    const char* variable;
    const char* value;
    int signal;
    int status;
    const char* line;
};
const HeldCase kHeldCases[] = {
    {"ZEPC_TEST_SLIP", "hangs", 0, kExitTimeout,
     "stopped: timeout; the run did not end within 2 s of it: ZEPC_Encrypt did not return"},
    {"ZEPC_TEST_SLIP", "spins", 0, kExitTimeout, "ZEPC_Encrypt did not return"},
    {"ZEPC_TEST_LOAD", "hang", 0, kExitTimeout,
     "stopped: timeout; the run did not end within 2 s of it: the --service library's load-time constructor "
     "did not return"},
    {"ZEPC_TEST_SLIP", "hangs", SIGTERM, kExitSignalBase + SIGTERM,
     "stopped: signal SIGTERM; the run did not end within 2 s of it: ZEPC_Encrypt did not return"},
    {"ZEPC_TEST_SLIP", "hangs", SIGHUP, kExitSignalBase + SIGHUP, "stopped: signal SIGHUP;"},
};

void RunEnd::checkHeld(bool bySignal) {
    for (const HeldCase& c : kHeldCases) {
        if ((c.signal != 0) != bySignal) continue;
        SCOPED_TRACE(fmt::format("{}={} signal {}", c.variable, c.value, c.signal));
        std::vector<std::string> args = {"--passes", "1", "--service", IOP_SERVICE_SLIPS};
        if (!c.signal) args.insert(args.end(), {"--timeout", "1"});
        const Outcome o = iopsim(args, {c.variable, c.value}, c.signal);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
        EXPECT_LT(o.took, 20s);
        // Held in the constructor, the run never opened its reports.
        if (std::string_view(c.variable) != "ZEPC_TEST_LOAD") {
            EXPECT_NE(o.err.find(fmt::format("--junit {}: removed, the run ended before it was written",
                                             path("junit.xml"))),
                      std::string::npos)
                << o.err;
        }
        EXPECT_FALSE(fs::exists(path("junit.xml")));
        EXPECT_FALSE(fs::exists(path("summary.json")));
    }
}

TEST_F(RunEnd, AHeldRunEndsWithinTheGraceOfItsTimeout) { checkHeld(false); }
TEST_F(RunEnd, AHeldRunEndsWithinTheGraceOfItsSignal) { checkHeld(true); }

// A library that ends the process its own way inside a call: named, with status 10, never the
// status it chose or its signal's.
TEST_F(RunEnd, ALibraryThatCrashesOrExitsIsNamedWithStatusTen) {
    const struct {
        const char* slip;
        const char* line;
    } cases[] = {
        {"exit-0", "the library called exit() in ZEPC_Encrypt; the run ends here"},
        {"exit-3", "the library called exit() in ZEPC_Encrypt"},
        {"segv", "the library crashed with SIGSEGV in ZEPC_Encrypt"},
        {"aborts", "the library crashed with SIGABRT in ZEPC_Encrypt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slip);
        const Outcome o = iopsim({"--passes", "1", "--service", IOP_SERVICE_SLIPS}, {"ZEPC_TEST_SLIP", c.slip});
        EXPECT_EQ(o.status, kExitServiceBroken) << o.err;
        EXPECT_NE(o.err.find(fmt::format("iopsim: --service {}: {}", IOP_SERVICE_SLIPS, c.line)), std::string::npos)
            << o.err;
        EXPECT_FALSE(fs::exists(path("junit.xml")));
        EXPECT_FALSE(fs::exists(path("summary.json")));
    }
}

// Ends that are the board's: a thread the library left running does not change the status after
// the summary, and object information that names what the service never made is a breach.
TEST_F(RunEnd, TheBoardsEndHoldsAgainstWhatTheLibraryLeaves) {
    const Outcome left = iopsim({"--passes", "1", "--service", IOP_SERVICE_SLIPS}, {"ZEPC_TEST_SLIP", "leaves-thread"});
    EXPECT_EQ(left.status, kExitOk) << left.err;
    EXPECT_FALSE(nlohmann::json::parse(slurp(path("summary.json")), nullptr, false).is_discarded());

    const Outcome keys = iopsim({"--passes", "1", "--service", IOP_SERVICE_SLIPS}, {"ZEPC_TEST_SLIP", "all-keys"});
    EXPECT_EQ(keys.status, kExitServiceBroken) << keys.err;
    EXPECT_NE(keys.err.find("a (0,4) private key, but it was created as a"), std::string::npos) << keys.err;
}

// SIGHUP is SIGTERM's twin: the board stops at its next block, the reports are whole and the trace
// ends with its stop event.
TEST_F(RunEnd, SighupEndsTheRunAsSigtermDoes) {
    std::vector<std::string> argv = {IOPSIM_PATH, "--junit", path("junit.xml"), "--summary-json",
                                     path("summary.json"), "--trace", path("trace"), applicationElf()};
    pid_t pid = spawnChild(argv, {.err = dir / "err"});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 600 && (!fs::exists(path("trace")) || fs::file_size(path("trace")) < 100000); ++i)
        std::this_thread::sleep_for(20ms);
    kill(pid, SIGHUP);
    EXPECT_EQ(waitChild(pid, 60s), kExitSignalBase + SIGHUP);
    const std::string err = slurp(dir / "err");
    EXPECT_NE(err.find("stopped: signal SIGHUP; passes"), std::string::npos) << err;
    const nlohmann::json summary = nlohmann::json::parse(slurp(path("summary.json")), nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << slurp(path("summary.json"));
    EXPECT_NE(slurp(path("junit.xml")).find("</testsuites>"), std::string::npos);
    const std::vector<std::string> events = linesOf(slurp(path("trace")));
    ASSERT_FALSE(events.empty());
    const nlohmann::json stop = nlohmann::json::parse(events.back(), nullptr, false);
    EXPECT_EQ(stop.value("ev", ""), "stop") << events.back();
    EXPECT_EQ(stop.value("signal", 0), SIGHUP) << events.back();
}

// A campaign's last writes, after every board has ended, to a reader that takes nothing: a pipe
// on standard output, a FIFO for --campaign-json, each shrunk to a page so the rows overflow it.
TEST_F(RunEnd, ACampaignsReaderThatTakesNothingDoesNotHoldItsEnd) {
    std::string set;
    for (int i = 1; i <= 40; ++i) set += fmt::format("ZEPC_Encrypt@{}=-1007\n", i);
    std::ofstream(path("set")) << set;
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "--campaign-json FIFO" : "standard output");
        int ends[2] = {-1, -1};
        std::vector<std::string> argv = {IOPSIM_PATH, "--campaign", path("set"), "--threads", "2"};
        ChildIo io{.err = dir / "err"};
        if (fifo) {
            ASSERT_EQ(mkfifo(path("rows").c_str(), 0600), 0);
            ends[0] = open(path("rows").c_str(), O_RDONLY | O_NONBLOCK);
            argv.insert(argv.end(), {"--campaign-json", path("rows")});
        } else {
            ASSERT_EQ(pipe(ends), 0);
            io.stdoutFd = ends[1];
        }
        fcntl(ends[0], F_SETPIPE_SZ, 4096);
        argv.push_back(applicationElf());
        pid_t pid = spawnChild(argv, io);
        if (ends[1] >= 0) close(ends[1]);
        const int status = waitChild(pid, 60s);
        close(ends[0]);
        const std::string err = slurp(dir / "err");
        EXPECT_EQ(status, kExitHostError) << err;
        EXPECT_NE(err.find("the reader took nothing"), std::string::npos) << err;
        fs::remove(path("rows"));
    }
}

}  // namespace
}  // namespace iop::testing
