// Running backwards on the board itself: every reverse step lands on the state a forward step had
// there (registers, the position), across checkpoint boundaries, kernel calls and device accesses;
// a reverse continue finds the last breakpoint or watched store before the position.
#include "board_harness.h"


namespace iop::testing {
namespace {

// One parameter set of ReverseStepsAt. The board runs from its start to the hits-th stop on
// function, and the steps forward and back are made from there, so the firmware has to reach
// function at least hits times.
struct Place {
    const char* name;
    const char* function;  // reached as the n-th hit of a breakpoint here
    unsigned hits;
    uint64_t interval;     // instructions between checkpoints
};

class ReversingBoard {
public:
    explicit ReversingBoard(uint64_t interval) {
        image_ = std::get<Image>(loadElfFile(applicationElf()));
        BoardConfig c;
        c.maxInstructions = 200'000'000;
        c.reverseInterval = interval;
        std::string error;
        EXPECT_TRUE(c.faults.add("iv-ignored", error));
        c.console.write = [this](std::string_view t) { console += t; };
        c.console.readChar = [] { return -1; };
        board = std::make_unique<Board>(image_, std::move(c), trace_);
    }
    uint32_t at(const char* function) const { return image_.find(function)->value; }
    std::array<uint32_t, 17> registers() {
        std::array<uint32_t, 17> r{};
        for (unsigned i = 0; i < 17; ++i) r[i] = board->debugger().readRegister(i);
        return r;
    }

