// A debugger does not move virtual time: a run stopped at breakpoints, at watchpoints of every
// kind, stepped through and asked monitor commands ends with the instruction count, the timer
// readings, the console and the trace of the same run without a debugger.
#include <unistd.h>

#include <cstdio>
#include <map>

#include "board_harness.h"


namespace iop::testing {
namespace {

using Kind = StopEvent::Kind;

struct Record {
    std::string console;
    std::vector<nlohmann::ordered_json> events;
    RunSummary summary;
    unsigned stops = 0;  // the debugger's stops before the run's end
};

// The boards of the comparison: the application for two passes with the IV defect (LEDs lit,
// kernel calls, console), and a program that reads the timer in udelay's busy-waits.
enum class Program { Application, TimerReads };

class DebuggedBoard {
public:
    explicit DebuggedBoard(Program program) {
        image_ = std::get<Image>(
            loadElfFile(program == Program::Application ? applicationElf() : targetElf("udelay_prog")));
        trace_.keepInMemory();
        BoardConfig c;
        c.maxInstructions = 200'000'000;
        if (program == Program::Application) {
            c.passes = 2;
            std::string error;
            EXPECT_TRUE(c.faults.add("iv-ignored", error)) << error;
        }
        c.console.write = [this](std::string_view t) { run.console += t; };
        c.console.readChar = [] { return -1; };
        board = std::make_unique<Board>(image_, std::move(c), trace_);
    }
    uint32_t symbol(const char* name) const { return image_.find(name)->value; }
    // Continues until the run ends, counting the debugger's stops. At a watchpoint it does what
    // GDB does: the watchpoints out, one step over the access, the watchpoints back.
    void runOut() {
        for (;;) {
            const StopEvent e = board->debugger().resume(false);
            if (e.kind == Kind::Exited || e.kind == Kind::Faulted || e.kind == Kind::Ended) break;
            ++run.stops;
            if (e.kind != Kind::Watchpoint) continue;
            for (const auto& [addr, len, kind] : watches) ASSERT_TRUE(board->debugger().removeWatchpoint(addr, len, kind));
            const Kind k = board->debugger().resume(true).kind;
            for (const auto& [addr, len, kind] : watches) ASSERT_TRUE(board->debugger().addWatchpoint(addr, len, kind));
            if (k != Kind::Step) break;
        }
    }
    void watch(uint32_t addr, uint32_t len, WatchKind kind) {
        ASSERT_TRUE(board->debugger().addWatchpoint(addr, len, kind));
        watches.push_back({addr, len, kind});
    }
    Record finish() {
        run.summary = board->summary();
        run.events = trace_.events();
        return std::move(run);
    }

