// Where Unicorn's ARM926 is not an ARMv5TE core, target programs run on the board and their results
// compared with what the architecture defines (the expected values follow from its rules, written
// out in each program's header).
#include <fmt/format.h>

#include "board_harness.h"

namespace iop::testing {
namespace {

constexpr UnalignedMode kAllModes[] = {UnalignedMode::Off, UnalignedMode::Fault, UnalignedMode::Rotate};

const char* modeName(UnalignedMode m) {
    return m == UnalignedMode::Off ? "off" : m == UnalignedMode::Fault ? "fault" : "rotate";
}

// MRS reads no bit ARMv5 lacks, whether the code was linked, copied, patched or generated; MSR
// writes none into an SPSR; an exception return from such an SPSR keeps the board running as the
// chip. The --unaligned modes hook every instruction, which must not change that.
TEST(Armv5Fidelity, StatusRegistersShowOnlyArmv5Bits) {
    for (const UnalignedMode mode : kAllModes) {
        SCOPED_TRACE(modeName(mode));
        const BoardRun run = runTarget("psr_prog", [&](BoardConfig& c) { c.unaligned = mode; });
        EXPECT_EQ(run.summary.reason, StopReason::Exit);
        EXPECT_EQ(run.console,
                  "return 000000d3\n"
                  "text 600000d3\n"
                  "copied 600000d3\n"
                  "edge 600000d3\n"
                  "patched 0 600000d3\n"
                  "generated 600000d3\n"
                  "spsr f80000d3\n"
                  "spsr-imm f80000d3\n"
                  "spsr-copied f80000d3\n"
                  "cpsr-a 600000d3\n"
                  "exit(0) called\n");
        EXPECT_EQ(run.summary.registers[16] & ~0xF80000FFu, 0u) << std::hex << run.summary.registers[16];
    }
}

}  // namespace
}  // namespace iop::testing
