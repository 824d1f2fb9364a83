// The trace dates every event: the instructions executed before it and the pass it belongs to,
// exact and never going back; the stop event says how the run ended as the summary does. Read the
// way a reader of the file reads it, with jq.
#include <filesystem>

#include <fmt/format.h>

#include "board_harness.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

BoardRun runApplication(uint64_t passes, const std::vector<std::string>& faults = {},
                        const std::optional<CountSpec>& count = {}) {
    return runElf(applicationElf(), [&](BoardConfig& c) {
        c.passes = passes;
        c.count = count;
        for (const std::string& f : faults) {
            std::string error;
            EXPECT_TRUE(c.faults.add(f, error)) << error;
        }
    });
}

TEST(TraceClock, EveryEventEndsWithItsInstructionCountAndPassNeverGoingBack) {
    const BoardRun run = runApplication(3, {"iv-ignored"});
    ASSERT_FALSE(run.events.empty());
    uint64_t lastInsn = 0, lastPass = 0;
    std::set<std::string> kinds;
    for (const auto& e : run.events) {
        kinds.insert(e["ev"]);
        ASSERT_GE(e.size(), 3u) << e.dump();
        // Appended after the fields the event had before.
        const auto end = e.end();
        EXPECT_EQ(std::prev(end, 2).key(), "insn") << e.dump();
        EXPECT_EQ(std::prev(end, 1).key(), "pass") << e.dump();
        ASSERT_TRUE(e["insn"].is_number_unsigned() && e["pass"].is_number_unsigned()) << e.dump();
        const uint64_t insn = e["insn"], pass = e["pass"];
        EXPECT_GE(insn, lastInsn) << e.dump();
        EXPECT_TRUE(pass == lastPass || pass == lastPass + 1) << e.dump();
        lastInsn = insn;
        lastPass = pass;
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"start", "kernel", "host", "console", "mmio", "led", "stop"}));
    EXPECT_EQ(run.events.front()["insn"], 0u);
    EXPECT_EQ(run.events.front()["pass"], 0u) << "start-up comes before the first pass";
    const auto& stop = run.events.back();
    EXPECT_EQ(stop["insn"], run.summary.instructions);
    EXPECT_EQ(stop["pass"], 4u) << "the pass limit stops the board as pass 4 begins";

    // A store the device refuses never completes: its fault is dated where the stop is.
    const BoardRun faulted = runTarget("busfault_timer_write_prog");
    ASSERT_EQ(faulted.of("fault").size(), 1u);
    EXPECT_EQ(faulted.of("fault")[0]["insn"], faulted.summary.instructions);
    EXPECT_EQ(faulted.events.back()["insn"], faulted.summary.instructions);
}

// The count is the instructions executed before the one that made the event, as --count from the
// entry to that instruction's address finds them; and the same place of two identical passes lies
// exactly one pass apart.
TEST(TraceClock, InstructionCountsAreExact) {
    const BoardRun faulty = runApplication(1, {"iv-ignored"});
    const auto mmio = faulty.of("mmio"), kernel = faulty.of("kernel"), led = faulty.of("led");
    ASSERT_FALSE(mmio.empty());
    ASSERT_FALSE(led.empty());
    const Image image = std::get<Image>(loadElfFile(applicationElf()));
    for (const auto* e : {&kernel.front(), &kernel.back(), &mmio.front(), &mmio.back()}) {
        const uint32_t pc = addressOf(e->at("pc"));
        const BoardRun counted =
            runApplication(1, {"iv-ignored"}, CountSpec{"to the event", image.entry & ~1u, pc});
        ASSERT_TRUE(counted.summary.count);
        // The first time the run reaches pc, from the entry: the count of the first event there.
        uint64_t first = 0;
        for (const auto& x : faulty.events)
            if (x["ev"] == (*e)["ev"] && x.contains("pc") && addressOf(x["pc"]) == pc) {
                first = x["insn"];
                break;
            }
        EXPECT_EQ(first, counted.summary.count->instructions) << e->dump();
    }
    // The LEDs change at the first store to the GPIO register, the one that lights them.
    const auto store = std::find_if(mmio.begin(), mmio.end(), [](const auto& e) { return e["op"] == "store"; });
    ASSERT_NE(store, mmio.end());
    EXPECT_EQ(led.front()["insn"], (*store)["insn"]);

    // A pass is what the pass limit's instruction counts say it is.
    const BoardRun healthy = runApplication(3);
    const uint64_t perPass = healthy.summary.instructions - runApplication(2).summary.instructions;
    std::map<uint64_t, std::vector<uint64_t>> byPass;
    for (const auto& e : healthy.of("kernel")) byPass[e["pass"]].push_back(e["insn"]);
    ASSERT_EQ(byPass[2].size(), byPass[3].size());
    ASSERT_FALSE(byPass[2].empty());
    for (size_t i = 0; i < byPass[2].size(); ++i) EXPECT_EQ(byPass[3][i] - byPass[2][i], perPass) << "call " << i;
    EXPECT_EQ(byPass[1].size(), byPass[2].size());
}