    std::unique_ptr<Board> board;
    Record run;
    std::vector<std::tuple<uint32_t, uint32_t, WatchKind>> watches;

private:
    Image image_;
    Trace trace_;
};

struct Scenario {
    const char* name;
    Program program;
    std::function<void(DebuggedBoard&)> drive;
    bool stops;  // the debugger must have stopped the run at least once
};

// Test names carry the scenario's name, not its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class DebuggerTime : public ::testing::TestWithParam<Scenario> {};

const Record& freeRun(Program program) {
    static std::map<Program, Record> runs;
    if (!runs.count(program)) {
        DebuggedBoard b(program);
        b.runOut();
        runs[program] = b.finish();
    }
    return runs[program];
}

TEST_P(DebuggerTime, LeavesTheRunAsAFreeRunHasIt) {
    const Scenario& s = GetParam();
    DebuggedBoard b(s.program);
    s.drive(b);
    const Record got = b.finish();
    const Record& plain = freeRun(s.program);
    if (s.stops) { EXPECT_GT(got.stops, 0u) << "the scenario never stopped the run"; }
    EXPECT_EQ(got.summary.reason, plain.summary.reason) << stopReasonName(got.summary.reason);
    EXPECT_EQ(got.summary.instructions, plain.summary.instructions);
    EXPECT_TRUE(got.console == plain.console) << "the console differs";
    ASSERT_EQ(got.events.size(), plain.events.size());
    for (size_t i = 0; i < got.events.size(); ++i) ASSERT_EQ(got.events[i], plain.events[i]) << "trace event " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Debugging, DebuggerTime,
    ::testing::Values(
        Scenario{"Breakpoints", Program::Application,
                 [](DebuggedBoard& b) {
                     for (const char* f : {"doKeyGenTest", "ZEPC_Encrypt", "gpioSet", "notifyPPC"})
                         ASSERT_TRUE(b.board->debugger().addBreakpoint(b.symbol(f)));
                     b.runOut();
                 },
                 true},
        Scenario{"WriteWatchpoints", Program::Application,
                 [](DebuggedBoard& b) {
                     b.watch(b.symbol("aesKey") + 1, 1, WatchKind::Write);
                     b.watch(0x0D8000E0, 4, WatchKind::Write);  // the GPIO output register
                     b.runOut();
                 },
                 true},
        Scenario{"ReadAndAccessWatchpoints", Program::Application,
                 [](DebuggedBoard& b) {
                     b.watch(b.symbol("aesKey") + 1, 1, WatchKind::Read);
                     b.watch(0x0D8000E0, 4, WatchKind::Access);
                     b.runOut();
                 },
                 true},
        Scenario{"MonitorCommandsAtStops", Program::Application,
                 [](DebuggedBoard& b) {
                     const std::string saved = ::testing::TempDir() + fmt::format("debugger_time_{}.sav", getpid());
                     for (const char* f : {"doKeyGenTest", "ZEPC_Encrypt", "gpioSet"})
                         ASSERT_TRUE(b.board->debugger().addBreakpoint(b.symbol(f)));
                     std::string error;
                     ASSERT_TRUE(b.board->countFunction("aes_SwDecrypt", error)) << error;
                     for (int stop = 0; stop < 30; ++stop) {
                         ASSERT_EQ(b.board->debugger().resume(false).kind, Kind::Breakpoint);
                         ++b.run.stops;
                         EXPECT_FALSE(b.board->objectList().empty());
                         EXPECT_FALSE(b.board->faultSettings().empty());
                         (void)b.board->countSoFar();
                         (void)b.board->budgetLeft();
                         EXPECT_FALSE(b.board->checkpointHere(error)) << "no history without --reverse";
                         if (stop % 10 == 0) {
                             EXPECT_TRUE(b.board->saveTo(saved, error)) << error;
                         }
                     }
                     std::remove(saved.c_str());
                     b.runOut();
                     // Counted from the first stop, before any call: as --count counts the run.
                     ASSERT_TRUE(b.board->countSoFar());
                     EXPECT_EQ(b.board->countSoFar()->calls, 40u);
                     EXPECT_EQ(b.board->countSoFar()->instructions, 177960u);
                 },
                 true},
        Scenario{"SteppingAtPlaces", Program::Application,
                 [](DebuggedBoard& b) {
                     for (const char* f : {"doKeyGenTest", "ZEPC_Encrypt", "gpioSet"}) {
                         const uint32_t at = b.symbol(f);
                         ASSERT_TRUE(b.board->debugger().addBreakpoint(at));
                         ASSERT_EQ(b.board->debugger().resume(false).kind, Kind::Breakpoint) << f;
                         ASSERT_TRUE(b.board->debugger().removeBreakpoint(at));
                         for (int i = 0; i < 200; ++i) ASSERT_EQ(b.board->debugger().resume(true).kind, Kind::Step) << f;
                         b.run.stops += 201;
                     }
                     b.runOut();
                 },
                 true},
        Scenario{"BreakpointsAndSteppingWhereTheTimerIsRead", Program::TimerReads,
                 [](DebuggedBoard& b) {
                     const uint32_t at = b.symbol("udelay");
                     ASSERT_TRUE(b.board->debugger().addBreakpoint(at));
                     for (int call = 0; call < 4; ++call) {
                         ASSERT_EQ(b.board->debugger().resume(false).kind, Kind::Breakpoint);
                         for (int i = 0; i < 30; ++i) ASSERT_EQ(b.board->debugger().resume(true).kind, Kind::Step);
                         b.run.stops += 31;
                     }
                     b.runOut();
                 },
                 true},
        Scenario{"WriteWatchpointOnTheTimer", Program::TimerReads,
                 [](DebuggedBoard& b) {
                     b.watch(0x0D800010, 4, WatchKind::Write);  // never written: stops nothing
                     b.runOut();
                 },
                 false},
        Scenario{"ReadWatchpointOnTheTimer", Program::TimerReads,
                 [](DebuggedBoard& b) {
                     b.watch(0x0D800010, 4, WatchKind::Read);
                     b.runOut();
                 },
                 true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Each kind of watchpoint stops before every access of its kind, with the PC on the accessing
// instruction: the GPIO output register of the application with the IV defect is loaded and
// stored 20 times each (the trace's device accesses, each with its PC).
TEST(Watchpoints, StopBeforeEachAccessOfTheirKind) {
    const Record& plain = freeRun(Program::Application);
    constexpr uint32_t kGpioOut = 0x0D8000E0;
    const struct {
        WatchKind kind;
        std::vector<std::string> ops;  // the accesses that stop it
    } cases[] = {
        {WatchKind::Write, {"store"}},
        {WatchKind::Read, {"load"}},
        {WatchKind::Access, {"load", "store"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        std::vector<uint32_t> expected;
        for (const auto& e : plain.events)
            if (e["ev"] == "mmio" && addressOf(e["addr"]) == kGpioOut &&
                std::find(c.ops.begin(), c.ops.end(), e["op"].get<std::string>()) != c.ops.end())
                expected.push_back(addressOf(e["pc"]));
        ASSERT_FALSE(expected.empty());
        DebuggedBoard b(Program::Application);
        ASSERT_TRUE(b.board->debugger().addWatchpoint(kGpioOut, 4, c.kind));
        std::vector<uint32_t> stops;
        for (;;) {
            const StopEvent e = b.board->debugger().resume(false);
            if (e.kind != Kind::Watchpoint) break;
            EXPECT_EQ(e.watch, c.kind);
            EXPECT_EQ(e.address, kGpioOut);
            stops.push_back(b.board->debugger().readRegister(15) & ~1u);
            ASSERT_TRUE(b.board->debugger().removeWatchpoint(kGpioOut, 4, c.kind));
            ASSERT_EQ(b.board->debugger().resume(true).kind, Kind::Step);
            ASSERT_TRUE(b.board->debugger().addWatchpoint(kGpioOut, 4, c.kind));
        }
        EXPECT_EQ(stops, expected);
    }
}

// In RAM too the stop is at the accessing instruction, not at the start of its block: a read
// watchpoint on aesKey[1] stops at the Thumb `ldrb rT, [rN, #1]` that loads it, with rN + 1 the
// address watched.
TEST(Watchpoints, ARamReadStopsAtTheLoadItself) {
    DebuggedBoard b(Program::Application);
    const uint32_t key = b.symbol("aesKey");
    ASSERT_TRUE(b.board->debugger().addWatchpoint(key + 1, 1, WatchKind::Read));
    unsigned stops = 0;
    for (; stops < 8; ++stops) {
        const StopEvent e = b.board->debugger().resume(false);
        ASSERT_EQ(e.kind, Kind::Watchpoint);
        EXPECT_EQ(e.watch, WatchKind::Read);
        EXPECT_EQ(e.address, key + 1);
        const uint32_t pc = b.board->debugger().readRegister(15) & ~1u;
        uint8_t insn[2];
        ASSERT_TRUE(b.board->debugger().readMemory(pc, insn));
        const unsigned halfword = unsigned(insn[0]) << 8 | insn[1];
        EXPECT_EQ(halfword & 0xFFC0u, 0x7840u) << fmt::format("0x{:08x}: 0x{:04x} is no ldrb #1", pc, halfword);
        EXPECT_EQ(b.board->debugger().readRegister((halfword >> 3) & 7), key) << fmt::format("base register at 0x{:08x}", pc);
        ASSERT_TRUE(b.board->debugger().removeWatchpoint(key + 1, 1, WatchKind::Read));
        ASSERT_EQ(b.board->debugger().resume(true).kind, Kind::Step);
        ASSERT_TRUE(b.board->debugger().addWatchpoint(key + 1, 1, WatchKind::Read));
    }
}

}  // namespace
}  // namespace iop::testing
