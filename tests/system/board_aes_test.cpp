// The software AES on the big-endian CPU: the guest runs the FIPS-197 and SP 800-38A examples
// through the core, the instances and the wrappers and reports each failing case.
#include "board_harness.h"

namespace iop::testing {
namespace {

TEST(AesOnBoard, KnownAnswersPassOnTheBigEndianCpu) {
    const BoardRun run = runTarget("aes_prog");
    EXPECT_EQ(run.console, "aes: 0 failures\nexit(0) called\n");
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.exitStatus, 0);
    EXPECT_FALSE(run.summary.fault.has_value()) << run.summary.fault->message;
}

}  // namespace
}  // namespace iop::testing
