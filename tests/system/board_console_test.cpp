// The console path end to end on the board: printf's pieces as the host receives them, and exit.
#include <climits>

#include "board_harness.h"

namespace iop::testing {
namespace {

TEST(Console, PiecesReachTheHostInFifteenCharacterChunks) {
    const BoardRun run = runTarget("console_prog");
    // A piece holds at most fifteen characters: "line of 16 char" fills one, so its newline
    // travels alone. "ab" arrives short and apart from exit's text, so pieces are not topped up
    // from later output.
    const std::vector<std::string> wanted = {"line of 14 ch\n", "line of 15 chr\n", "line of 16 char", "\n", "ab",
                                             "exit(-1) called", "\n"};
    EXPECT_EQ(run.pieces, wanted);
    EXPECT_EQ(run.console, "line of 14 ch\nline of 15 chr\nline of 16 char\nabexit(-1) called\n");
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.exitStatus, -1);
    EXPECT_EQ(run.summary.processStatus(), kExitAppFailed);
}

struct ExitCase {
    const char* program;
    int32_t status;
    std::vector<std::string> pieces;
};

TEST(Console, ExitPrintsItsStatusAndSpins) {
    // With its newline, "exit(0) called" is exactly fifteen characters and stays whole. INT_MIN,
    // whose magnitude does not fit in int32_t, is cut inside its digits: "exit(" plus ten
    // characters fill the first piece.
    const ExitCase cases[] = {
        {"console_exit0_prog", 0, {"exit(0) called\n"}},
        {"console_exitmin_prog", INT_MIN, {"exit(-214748364", "8) called\n"}},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.program);
        const BoardRun run = runTarget(c.program);
        EXPECT_EQ(run.pieces, c.pieces);
        EXPECT_EQ(run.summary.reason, StopReason::Exit);
        EXPECT_EQ(run.summary.exitStatus, c.status);
    }
}

// The checking happens in the guest; the host sees only the failure count it prints and its exit
// status.
TEST(Division, HelpersGiveTheAbiResults) {
    const BoardRun run = runTarget("division_prog");
    EXPECT_EQ(run.console, "division: 0 failures\nexit(0) called\n");
    EXPECT_EQ(run.summary.exitStatus, 0);
}

}  // namespace
}  // namespace iop::testing