// The stop event ends the trace with the summary's verdict: the status this board gives iopsim,
// its failure lines, its LEDs; the fields it had before come first.
TEST(TraceClock, TheStopSaysHowTheRunEnded) {
    struct Case {
        const char* what;
        uint64_t passes;
        std::vector<std::string> faults;
        const char* reason;
        int boardStatus;
        uint64_t failureLines;
        unsigned leds;
    };
    const Case cases[] = {
        {"healthy", 2, {}, "pass limit", 0, 0, 0},
        {"the IV defect", 2, {"iv-ignored"}, "pass limit", 8, 40, 0xFF},
        {"a one-sided shared key", 1, {"shared-bit@3=0"}, "pass limit", 8, 1, 0},
        {"the error rule", 0, {"ZEPC_Encrypt@1=-1"}, "exit", 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BoardRun run = runApplication(c.passes, c.faults);
        const auto& stop = run.events.back();
        ASSERT_EQ(stop["ev"], "stop");
        std::vector<std::string> keys;
        for (auto it = stop.begin(); it != stop.end(); ++it) keys.push_back(it.key());
        std::vector<std::string> expected = {"ev", "reason", "passes", "instructions"};
        if (run.summary.exitStatus) expected.push_back("status");
        expected.insert(expected.end(), {"boardStatus", "failureLines", "leds", "insn", "pass"});
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(stop["reason"], c.reason);
        EXPECT_EQ(stop["boardStatus"], c.boardStatus);
        EXPECT_EQ(stop["failureLines"], c.failureLines);
        EXPECT_EQ(stop["leds"], c.leds);
        EXPECT_EQ(stop["passes"], run.summary.passes);
    }
}

// A reader of the file with jq: every number reads back exactly (jq writes each line as it was), and
// the rules hold as jq evaluates them.
TEST(TraceClock, JqReadsTheTraceExactly) {
    const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("trace_clock_{}", getpid());
    fs::create_directories(dir);
    const fs::path trace = dir / "t.jsonl";
    pid_t pid = spawnChild({IOPSIM_PATH, "-q", "--passes", "2", "--fault", "iv-ignored", "--trace", trace.string(),
                            applicationElf()});
    ASSERT_EQ(waitChild(pid, std::chrono::seconds(120)), kExitFailuresReported);
    pid = spawnChild({"jq", "-c", ".", trace.string()}, {.out = dir / "jq.out", .searchPath = true});
    ASSERT_EQ(waitChild(pid, std::chrono::seconds(60)), 0) << "jq is installed by scripts/install-deps.sh";
    EXPECT_EQ(slurp(dir / "jq.out"), slurp(trace));
    const std::string rules = R"(
        all(.[]; (.insn | type) == "number" and (.pass | type) == "number" and keys_unsorted[-2:] == ["insn", "pass"])
        and ([.[].insn] as $t | all(range(1; $t | length); $t[.] >= $t[. - 1]))
        and ([.[].pass] as $p | all(range(1; $p | length); $p[.] - $p[. - 1] == 0 or $p[.] - $p[. - 1] == 1))
        and (.[-1] | .ev == "stop" and .insn == .instructions and .boardStatus == 8 and .failureLines == 40
                     and .leds == 255 and .pass == 3)
        and ([.[] | select(.ev == "led")][0] | .pass == 1))";
    pid = spawnChild({"jq", "-e", "-s", rules, trace.string()}, {.out = dir / "rules.out", .err = dir / "rules.err",
                                                                 .searchPath = true});
    EXPECT_EQ(waitChild(pid, std::chrono::seconds(60)), 0) << slurp(dir / "rules.out") << slurp(dir / "rules.err");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace iop::testing
