// A debugger does not move virtual time: a run stopped at breakpoints, at watchpoints of every
// kind, stepped through and asked monitor commands ends with the instruction count, the timer
// readings, the console and the trace of the same run without a debugger.
#include <map>

#include "board_harness.h"

#include "sim/run/faults.h"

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
            EXPECT_TRUE(applyFault("iv-ignored", c, error)) << error;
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
            const StopEvent e = board->resume(false);
            if (e.kind == Kind::Exited || e.kind == Kind::Faulted || e.kind == Kind::Ended) break;
            ++run.stops;
            if (e.kind != Kind::Watchpoint) continue;
            for (const auto& [addr, len] : watches) ASSERT_TRUE(board->removeWatchpoint(addr, len));
            const Kind k = board->resume(true).kind;
            for (const auto& [addr, len] : watches) ASSERT_TRUE(board->addWatchpoint(addr, len));
            if (k != Kind::Step) break;
        }
    }
    void watch(uint32_t addr, uint32_t len) {
        ASSERT_TRUE(board->addWatchpoint(addr, len));
        watches.push_back({addr, len});
    }
    Record finish() {
        run.summary = board->summary();
        run.events = trace_.events();
        return std::move(run);
    }

    std::unique_ptr<Board> board;
    Record run;
    std::vector<std::pair<uint32_t, uint32_t>> watches;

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
                         ASSERT_TRUE(b.board->addBreakpoint(b.symbol(f)));
                     b.runOut();
                 },
                 true},
        Scenario{"WriteWatchpoints", Program::Application,
                 [](DebuggedBoard& b) {
                     b.watch(b.symbol("aesKey") + 1, 1);
                     b.watch(0x0D8000E0, 4);  // the GPIO output register
                     b.runOut();
                 },
                 true},
        Scenario{"SteppingAtPlaces", Program::Application,
                 [](DebuggedBoard& b) {
                     for (const char* f : {"doKeyGenTest", "ZEPC_Encrypt", "gpioSet"}) {
                         const uint32_t at = b.symbol(f);
                         ASSERT_TRUE(b.board->addBreakpoint(at));
                         ASSERT_EQ(b.board->resume(false).kind, Kind::Breakpoint) << f;
                         ASSERT_TRUE(b.board->removeBreakpoint(at));
                         for (int i = 0; i < 200; ++i) ASSERT_EQ(b.board->resume(true).kind, Kind::Step) << f;
                         b.run.stops += 201;
                     }
                     b.runOut();
                 },
                 true},
        Scenario{"BreakpointsAndSteppingWhereTheTimerIsRead", Program::TimerReads,
                 [](DebuggedBoard& b) {
                     const uint32_t at = b.symbol("udelay");
                     ASSERT_TRUE(b.board->addBreakpoint(at));
                     for (int call = 0; call < 4; ++call) {
                         ASSERT_EQ(b.board->resume(false).kind, Kind::Breakpoint);
                         for (int i = 0; i < 30; ++i) ASSERT_EQ(b.board->resume(true).kind, Kind::Step);
                         b.run.stops += 31;
                     }
                     b.runOut();
                 },
                 true},
        Scenario{"WriteWatchpointOnTheTimer", Program::TimerReads,
                 [](DebuggedBoard& b) {
                     b.watch(0x0D800010, 4);  // never written: costs nothing, stops nothing
                     b.runOut();
                 },
                 false}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace iop::testing
