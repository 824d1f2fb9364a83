// Checkpoints: a board restored to one continues exactly as the original did from there (console,
// trace, summary), wherever it was taken; the RAM copies follow what changed.
#include "board_harness.h"


namespace iop::testing {
namespace {

// How to bring the board to where the checkpoint is taken.
struct Point {
    const char* name;
    const char* function;  // a breakpoint here ...
    unsigned hits;         // ... hit this many times
    unsigned steps;        // then single steps (into the middle of blocks)
};

class CheckpointedBoard {
public:
    explicit CheckpointedBoard(const std::vector<std::string>& faults = {}, const std::string& elf = applicationElf()) {
        LoadResult loaded = loadElfFile(elf);
        image_ = std::get<Image>(std::move(loaded));
        trace_.keepInMemory();
        BoardConfig config;
        config.passes = 3;
        config.maxInstructions = 200'000'000;
        config.checkpoints = true;
        for (const std::string& f : faults) {
            std::string error;
            EXPECT_TRUE(config.faults.add(f, error)) << error;
        }
        config.console.write = [this](std::string_view t) { console_.append(t); };
        config.console.readChar = [] { return -1; };
        board_ = std::make_unique<Board>(image_, std::move(config), trace_);
    }
    Board& board() { return *board_; }
    const Image& image() const { return image_; }

