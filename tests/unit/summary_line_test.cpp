// The lines a run ends with, which CI logs are grepped for: each field where it always was.
#include "sim/io/summary_line.h"

#include "sim/analysis/console_lines.h"
#include "sim/io/exit_status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace iop {
namespace {

TEST(SummaryLine, BoardLineWithAndWithoutTheResumeAndTheSeed) {
    // The fields go by position. The two empty optionals are the passes before the resume and the
    // seed, and each leaves out its whole phrase, not just its number.
    EXPECT_EQ(boardLine({"stopped: pass limit", 2, std::nullopt, 0, 478334, 0, 0, std::nullopt}),
              "stopped: pass limit; passes 2; failure lines 0; instructions 478334; LEDs 0x00; live crypto objects 0");
    // The 5 passes include the 3 made before the resume; they are not added to them.
    EXPECT_EQ(boardLine({"stopped: timeout", 5, 3, 20, 99, 0xa5, 7, 0x10f0c0de}),
              "stopped: timeout; passes 5 (from the start of the saved run; 3 before the resume); failure lines 20; "
              "instructions 99; LEDs 0xa5; live crypto objects 7; seed 0x10f0c0de");
}

TEST(SummaryLine, FleetLineAddsUpTheBoardsAndCountsEachStop) {
    FleetLine one;
    one.add("stopped: pass limit", 1, 0);
    // The cast drops a fraction of a byte, leaving 22963814, slightly under 21.9 MiB. The text
    // must therefore round to one decimal, since cutting off would print 21.8.
    EXPECT_EQ(one.text(uint64_t(21.9 * 1024 * 1024), 0),
              "1 board: passes 1; failure lines 0; stopped: pass limit x1; peak memory 21.9 MiB; status 0: no failure "
              "seen");
    // Passes add up to 4 + 0 + 6 and failure lines to 2 + 0 + 1. Equal stops share one entry with
    // a count, and "not started" is printed first although it was added second. A board that never
    // started still counts as a board.
    FleetLine three;
    three.add("stopped: soak duration", 4, 2);
    three.add("not started", 0, 0);
    three.add("stopped: soak duration", 6, 1);
    EXPECT_EQ(three.text(0, 8),
              "3 boards: passes 10; failure lines 3; not started x1, stopped: soak duration x2; peak memory 0.0 MiB; "
              "status 8: the application reported failures");
}

TEST(ExitStatus, EveryStatusHasItsMeaning) {
    // Walks the numbers from first to last, so a status added between them without a meaning fails
    // here.
    for (int status = kExitOk; status <= kExitFaultNotApplied; ++status)
        EXPECT_NE(exitStatusMeaning(status), "?") << status;
    EXPECT_EQ(exitStatusMeaning(kExitCampaignGap), "a fault the checks should catch went unnoticed");
    EXPECT_EQ(exitStatusMeaning(kExitBaselineChanged), "outcomes differ from the baseline");
    // A status above the signal base is the base plus the signal's number, and 2 is SIGINT.
    EXPECT_EQ(exitStatusMeaning(kExitSignalBase + 2), "ended by SIGINT");
    EXPECT_EQ(exitStatusMeaning(13), "?");
}

TEST(ConsoleLines, CountsFailureLinesAcrossPiecesAndTheOneUnderWay) {
    ConsoleLines lines;
    std::vector<std::string> ended;
    auto keep = [&](const std::string& line) { ended.push_back(line); };
    // FAIL is cut between two writes, so it is found only if the unfinished line is kept and
    // joined to the next piece.
    lines.write("Shared key computation FA", keep);
    EXPECT_EQ(lines.failures(), 0u);
    EXPECT_EQ(lines.failuresSoFar(), 0u) << "no FAIL yet in the line under way";
    lines.write("IL, imported keys\nPPC f", keep);
    EXPECT_EQ(lines.failures(), 1u);
    lines.write("ail", keep);
    // The lower-case "fail" counts too. failuresSoFar adds the open line without settling it, so
    // the newline below does not count it twice.
    EXPECT_EQ(lines.failuresSoFar(), 2u) << "the line under way reports one";
    EXPECT_EQ(lines.failures(), 1u);
    lines.write("\nok\n", keep);
    EXPECT_EQ(ended, (std::vector<std::string>{"Shared key computation FAIL, imported keys\n", "PPC fail\n", "ok\n"}));
    lines.write("last FAIL", keep);
    // Ends the open line as it stands: it is counted and handed over without an added newline.
    lines.finish(keep);
    EXPECT_EQ(lines.failures(), 3u);
    EXPECT_EQ(ended.back(), "last FAIL");
    lines.finish(keep);
    EXPECT_EQ(ended.size(), 4u) << "nothing left to end";

    ConsoleLines restored;
    // Restores both the count and the text of the open line. The rest of that line brings the
    // count from 5 to 6, here without a callback.
    restored.setState(5, "PPC");
    restored.write(" fail\n");
    EXPECT_EQ(restored.failures(), 6u) << "a restored line under way is ended as one";
}

}  // namespace
}  // namespace iop
