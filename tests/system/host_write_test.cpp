// Host writes over code that has run: the CPU runs what memory then holds, whoever wrote it. A
// semihosting SYS_READ and a crypto-service output each write over a function's first
// instruction after the function ran (tests/target/host_write_prog.cpp).
#include <string>

#include "board_harness.h"

namespace iop::testing {
namespace {

TEST(HostWrite, CodeTheHostOverwroteRunsAsWritten) {
    // "mov r0, #2", big-endian: what SYS_READ takes from the console.
    const std::string input("\xE3\xA0\x00\x02", 4);
    size_t at = 0;
    const BoardRun run = runTarget("host_write_prog", [&](BoardConfig& config) {
        config.console.readChar = [&] { return at < input.size() ? int(uint8_t(input[at++])) : -1; };
    });
    EXPECT_EQ(run.summary.reason, StopReason::Exit) << run.console;
    EXPECT_NE(run.console.find("read 1 2\n"), std::string::npos) << "SYS_READ\n" << run.console;
    const size_t handle = run.console.find("handle 1 ");
    ASSERT_NE(handle, std::string::npos) << run.console;
    EXPECT_NE(run.console.substr(handle, 11), "handle 1 1\n") << "ZEPC_CreateObject\n" << run.console;
}

}  // namespace
}  // namespace iop::testing