    std::unique_ptr<Board> board;
    std::string console;

private:
    Image image_;
    Trace trace_;
};

class ReverseStepsAt : public ::testing::TestWithParam<Place> {};

TEST_P(ReverseStepsAt, LandWhereTheForwardStepsWere) {
    const Place& p = GetParam();
    ReversingBoard b(p.interval);
    const uint32_t bp = b.at(p.function);
    ASSERT_TRUE(b.board->debugger().addBreakpoint(bp));
    for (unsigned i = 0; i < p.hits; ++i) ASSERT_EQ(b.board->debugger().resume(false).kind, StopEvent::Kind::Breakpoint);
    // The breakpoint has done its work once the place is reached; from here on each stop has to be
    // a step stop, in both directions.
    ASSERT_TRUE(b.board->debugger().removeBreakpoint(bp));
    std::vector<std::pair<uint64_t, std::array<uint32_t, 17>>> seen;
    // The state is recorded before each step, so seen[0] is the breakpoint stop and the state
    // after the 60th step is not in the list. The first step back therefore has to land on
    // seen[59]. With an interval of 7, the 60 steps cross at least eight checkpoint boundaries.
    for (int i = 0; i < 60; ++i) {
        seen.push_back({b.board->position(), b.registers()});
        ASSERT_EQ(b.board->debugger().resume(true).kind, StopEvent::Kind::Step);
    }
    // The callback appends whatever the board writes, so output repeated while going back would
    // make b.console longer than this copy.
    const std::string console = b.console;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        ASSERT_EQ(b.board->debugger().resumeBackwards(true).kind, StopEvent::Kind::Step);
        EXPECT_EQ(b.board->position(), it->first);
        EXPECT_EQ(b.registers(), it->second) << "at position " << it->first;
    }
    EXPECT_EQ(b.console, console) << "going back prints nothing";
    // Forward again: the same steps.
    for (const auto& [position, registers] : seen) {
        // The backward loop ended on seen[0], so here the comparison comes before the step.
        EXPECT_EQ(b.board->position(), position);
        EXPECT_EQ(b.registers(), registers);
        ASSERT_EQ(b.board->debugger().resume(true).kind, StopEvent::Kind::Step);
    }
}

// gtest builds the test names from the last argument: Place::name has to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Places, ReverseStepsAt,
                         ::testing::Values(Place{"APassStart", "doKeyGenTest", 2, 100'000},
                                           Place{"KernelCalls", "ZEPC_CreateObject", 3, 100'000},
                                           Place{"DeviceAccesses", "gpioSet", 1, 100'000},
                                           Place{"ConsoleOutput", "__sys_write0", 4, 100'000},
                                           Place{"ACheckpointEveryFewInstructions", "ZEPC_Encrypt", 2, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReverseContinue, StopsAtTheLastBreakpointOrWatchedStoreBefore) {
    ReversingBoard b(50'000);
    const uint32_t encrypt = b.at("ZEPC_Encrypt");
    ASSERT_TRUE(b.board->debugger().addBreakpoint(encrypt));
    std::vector<uint64_t> hits;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(b.board->debugger().resume(false).kind, StopEvent::Kind::Breakpoint);
        hits.push_back(b.board->position());
    }
    for (int i = 0; i < 30; ++i) b.board->debugger().resume(true);
    // Back through the hits, latest first, then nothing before the first.
    for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
        ASSERT_EQ(b.board->debugger().resumeBackwards(false).kind, StopEvent::Kind::Breakpoint);
        EXPECT_EQ(b.board->position(), *it);
        EXPECT_EQ(b.board->debugger().readRegister(15), encrypt);
    }
    EXPECT_EQ(b.board->debugger().resumeBackwards(false).kind, StopEvent::Kind::HistoryStart);
    EXPECT_EQ(b.board->position(), 0u);
    EXPECT_EQ(b.board->debugger().resumeBackwards(true).kind, StopEvent::Kind::HistoryStart);
    // A watched store, then a watched load (gpioSet loads the GPIO output register, then stores
    // it): each reported just after the access and as its kind, as a forward run does.
    ASSERT_TRUE(b.board->debugger().removeBreakpoint(encrypt));
    for (const WatchKind kind : {WatchKind::Write, WatchKind::Read}) {
        SCOPED_TRACE(int(kind));
        ASSERT_TRUE(b.board->debugger().addWatchpoint(0x0D8000E0, 4, kind));
        StopEvent ev = b.board->debugger().resume(false);
        ASSERT_EQ(ev.kind, StopEvent::Kind::Watchpoint);
        EXPECT_EQ(ev.watch, kind);
        const uint64_t access = b.board->position();  // the access runs again on resume
        ASSERT_TRUE(b.board->debugger().removeWatchpoint(0x0D8000E0, 4, kind));
        b.board->debugger().resume(true);
        ASSERT_TRUE(b.board->debugger().addWatchpoint(0x0D8000E0, 4, kind));
        for (int i = 0; i < 5; ++i) b.board->debugger().resume(true);
        ev = b.board->debugger().resumeBackwards(false);
        ASSERT_EQ(ev.kind, StopEvent::Kind::Watchpoint);
        EXPECT_EQ(ev.watch, kind);
        EXPECT_EQ(ev.address, 0x0D8000E0u);
        EXPECT_EQ(b.board->position(), access + 1);
        ASSERT_TRUE(b.board->debugger().removeWatchpoint(0x0D8000E0, 4, kind));
    }
}

TEST(VirtualTime, IsTheSameWhetherADebuggerStepsOrNot) {
    // Going back relies on it: a block stepped through, or stopped in at a breakpoint, counts its
    // instructions once, so the timer reads what a free run reads.
    std::vector<uint32_t> free;
    const BoardRun run = runTarget("udelay_prog", {}, [&](Board&, const nlohmann::ordered_json& e) {
        if (e["ev"] == "mmio" && addressOf(e["addr"]) == 0x0D800010u) free.push_back(e["value"]);
    });

    const Image image = std::get<Image>(loadElfFile(targetElf("udelay_prog")));
    Trace trace;
    std::vector<uint32_t> reads;
    trace.setListener([&](const nlohmann::ordered_json& e) {
        if (e["ev"] == "mmio" && addressOf(e["addr"]) == 0x0D800010u) reads.push_back(e["value"]);
    });
    BoardConfig c;
    c.maxInstructions = 200'000'000;
    c.console.write = [](std::string_view) {};
    c.console.readChar = [] { return -1; };
    Board board(image, c, trace);
    const uint32_t udelay = image.find("udelay")->value;
    ASSERT_TRUE(board.debugger().addBreakpoint(udelay));
    for (int call = 0; call < 4; ++call) {
        ASSERT_EQ(board.debugger().resume(false).kind, StopEvent::Kind::Breakpoint);
        for (int i = 0; i < 150; ++i) ASSERT_EQ(board.debugger().resume(true).kind, StopEvent::Kind::Step);
    }
    ASSERT_TRUE(board.debugger().removeBreakpoint(udelay));
    while (board.debugger().resume(false).kind != StopEvent::Kind::Exited) {
    }
    EXPECT_EQ(reads, free);
    EXPECT_EQ(board.summary().instructions, run.summary.instructions);
}

}  // namespace
}  // namespace iop::testing