    // Runs to the end; the console and trace events from where this run started.
    std::pair<std::string, std::vector<nlohmann::ordered_json>> runToEnd(RunSummary& summary) {
        const size_t console = console_.size(), events = trace_.events().size();
        for (StopEvent::Kind k = StopEvent::Kind::Step; k != StopEvent::Kind::Exited && k != StopEvent::Kind::Faulted &&
                                                        k != StopEvent::Kind::Ended;)
            k = board_->debugger().resume(false).kind;
        summary = board_->summary();
        return {console_.substr(console),
                {trace_.events().begin() + std::ptrdiff_t(events), trace_.events().end()}};
    }

private:
    Image image_;
    Trace trace_;
    std::string console_;
    std::unique_ptr<Board> board_;
};

void bringTo(CheckpointedBoard& b, const Point& p) {
    const uint32_t at = b.image().find(p.function)->value;
    ASSERT_TRUE(b.board().debugger().addBreakpoint(at));
    for (unsigned i = 0; i < p.hits; ++i) ASSERT_EQ(b.board().debugger().resume(false).kind, StopEvent::Kind::Breakpoint);
    b.board().debugger().removeBreakpoint(at);
    for (unsigned i = 0; i < p.steps; ++i) ASSERT_EQ(b.board().debugger().resume(true).kind, StopEvent::Kind::Step);
}

class CheckpointAt : public ::testing::TestWithParam<Point> {};

TEST_P(CheckpointAt, RestoredBoardContinuesAsTheOriginalDid) {
    // iv-ignored makes the crypto service's chaining value matter to what the console shows.
    CheckpointedBoard b({"iv-ignored"});
    bringTo(b, GetParam());
    const auto checkpoint = b.board().checkpoint();
    RunSummary first, second;
    const auto [console1, trace1] = b.runToEnd(first);
    ASSERT_TRUE(b.board().restore(*checkpoint));
    const auto [console2, trace2] = b.runToEnd(second);
    EXPECT_FALSE(console1.empty());
    EXPECT_TRUE(console1 == console2) << console1.size() << " bytes, then " << console2.size();
    EXPECT_TRUE(trace1 == trace2) << trace1.size() << " events, then " << trace2.size();
    EXPECT_EQ(first.reason, StopReason::PassLimit);
    EXPECT_EQ(second.reason, first.reason);
    EXPECT_EQ(second.instructions, first.instructions);
    EXPECT_EQ(second.passes, first.passes);
    EXPECT_EQ(second.leds, first.leds);
    EXPECT_EQ(second.liveObjects, first.liveObjects);
    EXPECT_EQ(second.registers, first.registers);
}

INSTANTIATE_TEST_SUITE_P(Points, CheckpointAt,
                         ::testing::Values(Point{"AtTheFirstInstruction", "_start", 0, 0},
                                           Point{"AtAPassStart", "doKeyGenTest", 2, 0},
                                           Point{"InsideABlock", "doKeyGenTest", 2, 7},
                                           Point{"BeforeAnEncryption", "ZEPC_Encrypt", 5, 0},
                                           Point{"OnAnEncryptionsTrapWord", "ZEPC_Encrypt", 12, 1},
                                           Point{"WithObjectsLive", "ZEPC_ComputeSharedKey", 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Checkpoints, MatchAnUninterruptedRun) {
    // The run with a checkpoint and a restore in it ends as one that never stopped.
    CheckpointedBoard plain({"iv-ignored"});
    RunSummary whole;
    const auto [wholeConsole, wholeTrace] = plain.runToEnd(whole);

    CheckpointedBoard b({"iv-ignored"});
    bringTo(b, {"", "ZEPC_Encrypt", 9, 3});
    const auto checkpoint = b.board().checkpoint();
    RunSummary ignored, resumed;
    b.runToEnd(ignored);
    ASSERT_TRUE(b.board().restore(*checkpoint));
    const auto [tail, tailTrace] = b.runToEnd(resumed);
    ASSERT_GE(wholeConsole.size(), tail.size());
    EXPECT_EQ(wholeConsole.substr(wholeConsole.size() - tail.size()), tail);
    EXPECT_EQ(resumed.instructions, whole.instructions);
    EXPECT_EQ(resumed.registers, whole.registers);
}

TEST(Checkpoints, RestoringOneForgetsTheLaterOnes) {
    CheckpointedBoard b;
    bringTo(b, {"", "doKeyGenTest", 1, 0});
    const auto early = b.board().checkpoint();
    bringTo(b, {"", "doKeyGenTest", 1, 0});
    const auto late = b.board().checkpoint();
    RunSummary s;
    b.runToEnd(s);
    ASSERT_TRUE(b.board().restore(*early));
    EXPECT_FALSE(b.board().restore(*late));
    // The early one still holds: the board runs on from it as before.
    RunSummary again;
    b.runToEnd(again);
    EXPECT_EQ(again.instructions, s.instructions);
}

TEST(Checkpoints, CopyOnlyThePagesWritten) {
    CheckpointedBoard b;
    b.board().checkpoint();  // the first copies every page that is not zeros: the loaded image
    const size_t image = b.board().lastCheckpointPages();
    EXPECT_GT(image, 2u);
    bringTo(b, {"", "doKeyGenTest", 1, 0});
    b.board().checkpoint();
    const size_t pages = b.board().lastCheckpointPages();
    EXPECT_GT(pages, 0u);  // the stack and the data the start-up wrote
    EXPECT_LT(pages, image);
    // Nothing ran: nothing to copy.
    b.board().checkpoint();
    EXPECT_EQ(b.board().lastCheckpointPages(), 0u);
}

TEST(Checkpoints, WritesFromTheHostSideAreTracked) {
    // The kernel and the debugger write RAM through spans, not through the CPU.
    CheckpointedBoard b;
    bringTo(b, {"", "doKeyGenTest", 1, 0});
    const auto before = b.board().checkpoint();
    const uint32_t addr = 0x10800000;  // an untouched page of application RAM
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_TRUE(b.board().debugger().writeMemory(addr, bytes));
    const uint8_t low[4] = {5, 6, 7, 8};
    ASSERT_TRUE(b.board().debugger().writeMemory(0x00400000, low));
    b.board().checkpoint();
    EXPECT_EQ(b.board().lastCheckpointPages(), 2u);
    ASSERT_TRUE(b.board().restore(*before));
    uint8_t back[4] = {9, 9, 9, 9};
    ASSERT_TRUE(b.board().debugger().readMemory(addr, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(4, 0));
    ASSERT_TRUE(b.board().debugger().readMemory(0x00400000, back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(4, 0));
}

TEST(Checkpoints, CodeRewrittenByARestoreIsTranslatedAgain) {
    // The debugger patches an undefined instruction over code that has run and runs it; restoring
    // the checkpoint from before puts the code back, and what Unicorn translated from the patch
    // must not run instead.
    CheckpointedBoard b;
    bringTo(b, {"", "doKeyGenTest", 2, 0});
    const auto checkpoint = b.board().checkpoint();
    const uint32_t pc = b.board().debugger().readRegister(15);
    const uint8_t undefined[2] = {0xDE, 0x00};
    ASSERT_TRUE(b.board().debugger().writeMemory(pc, undefined));
    EXPECT_EQ(b.board().debugger().resume(false).kind, StopEvent::Kind::Faulted);
    ASSERT_TRUE(b.board().restore(*checkpoint));
    RunSummary s;
    b.runToEnd(s);
    EXPECT_EQ(s.reason, StopReason::PassLimit);
    EXPECT_FALSE(s.fault) << s.fault->message;
}

TEST(Checkpoints, TheTimerReadsAsItDidFromThere) {
    // Inside udelay's polling: the counter never reads less than its last read plus one, so a
    // restored board must also forget the reads made after the checkpoint.
    CheckpointedBoard b({}, targetElf("udelay_prog"));
    bringTo(b, {"", "udelay", 4, 40});
    const auto checkpoint = b.board().checkpoint();
    RunSummary first, second;
    const auto [console1, trace1] = b.runToEnd(first);
    ASSERT_TRUE(b.board().restore(*checkpoint));
    const auto [console2, trace2] = b.runToEnd(second);
    size_t timerReads = 0;
    for (const auto& e : trace1) timerReads += e["ev"] == "mmio" && addressOf(e["addr"]) == 0x0D800010u;
    EXPECT_GT(timerReads, 100u);
    EXPECT_EQ(console1, console2);
    EXPECT_TRUE(trace1 == trace2) << trace1.size() << " events, then " << trace2.size();
    EXPECT_EQ(first.reason, StopReason::Exit);
}

}  // namespace
}  // namespace iop::testing
