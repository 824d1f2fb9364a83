// iopsim --gdb with the real gdb-multiarch driving it in batch mode against the application, and
// a raw client on the socket for what GDB never sends: bad packets, a dropped connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "board_harness.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process with standard input empty and both outputs in one file or two.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err, bool searchPath = false)
        : pid_(spawnChild(args, {.out = out, .err = err, .searchPath = searchPath})) {}
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit status; a child still running at the deadline is killed and reported as -1.
    int wait(std::chrono::seconds limit) { return waitChild(pid_, limit); }

private:
    pid_t pid_ = -1;
};

bool haveGdb() {
    Child probe({"gdb-multiarch", "--version"}, "/dev/null", "/dev/null", true);
    return probe.started() && probe.wait(std::chrono::seconds(30)) == 0;
}

struct SessionResult {
    std::string gdb;     // GDB's output, the application's console included
    std::string out;     // iopsim's standard output
    std::string err;     // iopsim's standard error
    int status = -1;     // iopsim's exit status
};

class GdbSession : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("gdb_session_{}_{}", info->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Starts iopsim --gdb 0 and reads back the port it picked.
    std::unique_ptr<Child> startBoard(const std::vector<std::string>& extra, uint16_t& port,
                                      const std::string& elf = applicationElf()) {
        std::vector<std::string> args = {IOPSIM_PATH, "--gdb", "0"};
        if (std::find(extra.begin(), extra.end(), "--timeout") == extra.end()) args.insert(args.end(), {"--timeout", "120"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(elf);
        auto board = std::make_unique<Child>(args, dir / "iopsim.out", dir / "iopsim.err");
        const std::regex waiting("waiting for the debugger on 127\\.0\\.0\\.1:(\\d+)");
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            std::smatch m;
            const std::string err = slurp(dir / "iopsim.err");
            if (std::regex_search(err, m, waiting)) {
                port = uint16_t(std::stoi(m[1]));
                return board;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "iopsim named no port: " << slurp(dir / "iopsim.err");
        return nullptr;
    }

    SessionResult finish(Child& board) {
        SessionResult r;
        r.status = board.wait(std::chrono::seconds(60));
        r.out = slurp(dir / "iopsim.out");
        r.err = slurp(dir / "iopsim.err");
        return r;
    }

    // One batch session of gdb-multiarch: connect, run the commands, quit.
    SessionResult debug(const std::vector<std::string>& iopsimArgs, const std::vector<std::string>& commands,
                        const std::string& elf = applicationElf()) {
        uint16_t port = 0;
        auto board = startBoard(iopsimArgs, port, elf);
        if (!board) return {};
        std::vector<std::string> args = {"gdb-multiarch", "-batch", "-nx", "-ex", "set pagination off",
                                         "-ex", fmt::format("target remote 127.0.0.1:{}", port)};
        for (const std::string& c : commands) {
            args.push_back("-ex");
            args.push_back(c);
        }
        args.push_back(elf);
        Child gdb(args, dir / "gdb.out", dir / "gdb.out", true);
        EXPECT_NE(gdb.wait(std::chrono::seconds(120)), -1) << "gdb-multiarch did not finish";
        SessionResult r = finish(*board);
        r.gdb = slurp(dir / "gdb.out");
        return r;
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

#define REQUIRE_GDB() \
    if (!haveGdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/install-deps.sh installs it)"

TEST_F(GdbSession, BreakpointRegistersMemoryAndSteppingThroughATrapStub) {
    REQUIRE_GDB();
    const SessionResult r = debug({}, {
        "break doKeyGenTest",
        "continue",
        "printf \"priority %d\\n\", *(int *)&_initPriority",
        "printf \"sp in _initStack %d\\n\", $sp >= (unsigned)&_initStack && $sp < (unsigned)&_initStack + 8192",
        "break ZEPC_CreateObject",
        "continue",
        "printf \"at trap word %d\\n\", $pc == (unsigned)ZEPC_CreateObject",
        "stepi",
        "printf \"after trap word %d\\n\", $pc == (unsigned)ZEPC_CreateObject + 4",
        "stepi",
        "printf \"result %d thumb %d\\n\", $r0, ($cpsr >> 5) & 1",
    });
    EXPECT_NE(r.gdb.find("Breakpoint 1, doKeyGenTest ()"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("priority 10\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("sp in _initStack 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("Breakpoint 2, 0x10010310 in ZEPC_CreateObject ()"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("at trap word 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("after trap word 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("result 0 thumb 1\n"), std::string::npos) << "bx lr returned to the Thumb caller\n" << r.gdb;
    // Batch mode kills the program at the end.
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.err.find("stopped: ended by the debugger"), std::string::npos) << r.err;
}

// Killed after the application reported failures, the run says so in its status, as any run that
// reached its end after a failure does.
TEST_F(GdbSession, KillAfterAReportedFailureEndsWithStatusEight) {
    REQUIRE_GDB();
    const SessionResult r = debug({"--fault", "iv-ignored"}, {"break doKeyGenTest", "continue", "continue"});
    EXPECT_NE(r.out.find("PPC fail\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, kExitFailuresReported) << r.err;
    EXPECT_NE(r.err.find("stopped: ended by the debugger"), std::string::npos) << r.err;
}

TEST_F(GdbSession, ConsoleTextAppearsAsTheSemihostingCallIsStepped) {
    REQUIRE_GDB();
    const SessionResult r = debug({}, {
        "break *__sys_write0",  // the function itself, not past what GDB takes for a prologue
        "continue",
        "stepi 3",
        "printf \"<svc>\\n\"",
        "stepi",
        "printf \"</svc>\\n\"",
        "stepi",
        "printf \"back in thumb %d\\n\", ($cpsr >> 5) & 1",
    });
    const size_t open = r.gdb.find("<svc>\n"), close = r.gdb.find("</svc>\n");
    ASSERT_NE(open, std::string::npos) << r.gdb;
    ASSERT_NE(close, std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.substr(open, close - open).find("after gen cert "), std::string::npos)
        << "the first console piece comes out with the svc step\n" << r.gdb;
    EXPECT_EQ(r.gdb.find("after gen cert "), r.gdb.find("after gen cert ", open)) << "and not before it";
    EXPECT_NE(r.gdb.find("back in thumb 1\n"), std::string::npos) << r.gdb;
    EXPECT_EQ(r.out, "after gen cert ") << "standard output carries the console as without a debugger";
}

TEST_F(GdbSession, BreakInTheFaultPathThenDetachAndTheRunGoesOn) {
    REQUIRE_GDB();
    const SessionResult r = debug({"--fault", "iv-ignored", "--passes", "1"}, {
        "break notifyPPC",
        "continue",
        "detach",
    });
    EXPECT_NE(r.gdb.find("Breakpoint 1, notifyPPC ()"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << r.gdb;
    EXPECT_EQ(r.status, kExitFailuresReported) << r.err;
    EXPECT_NE(r.err.find("stopped: pass limit; passes 1"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("PPC fail\n"), std::string::npos);
    EXPECT_NE(r.out.find("Shared key computation FAIL, generated keys, iter = 9\n"), std::string::npos)
        << "the whole pass ran after the debugger left";
}

TEST_F(GdbSession, TheStopInExitReachesTheDebuggerWithItsStatus) {
    REQUIRE_GDB();
    const SessionResult r = debug({"--fault", "ZEPC_Encrypt@1=-5"}, {"continue"});
    EXPECT_NE(r.gdb.find("FAIL: error in ZEPC call\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("[Inferior 1 (Remote target) exited with code 0377]"), std::string::npos) << r.gdb;
    EXPECT_EQ(r.status, kExitAppFailed) << r.err;
    EXPECT_NE(r.err.find("stopped: exit with status -1"), std::string::npos) << r.err;
}

TEST_F(GdbSession, WriteWatchpointAndRepeatedPasses) {
    REQUIRE_GDB();
    const SessionResult r = debug({"--passes", "2"}, {
        "watch aesKey[1]",
        "continue",
        "printf \"key byte %d\\n\", aesKey[1]",
        "delete",
        "break doKeyGenTest",
        "continue",
        "continue",
    });
    EXPECT_NE(r.gdb.find("Hardware watchpoint 1: aesKey[1]\n\nOld value = 0 '\\000'"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("key byte 60\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("Breakpoint 2, doKeyGenTest ()"), std::string::npos) << "the second pass begins\n" << r.gdb;
    EXPECT_NE(r.gdb.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << r.gdb;
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.err.find("stopped: pass limit; passes 2; failure lines 0; instructions 478334;"), std::string::npos)
        << "the watchpoint moved no virtual time\n" << r.err;
}

std::string plainConsole(const fs::path& dir, const std::vector<std::string>& extra);

// Read and access watchpoints stop at the load (or store) of their kind, GDB reports them as such
// with the value there, and a hardware breakpoint stops as a software one does.
TEST_F(GdbSession, ReadAndAccessWatchpointsAndHardwareBreakpoints) {
    REQUIRE_GDB();
    const SessionResult r = debug({"--fault", "iv-ignored", "--passes", "1"}, {
        "hbreak doKeyGenTest",
        "continue",
        "rwatch aesKey[1]",  // the software decryption of the failure table reads the key
        "continue",
        "reverse-stepi",  // not offered without --reverse: the PC stays after the load
        "x/i $pc - 2",
        "delete",
        "awatch *(unsigned *)0x0D8000E0",  // the GPIO output register: gpioSet loads, then stores it
        "continue",
        "continue",
        "printf \"after the store %x\\n\", *(unsigned *)0x0D8000E0",
        "delete",
        "continue",
    });
    EXPECT_NE(r.gdb.find("Hardware assisted breakpoint 1 at"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("Breakpoint 1, doKeyGenTest ()"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("Hardware read watchpoint 2: aesKey[1]\n\nValue = 60 '<'\n"), std::string::npos) << r.gdb;
    EXPECT_TRUE(std::regex_search(r.gdb, std::regex(R"(<dec32be[^>]*\+\d+>:\s+ldrb\s+r\d+, \[r\d+, #1\])")))
        << "the instruction before the stop is the load of aesKey[1]\n" << r.gdb;
    EXPECT_EQ(count(r.gdb, "Hardware access (read/write) watchpoint 3: *(unsigned *)0x0D8000E0\n\nValue = "), 2u)
        << r.gdb;
    EXPECT_NE(r.gdb.find("after the store ff0000\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << r.gdb;
    EXPECT_NE(r.err.find("stopped: pass limit; passes 1; failure lines 20; instructions 621510;"), std::string::npos)
        << "the watchpoints moved no virtual time\n" << r.err;
}

// Backwards, a read watchpoint stops at the last load of its address before the position, as a
// write watchpoint does at the last store.
TEST_F(GdbSession, ReverseContinueToTheLastRead) {
    REQUIRE_GDB();
    const SessionResult r = debug({"--reverse", "--reverse-interval", "30000", "--fault", "iv-ignored", "--passes", "1"}, {
        "rwatch aesKey[1]",
        "continue",
        "set $first = $pc",
        "continue",
        "set $second = $pc",
        "stepi 10",
        "reverse-continue",
        "printf \"back at the second %d\\n\", $pc == $second - 2",
        "reverse-continue",
        "printf \"back at the first %d\\n\", $pc == $first - 2",
        "delete",
        "continue",
    });
    // Forward, GDB reports a read after the load; backwards, at the load.
    EXPECT_NE(r.gdb.find("back at the second 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("back at the first 1\n"), std::string::npos) << r.gdb;
    EXPECT_EQ(count(r.gdb, "Hardware read watchpoint 1: aesKey[1]\n\nValue = 60 '<'\n"), 4u) << r.gdb;
    EXPECT_NE(r.gdb.find("exited normally"), std::string::npos) << r.gdb;
    EXPECT_EQ(r.out, plainConsole(dir, {"--fault", "iv-ignored", "--passes", "1"}));
}

// The budget running out under the debugger is a stop, not the end: the registers are there, a
// continue is refused with a message until `monitor budget` gives more, and the run then ends as
// it would have with the larger budget.
TEST_F(GdbSession, ASpentBudgetHoldsTheBoardUntilMonitorExtendsIt) {
    REQUIRE_GDB();
    const SessionResult r = debug({"--max-instructions", "300000", "--passes", "2"}, {
        "continue",
        "printf \"pc read %d\\n\", $pc != 0",
        "monitor budget",
        "continue",
        "monitor budget 1000",
        "continue",
        "monitor summary",
        "monitor budget 1000000",
        "continue",
    });
    EXPECT_EQ(count(r.gdb, "Program received signal SIGXCPU, CPU time limit exceeded."), 2u) << r.gdb;
    EXPECT_EQ(count(r.gdb, "Program received signal SIGTRAP"), 1u) << "the refused continue\n" << r.gdb;
    EXPECT_NE(r.gdb.find("pc read 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("instructions left in the budget: 0\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("iopsim: the instruction budget is spent (300000 instructions ran); `monitor budget N` gives "
                         "N more\n"),
              std::string::npos)
        << r.gdb;
    EXPECT_NE(r.gdb.find("stopped: instruction budget; passes 1; failure lines 0; instructions 301000;"),
              std::string::npos)
        << r.gdb;
    EXPECT_NE(r.gdb.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << r.gdb;
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.err.find("stopped: pass limit; passes 2; failure lines 0; instructions 478334;"), std::string::npos)
        << "the stops moved no virtual time\n" << r.err;
}

// A timeout while the program runs, or the soak's end, stops it where it was as SIGALRM (which GDB
// shows when told to stop for it); the session goes on, a continue is refused with a message, and
// detach ends the run with that stop. Without `handle`, GDB passes the SIGALRM on: the refusal
// then stops it.
TEST_F(GdbSession, ATimeoutOrTheSoaksEndHoldsTheBoardAsSigalrm) {
    REQUIRE_GDB();
    const struct {
        std::vector<std::string> args;
        const char* refusal;
        const char* stop;
        int status;
    } cases[] = {
        {{"--timeout", "1"}, "iopsim: the --timeout of 1 s has passed", "stopped: timeout;", kExitTimeout},
        {{"--duration", "0.5"}, "iopsim: the soak's --duration has passed", "stopped: soak duration;", kExitOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const SessionResult r = debug(c.args, {
            "handle SIGALRM stop print",
            "continue",
            "printf \"registers %d\\n\", $sp != 0",
            "monitor passes",
            "continue",
            "handle SIGALRM nostop noprint",
            "continue",
            "detach",
        });
        EXPECT_EQ(count(r.gdb, "Program received signal SIGALRM, Alarm clock."), 1u) << r.gdb;
        EXPECT_EQ(count(r.gdb, "Program received signal SIGTRAP"), 2u) << r.gdb;
        EXPECT_NE(r.gdb.find("registers 1\n"), std::string::npos) << r.gdb;
        EXPECT_NE(r.gdb.find(c.refusal), std::string::npos) << r.gdb;
        EXPECT_NE(r.gdb.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << r.gdb;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.stop), std::string::npos) << r.err;
    }
}

// The board's own state at the prompt: objects by handle and kind (no key bytes), a fault added
// for a call to come and refused for one made, a count, a trace and a saved board from here.
TEST_F(GdbSession, MonitorCommandsSeeAndChangeTheBoard) {
    REQUIRE_GDB();
    const fs::path trace = dir / "from-here.jsonl";
    const fs::path saved = dir / "here.sav";
    const SessionResult r = debug({"--passes", "1"}, {
        "break ZEPC_Encrypt",
        "continue",
        "continue",
        "monitor objects",
        "monitor trace " + trace.string(),
        "monitor fault ZEPC_Encrypt@1=-3",
        "monitor fault ZEPC_Encrypt@7=-3",
        "monitor faults",
        "monitor count aesBlockDecrypt",
        "monitor save " + saved.string(),
        "monitor lamps",
        "delete",
        "continue",
    });
    EXPECT_NE(r.gdb.find("handle 4: (0,0) AES-128 key of the board\nhandle 16: (0,4) private key, loaded\n"),
              std::string::npos)
        << r.gdb;
    EXPECT_NE(r.gdb.find("iopsim: monitor fault ZEPC_Encrypt@1=-3: ZEPC_Encrypt call 1 was made already (the run has "
                         "made 1); accepted: a call to come\n"),
              std::string::npos)
        << r.gdb;
    EXPECT_NE(r.gdb.find("fault ZEPC_Encrypt@7=-3: applied from now on\nZEPC_Encrypt@7=-3\n"), std::string::npos)
        << r.gdb;
    EXPECT_NE(r.gdb.find("iopsim: monitor lamps: no such command; accepted: help, "), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("[Inferior 1 (Remote target) exited with code 0377]"), std::string::npos) << r.gdb;
    EXPECT_EQ(r.status, kExitAppFailed) << r.err;
    EXPECT_NE(r.err.find("iopsim: count aesBlockDecrypt: 0 calls"), std::string::npos) << r.err;
    // The trace from the monitor command on: the fault setting, then the call it failed.
    const std::string events = slurp(trace);
    EXPECT_NE(events.find("\"ev\":\"faultSetting\",\"setting\":\"ZEPC_Encrypt@7=-3\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"ev\":\"stop\",\"reason\":\"exit\""), std::string::npos) << events;
    // The saved board runs on from the second encryption as the session did.
    Child resumed({IOPSIM_PATH, "--passes", "1", "--fault", "ZEPC_Encrypt@7=-3", "--count", "aesBlockDecrypt",
                   "--resume", saved.string(), applicationElf()},
                  dir / "resumed.out", dir / "resumed.err");
    EXPECT_EQ(resumed.wait(std::chrono::seconds(60)), kExitAppFailed) << slurp(dir / "resumed.err");
    EXPECT_TRUE(r.out.ends_with(slurp(dir / "resumed.out"))) << slurp(dir / "resumed.out");
}

// monitor profile FILE writes the profile so far, monitor profile reset starts it again with the
// call path kept: the two parts add up to the run's instructions.
TEST_F(GdbSession, MonitorProfileWritesSoFarAndStartsAgain) {
    REQUIRE_GDB();
    const fs::path sofar = dir / "sofar.folded", rest = dir / "rest.folded";
    const SessionResult r = debug({"--passes", "1", "--profile-format", "folded", "--profile", rest.string()},
                                  {"break ZEPC_Encrypt", "continue", "monitor profile", "monitor profile " + sofar.string(),
                                   "monitor profile reset", "delete", "continue"});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.gdb.find("accepted: profile FILE, or profile reset"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("profile started again from here"), std::string::npos) << r.gdb;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("instructions ([0-9]+);"))) << r.err;
    uint64_t sum = 0;
    for (const fs::path& file : {sofar, rest})
        for (const std::string& line : linesOf(slurp(file))) sum += std::stoull(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(sum, std::stoull(m[1]));
    EXPECT_NE(slurp(rest).find("_start;main;doKeyGenTest;__ZEPC_Encrypt_from_thumb;ZEPC_Encrypt "), std::string::npos)
        << slurp(rest);
}

TEST_F(GdbSession, KilledAtAPassStartTheSummaryCountsThePassesBeforeIt) {
    REQUIRE_GDB();
    // The third stop is the third pass's start: two passes are complete. Batch mode kills there.
    const SessionResult r = debug({}, {"break doKeyGenTest", "continue", "continue", "continue"});
    EXPECT_EQ(count(r.gdb, "Breakpoint 1, doKeyGenTest ()"), 3u) << r.gdb;
    EXPECT_NE(r.err.find("stopped: ended by the debugger; passes 2;"), std::string::npos) << r.err;
}

// A debugger's look at a device register is no guest load: at a stop in udelay's polling loop the
// timer shows the same value however often it is read (its "never stands still" floor stays where
// the guest left it), and the run goes on exactly as the free run: console, trace and instructions.
TEST_F(GdbSession, LookingAtEveryDeviceRegisterChangesNothingInTheRun) {
    REQUIRE_GDB();
    const std::string elf = targetElf("udelay_prog");
    const uint32_t registers[] = {0x0D800010, 0x0D8000C0, 0x0D8000C4, 0x0D8000DC, 0x0D8000E0,
                                  0x0D8000E4, 0x0D8000EC, 0x0D8000F4, 0x0D8000FC};
    std::vector<std::string> commands = {"break udelay", "continue", "stepi 12"};  // in the loop, after start's load
    for (int round = 0; round < 30; ++round)
        for (uint32_t r : registers) commands.push_back(fmt::format("x/wx 0x{:08x}", r));
    commands.insert(commands.end(), {"delete", "continue"});
    const SessionResult r = debug({"--trace", (dir / "looked.jsonl").string()}, commands, elf);
    EXPECT_EQ(count(r.gdb, "0xd800010:\t"), 30u) << r.gdb;
    const std::regex timer("0xd800010:\t(0x[0-9a-f]+)");
    std::set<std::string> shown;
    for (std::sregex_iterator it(r.gdb.begin(), r.gdb.end(), timer), end; it != end; ++it) shown.insert((*it)[1]);
    EXPECT_EQ(shown.size(), 1u) << "the timer moved under the debugger's look\n" << r.gdb;

    Child free({IOPSIM_PATH, "--trace", (dir / "free.jsonl").string(), elf}, dir / "free.out", dir / "free.err");
    EXPECT_EQ(free.wait(std::chrono::seconds(60)), kExitOk);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, slurp(dir / "free.out"));
    const std::regex stop("stopped: [^\n]*instructions \\d+;");
    std::smatch looked, freeStop;
    const std::string freeErr = slurp(dir / "free.err");
    ASSERT_TRUE(std::regex_search(r.err, looked, stop)) << r.err;
    ASSERT_TRUE(std::regex_search(freeErr, freeStop, stop)) << freeErr;
    EXPECT_EQ(looked.str(), freeStop.str());
    // Line by line: the first event that differs says where the look changed the run.
    std::istringstream lookedTrace(slurp(dir / "looked.jsonl")), freeTrace(slurp(dir / "free.jsonl"));
    std::string a, b;
    for (int n = 1; bool(std::getline(lookedTrace, a)) | bool(std::getline(freeTrace, b)); ++n, a.clear(), b.clear())
        ASSERT_EQ(a, b) << "trace line " << n;
}

// --- The raw protocol, for what GDB does not send ---

class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        connected = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        // As GDB does: each write leaves at once. A client closing with replies unread resets the
        // connection, and its kernel then drops whatever of its own it still held back.
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~RawClient() { hangUp(); }
    void hangUp() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void raw(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    static std::string framed(std::string_view data) {
        uint8_t sum = 0;
        for (char c : data) sum = uint8_t(sum + uint8_t(c));
        return fmt::format("${}#{:02x}", data, sum);
    }
    int byte() {
        char c;
        return recv(fd_, &c, 1, 0) == 1 ? uint8_t(c) : -1;
    }
    // The next reply that is not console output, acknowledged.
    std::string reply() {
        for (;;) {
            int c;
            while ((c = byte()) != '$')
                if (c < 0) return "<none>";
            std::string data;
            while ((c = byte()) != '#') {
                if (c < 0) return "<cut>";
                data.push_back(char(c));
            }
            byte();
            byte();
            raw("+");
            if (data.empty() || data[0] != 'O' || data == "OK") return data;
        }
    }
    std::string ask(std::string_view command) {
        raw(framed(command));
        return reply();
    }
    bool connected = false;

private:
    int fd_ = -1;
};

TEST_F(GdbSession, ProtocolErrorsInterruptAndKillOverTheSocket) {
    LoadResult loaded = loadElfFile(applicationElf());
    ASSERT_TRUE(std::holds_alternative<Image>(loaded));
    const Image& image = std::get<Image>(loaded);
    std::string entryWord;
    for (int i = 0; i < 4; ++i) entryWord += fmt::format("{:02x}", image.segments.front().bytes.at(image.entry - image.segments.front().vaddr + i));
    uint16_t port = 0;
    auto board = startBoard({}, port);
    ASSERT_TRUE(board);
    RawClient c(port);
    ASSERT_TRUE(c.connected);
    c.raw("$?#00");
    EXPECT_EQ(c.byte(), '-');
    EXPECT_EQ(c.ask(std::string(20000, 'm')), "E07");
    EXPECT_EQ(c.ask("m20000000,4"), "E14") << "outside the memory map";
    EXPECT_EQ(c.ask("m0d800004,4"), "E14") << "a hole in the device page";
    EXPECT_EQ(c.ask("m0d800010,4"), "00000000") << "the timer, through its model";
    EXPECT_EQ(c.ask(fmt::format("m{:x},4", image.entry)), entryWord) << "the first word of _start, big-endian";
    EXPECT_EQ(c.ask("p10"), "000000d3") << "cpsr as the chip has it: supervisor mode, IRQ and FIQ masked, ARM state";
    c.raw(c.framed("c"));
    EXPECT_EQ(c.byte(), '+');
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.raw("\x03");
    EXPECT_EQ(c.reply(), "T02");
    c.raw(c.framed("k"));
    EXPECT_EQ(c.byte(), '+');
    const SessionResult r = finish(*board);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.err.find("stopped: ended by the debugger"), std::string::npos) << r.err;
}

TEST_F(GdbSession, NothingAClientSendsEndsTheProcessButKill) {
    uint16_t port = 0;
    auto board = startBoard({}, port);
    ASSERT_TRUE(board);
    RawClient c(port);
    ASSERT_TRUE(c.connected);
    const std::string zeros(16 * 8, '0');
    const struct {
        std::string request, reply;
    } cases[] = {
        // The core has seven modes; Unicorn aborts on a switch to any other value of the mode field.
        {"P10=00000010", "OK"},
        {"P10=0000000e", "E16"},
        {"p10", "00000010"},
        {"G" + zeros + "00000015", "E16"},
        {"p0", "00000001"},  // r0 still holds the kernel's first argument
        {"P10=000003d3", "OK"},
        {"G" + zeros + "000003df", "OK"},
        // Memory and breakpoints at the edges of the address space.
        {"mffffffff,ffffffff", "E14"},
        {"m0d8000c1,3", "000000"},  // GPIO registers, bytes of them
        {"Mfffffffc,4:00000000", "E14"},
        {"M0d8000c1,3:000000", "E14"},
        {"Xffffffff,1:a", "E14"},
        {"Z0,ffffffff,4", "OK"},
        {"z0,ffffffff,4", "OK"},
        {"Z2,0,ffffffff", "OK"},
        {"z2,0,ffffffff", "OK"},
        {"qXfer:features:read:target.xml:ffffffff,ffffffff", "l"},
    };
    for (const auto& t : cases) EXPECT_EQ(c.ask(t.request), t.reply) << t.request;
    // Every mode field from every mode.
    const uint32_t modes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1b, 0x1f};
    for (uint32_t from : modes) {
        for (uint32_t to = 0; to < 32; ++to) {
            ASSERT_EQ(c.ask(fmt::format("P10={:08x}", 0xc0 | from)), "OK");
            const bool valid = std::find(std::begin(modes), std::end(modes), to) != std::end(modes);
            EXPECT_EQ(c.ask(fmt::format("P10={:08x}", 0xf80f00c0 | to)), valid ? "OK" : "E16")
                << fmt::format("mode {:02x} from {:02x}", to, from);
        }
    }
    // Random packets of every kind that neither runs nor ends the session, replayable by seed.
    std::mt19937 random(20261222);
    const std::string kinds = "?gGpPmMXzZHTqQxyABEFIJLNRUVWY0!";
    const std::string alphabet = "0123456789abcdef,:;=-.p";
    for (int i = 0; i < 3000; ++i) {
        std::string packet(1, kinds[random() % kinds.size()]);
        const size_t len = random() % 3 == 0 ? 8 * 17 : random() % 24;
        for (size_t j = 0; j < len; ++j) packet.push_back(alphabet[random() % alphabet.size()]);
        ASSERT_NE(c.ask(packet), "<none>") << "no reply to " << packet;
    }
    EXPECT_EQ(c.ask("P10=000003d3"), "OK");
    c.raw(c.framed("k"));
    EXPECT_EQ(c.byte(), '+');
    const SessionResult r = finish(*board);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.err.find("stopped: ended by the debugger"), std::string::npos) << r.err;
}

TEST_F(GdbSession, KillAndCloseAtOnceEndsTheRunWithStatusZero) {
    // A client that does not read the replies to its last packets: the stub cannot send them,
    // yet the kill among them is what ends the run. Repeated, as the outcome once hung on timing.
    const std::string running = RawClient::framed("c");
    const std::vector<std::string> endings = {
        RawClient::framed("k"),
        RawClient::framed("?") + RawClient::framed("k"),
        RawClient::framed("?") + RawClient::framed("g") + RawClient::framed("k"),
        running + "\x03" + RawClient::framed("k"),
    };
    for (int round = 0; round < 5; ++round) {
        for (const std::string& ending : endings) {
            uint16_t port = 0;
            auto board = startBoard({}, port);
            ASSERT_TRUE(board);
            {
                RawClient c(port);
                ASSERT_TRUE(c.connected);
                c.raw(ending);
            }
            const SessionResult r = finish(*board);
            EXPECT_EQ(r.status, kExitOk) << ending << "\n" << r.err;
            EXPECT_NE(r.err.find("stopped: ended by the debugger"), std::string::npos) << r.err;
        }
    }
}

TEST_F(GdbSession, AClientThatNeverReadsDoesNotHoldTheRunPastItsTimeout) {
    // Memory reads asked for and never taken: the replies fill the socket, and the stub's send
    // waits for room the client never makes; the timeout ends the wait and the run.
    uint16_t port = 0;
    auto board = startBoard({"--timeout", "1"}, port);
    ASSERT_TRUE(board);
    RawClient c(port);
    ASSERT_TRUE(c.connected);
    const std::string request = RawClient::framed("m10000000,1000");
    std::string flood;
    for (int i = 0; i < 4000; ++i) flood += request;  // 32 MiB of replies: more than any socket buffers
    c.raw(flood);
    const auto start = std::chrono::steady_clock::now();
    const SessionResult r = finish(*board);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, kExitTimeout) << r.err;
    EXPECT_NE(r.err.find("stopped: timeout; passes 0"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("without the board's summary"), std::string::npos) << "the board ended itself\n" << r.err;
}

TEST_F(GdbSession, ADroppedConnectionEndsTheRun) {
    uint16_t port = 0;
    auto board = startBoard({}, port);
    ASSERT_TRUE(board);
    {
        RawClient c(port);
        ASSERT_TRUE(c.connected);
        c.raw(c.framed("c"));
        EXPECT_EQ(c.byte(), '+');
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const SessionResult r = finish(*board);
    EXPECT_EQ(r.status, kExitHostError) << r.err;
    EXPECT_NE(r.err.find("connection to the debugger closed while the program could still run"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("stopped: debugger connection lost"), std::string::npos) << r.err;
}

TEST_F(GdbSession, CommandLine) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--gdb", "0", "--boards", "2"}, "--gdb 0: serves one board"},
        {{"--gdb", "70000"}, "--gdb 70000: accepted"},
        {{"--gdb-address", "127.0.0.1"}, "--gdb-address 127.0.0.1: accepted only with --gdb PORT"},
        {{"--gdb", "0", "--gdb-address", "localhost:1"}, "accepted: an IPv4 address"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {IOPSIM_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(applicationElf());
        Child iopsim(args, dir / "out", dir / "err");
        EXPECT_EQ(iopsim.wait(std::chrono::seconds(30)), kExitUsage) << c.message;
        EXPECT_NE(slurp(dir / "err").find(c.message), std::string::npos) << slurp(dir / "err");
    }
}

// --- Running backwards (--reverse) ---

// The console of the same run without a debugger.
std::string plainConsole(const fs::path& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {IOPSIM_PATH, "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(applicationElf());
    Child plain(args, dir / "plain.out", dir / "plain.err");
    EXPECT_NE(plain.wait(std::chrono::seconds(60)), -1);
    return slurp(dir / "plain.out");
}


TEST_F(GdbSession, ReverseStepiAndReverseContinueToBreakpoints) {
    REQUIRE_GDB();
    const std::vector<std::string> run = {"--passes", "2"};
    std::vector<std::string> args = {"--reverse", "--reverse-interval", "20000"};
    args.insert(args.end(), run.begin(), run.end());
    const SessionResult r = debug(args, {
        "break doKeyGenTest",
        "continue",
        "continue",  // the second pass's entry
        "stepi 4",
        "set $fourth = $pc",
        "stepi",
        "reverse-stepi",
        "printf \"back one %d\\n\", $pc == $fourth",
        "reverse-stepi 4",
        "printf \"back at the entry %d\\n\", $pc == (unsigned)doKeyGenTest",
        "reverse-continue",  // to the first pass's entry
        "printf \"first entry %d\\n\", $pc == (unsigned)doKeyGenTest",
        "reverse-continue",  // nothing before it
        "printf \"at the start %d\\n\", $pc == (unsigned)_start",
        "continue",
        "continue",
        "printf \"second entry again %d\\n\", $pc == (unsigned)doKeyGenTest",
        "delete",
        "continue",
    });
    EXPECT_NE(r.gdb.find("back one 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("back at the entry 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("first entry 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("No more reverse-execution history."), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("at the start 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("second entry again 1\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("exited normally"), std::string::npos) << r.gdb;
    // Re-running what ran before printed nothing a second time.
    EXPECT_EQ(r.out, plainConsole(dir, run));
    EXPECT_EQ(r.status, kExitOk) << r.err;
}

TEST_F(GdbSession, ReverseContinueToTheStoreThatLitTheLeds) {
    REQUIRE_GDB();
    const std::vector<std::string> run = {"--fault", "iv-ignored", "--passes", "2"};
    std::vector<std::string> args = {"--reverse", "--reverse-interval", "30000"};
    args.insert(args.end(), run.begin(), run.end());
    const SessionResult r = debug(args, {
        "watch *(unsigned *)0x0D8000E0",  // the GPIO output register: bits 16-23 are the LEDs
        "continue",
        "printf \"lit %x\\n\", *(unsigned *)0x0D8000E0",
        "set $after = $pc",
        "reverse-stepi",
        "set $store = $pc",
        "x/i $pc",
        "printf \"before the store: %x\\n\", *(unsigned *)0x0D8000E0",
        "stepi",
        "printf \"after it again %d: %x\\n\", $pc == $after, *(unsigned *)0x0D8000E0",
        "reverse-continue",  // from just after the store: that store
        "printf \"back at the store %d: %x\\n\", $pc == $store, *(unsigned *)0x0D8000E0",
        "stepi 4",
        "reverse-continue",  // from further on: the same store
        "printf \"from further on %d\\n\", $pc == $store",
        "continue",
        "delete",
        "continue",
    });
    EXPECT_NE(r.gdb.find("lit ff0000\n"), std::string::npos) << r.gdb;
    const std::regex store("=> 0x[0-9a-f]+ <gpioSet[^>]*\\+\\d+>:\\s+str\\s");
    EXPECT_TRUE(std::regex_search(r.gdb, store)) << "one step back is the store itself\n" << r.gdb;
    EXPECT_NE(r.gdb.find("before the store: 0\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("after it again 1: ff0000\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("Old value = 16711680\nNew value = 0\n"), std::string::npos)
        << "GDB shows the store undone\n" << r.gdb;
    EXPECT_NE(r.gdb.find("back at the store 1: 0\n"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("from further on 1\n"), std::string::npos) << r.gdb;
    // Forward: the first continue, the stepi over the store, the last continue.
    EXPECT_EQ(count(r.gdb, "New value = 16711680"), 3u) << "forward again, the same store lights them\n" << r.gdb;
    EXPECT_EQ(r.out, plainConsole(dir, run));
    EXPECT_EQ(count(r.err, "LED "), 1u) << "the lamp row is not shown again by re-runs\n" << r.err;
}

TEST_F(GdbSession, WithoutReverseGdbIsToldItCannotRunBackwards) {
    REQUIRE_GDB();
    const SessionResult r = debug({}, {"stepi", "reverse-stepi", "printf \"still at %d\\n\", $pc != (unsigned)_start"});
    EXPECT_NE(r.gdb.find("does not support this command"), std::string::npos) << r.gdb;
    EXPECT_NE(r.gdb.find("still at 1\n"), std::string::npos) << r.gdb;
}

}  // namespace
}  // namespace iop::testing
