// Many boards at once: consoles kept apart, seeds derived per board, failures counted, soaks
// ended by their duration at a pass boundary.
#include <cstdio>
#include <set>
#include <sstream>

#include "board_harness.h"
#include "sim/modes/fleet.h"

namespace iop::testing {
namespace {

// Runs several simulated boards from one loaded application image and checks their seeds, stop
// reasons, console text and exit statuses. The tests that run boards fill a BoardConfig and
// FleetOptions, then go through runApplicationFleet, which hands both to runFleet and returns the
// outcomes with the captured output and error text. The remaining tests run no board: they feed
// tables of console lines and hand-made outcomes straight to the functions that classify lines and
// derive statuses.
struct FleetRun {
    std::vector<BoardOutcome> outcomes;
    std::string out, err;
};

FleetRun runApplicationFleet(const BoardConfig& config, const FleetOptions& options) {
    // The static local loads the ELF file on the first call only, and later tests reuse the
    // result. If loading failed, std::get below throws std::bad_variant_access, so the test fails
    // before any board starts.
    static const LoadResult loaded = loadElfFile(applicationElf());
    FleetRun run;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    run.outcomes = runFleet(std::get<Image>(loaded), config, options, out, err);
    // Pairing each stream with a pointer to its string lets one loop fill both members of run. The
    // rewind is needed because the position stands after the last write, and fclose also deletes
    // the temporary file.
    for (auto [file, text] : {std::pair{out, &run.out}, std::pair{err, &run.err}}) {
        std::rewind(file);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text->append(buf, n);
        std::fclose(file);
    }
    return run;
}

TEST(Fleet, EachBoardRunsAloneWithItsOwnSeedAndPrefixedConsole) {
    BoardConfig config;
    config.passes = 1;
    std::string error;
    ASSERT_TRUE(config.faults.add("shared-bit@2=0", error)) << error;
    FleetOptions options;
    options.boards = 3;
    options.quiet = true;
    const FleetRun run = runApplicationFleet(config, options);

    ASSERT_EQ(run.outcomes.size(), 3u);
    // A set drops duplicates, so a size of 3 after the loop proves that no two boards shared a
    // seed.
    std::set<uint64_t> seeds;
    for (size_t i = 0; i < 3; ++i) {
        const BoardOutcome& o = run.outcomes[i];
        EXPECT_EQ(o.seed, boardSeed(config.crypto.seed, unsigned(i)));
        seeds.insert(o.seed);
        EXPECT_EQ(o.summary.reason, StopReason::PassLimit);
        EXPECT_EQ(o.summary.passes, 1u);
        EXPECT_EQ(o.failures, 1u) << "board " << i << ": the one flipped shared key";
        EXPECT_EQ(o.summary.liveObjects, 0u);
    }
    EXPECT_EQ(run.outcomes[0].seed, config.crypto.seed) << "board 0 runs as a single board would";
    EXPECT_EQ(seeds.size(), 3u);
    EXPECT_EQ(fleetStatus(run.outcomes), kExitFailuresReported) << "each board printed a FAIL line";

    // Every line belongs to one board, and each board's lines are its whole console, in order.
    std::map<std::string, std::string> perBoard;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        ASSERT_EQ(line.rfind("[b", 0), 0u) << line;
        const size_t close = line.find("] ");
        ASSERT_NE(close, std::string::npos) << line;
        // For "[b1] PPC fail", close is 3, the key is "[b1] " and "PPC fail" is appended. getline
        // removed the newline, so it is put back to match the single board's console exactly.
        // Lines of different boards may interleave without upsetting the order within one board.
        perBoard[line.substr(0, close + 2)] += line.substr(close + 2) + "\n";
    }
    ASSERT_EQ(perBoard.size(), 3u);
    // The reference run has the same pass count and fault. Boards 1 and 2 must match it despite
    // their different seeds, so the printed text may not depend on the seed.
    const BoardRun single = runElf(applicationElf(), [](BoardConfig& c) {
        c.passes = 1;
        std::string e;
        c.faults.add("shared-bit@2=0", e);
    });
    for (const auto& [prefix, console] : perBoard) EXPECT_EQ(console, single.console) << prefix;
    EXPECT_EQ(run.err, "");
}

TEST(Fleet, WorstBoardDecidesTheStatus) {
    BoardConfig config;
    config.passes = 1;
    std::string error;
    ASSERT_TRUE(config.faults.add("ZEPC_Encrypt@3=-5", error)) << error;
    FleetOptions options;
    options.boards = 2;
    options.quiet = true;
    const FleetRun run = runApplicationFleet(config, options);
    // The injected -5 is the result of the call, while -1 is the application's exit status. An
    // empty optional compares unequal to -1, so a board that never exited fails here too.
    for (const BoardOutcome& o : run.outcomes) EXPECT_EQ(o.summary.exitStatus, -1);
    EXPECT_EQ(fleetStatus(run.outcomes), kExitAppFailed);
}

TEST(Fleet, SoakEndsEachBoardAtAPassBoundaryAfterItsDuration) {
    BoardConfig config;
    FleetOptions options;
    options.boards = 2;
    options.durationSeconds = 0.3;
    options.quiet = true;
    const FleetRun run = runApplicationFleet(config, options);
    for (const BoardOutcome& o : run.outcomes) {
        EXPECT_EQ(o.summary.reason, StopReason::Duration);
        // How many passes fit into 0.3 seconds depends on the host, so only a lower bound can be
        // checked.
        EXPECT_GE(o.summary.passes, 1u);
        EXPECT_EQ(o.summary.liveObjects, 0u) << "stopped between passes, not inside one";
    }
    EXPECT_EQ(fleetStatus(run.outcomes), kExitOk);
}

TEST(Fleet, FailureLinesAreTheOnesThatReportAFailure) {
    struct Case {
        const char* line;
        bool failure;
        bool notable;  // kept by --console failures
    };
    // Near-identical rows pin the boundaries: "err = 0" is dropped while "err = -1017" is notable
    // without being a failure, and an exit line is notable even with status 0.
    const Case cases[] = {
        {"Shared key computation, imported keys FAIL, iter = 3", true, true},
        {"Shared key computation FAIL, generated keys, iter = 0", true, true},
        {"FAIL: error in ZEPC call", true, true},
        {"PPC fail", true, true},
        {"Shared key computation, imported keys, PASS, iter = 3", false, false},
        {"after gen cert err = 0", false, false},
        {"after gen cert err = -1017", false, true},
        {"exit(-1) called", false, true},
        {"exit(0) called", false, true},
        {"01 93 cc 37 62", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isFailureLine(c.line), c.failure) << c.line;
        EXPECT_EQ(isNotableLine(c.line), c.notable) << c.line;
    }
}

// Status 0 means no failure was seen: a run that ends well after the application reported one
// has a status of its own; the other stops keep theirs.
TEST(Fleet, BoardStatusTellsAReportedFailureFromAHealthyRun) {
    struct Case {
        const char* name;
        StopReason reason;
        std::optional<int32_t> exitStatus;
        uint64_t failures;
        uint8_t leds;
        int status;
    };
    // Failure lines and lit LEDs each suffice alone: 0 failures with LEDs 0x01 still gives
    // kExitFailuresReported.
    const Case cases[] = {
        {"healthy pass limit", StopReason::PassLimit, {}, 0, 0, kExitOk},
        {"pass limit after FAIL lines", StopReason::PassLimit, {}, 20, 0xFF, kExitFailuresReported},
        {"pass limit with LEDs lit only", StopReason::PassLimit, {}, 0, 0x01, kExitFailuresReported},
        {"soak after a FAIL line", StopReason::Duration, {}, 1, 0, kExitFailuresReported},
        {"exit(0) after a FAIL line", StopReason::Exit, 0, 1, 0, kExitFailuresReported},
        {"exit(-1) keeps its own status", StopReason::Exit, -1, 1, 0, kExitAppFailed},
        {"timeout keeps its own status", StopReason::Timeout, {}, 3, 0xFF, kExitTimeout},
        {"budget keeps its own status", StopReason::Budget, {}, 3, 0, kExitBudget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardOutcome o;
        o.summary.reason = c.reason;
        o.summary.exitStatus = c.exitStatus;
        o.summary.leds = c.leds;
        o.failures = c.failures;
        EXPECT_EQ(boardStatus(o), c.status);
    }
    BoardOutcome healthy, failed;
    healthy.summary.reason = failed.summary.reason = StopReason::PassLimit;
    failed.failures = 2;
    // The failed board sits in the middle, so taking just the first or last board's status would
    // give kExitOk and be caught.
    EXPECT_EQ(fleetStatus({healthy, failed, healthy}), kExitFailuresReported) << "the worst board decides";
}

}  // namespace
}  // namespace iop::testing
