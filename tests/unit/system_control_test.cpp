// The ARM926's coprocessor-15 answers and the Thumb halfwords ARMv5T leaves undefined, as pure
// functions. Encodings from the ARM Architecture Reference Manual (ARMv5TE), values from the
// ARM926EJ-S Technical Reference Manual (ARM DDI 0198, chapter 2).
#include "sim/cpu/armv5.h"
#include "sim/cpu/system_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace iop {
namespace {

// What the ARM926 reads where Unicorn read the value given; 0 where the board leaves the read alone
// (or the word is no CP15 transfer).
TEST(SystemControl, ReadsAsTheArm926) {
    const struct {
        uint32_t insn;
        uint32_t unicorn;
        bool differs;
        uint32_t chip;
    } cases[] = {
        {0xEE110F10, 0x000900F8, true, 0x000500F8},  // mrc p15, 0, r0, c1, c0, 0: reset
        {0xEE113F10, 0xFFFFFFFE, true, 0x0005F3FE},  // ... into r3 after writing all but M
        {0xEE110F10, 0x00000000, true, 0x00050078},  // should-be-one bits whatever was written
        {0xEE100F30, 0x01DD20D2, true, 0x1D0D20D2},  // mrc p15, 0, r0, c0, c0, 1: cache type
        {0xEE100F70, 0x00000000, true, 0x41069265},  // c0, opcode_2 3: reserved, the main ID
        {0xEE100F10, 0x41069265, false, 0},          // c0, opcode_2 0: the main ID as Unicorn has it
        {0xEE100F50, 0x00000000, false, 0},          // c0, opcode_2 2: TCM status as Unicorn has it
        {0xEE110F30, 0x00000000, false, 0},          // c1, opcode_2 1: no such register on the ARM926
        {0xEE11FF10, 0x000900F8, false, 0},          // into PC: the flags, left to Unicorn
        {0xEE010F10, 0x000900F8, false, 0},          // mcr p15, 0, r0, c1, c0, 0: a write
        {0xEE110E10, 0x000900F8, false, 0},          // coprocessor 14
        {0xFE110F10, 0x000900F8, false, 0},          // mrc2: another instruction
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("0x{:08x}", c.insn));
        Cp15Transfer t;
        const bool decoded = decodeCp15Transfer(c.insn, t);
        EXPECT_EQ(decoded && cp15ReadDiffers(t), c.differs);
        if (c.differs) {
            EXPECT_EQ(chipCp15Read(t, c.unicorn), c.chip) << std::hex << chipCp15Read(t, c.unicorn);
        }
    }
}

// Unicorn runs an MRC or MCR of CP15 when its condition passes, in a privileged mode.
TEST(SystemControl, TransferRunsInPrivilegedModesWhenItsConditionPasses) {
    Cp15Transfer t;
    ASSERT_TRUE(decodeCp15Transfer(0x0E110F10, t));  // mrceq
    EXPECT_TRUE(cp15TransferRuns(t, 0x400000D3));     // Z set, SVC
    EXPECT_FALSE(cp15TransferRuns(t, 0x000000D3));    // Z clear
    EXPECT_FALSE(cp15TransferRuns(t, 0x40000010));    // user mode
}

// Around each range ARMv5T leaves undefined, the defined neighbours.
TEST(SystemControl, ThumbHalfwordsArmv5tLeavesUndefined) {
    const struct {
        uint32_t half;
        bool undefined;
    } cases[] = {
        {0xB0FF, false},  // sub sp
        {0xB100, true},   // cbz (ARMv6T2)
        {0xB3FF, true},   // cbz
        {0xB9A0, true},   // cbnz
        {0xBBFF, true},   // cbnz
        {0xB4FF, false},  // push
        {0xBDFF, false},  // pop
        {0xBEAB, false},  // bkpt
        {0xBF00, true},   // nop (ARMv6T2)
        {0xBF08, true},   // it
        {0xBFFF, true},
        {0xC0FF, false},  // ldmia
        {0xE7FE, false},  // b
        {0xE800, false},  // blx suffix, offset even
        {0xE801, true},   // blx suffix, bit 0 set
        {0xEAFF, true},   // the same (an ARM backward B's first halfword)
        {0xEFFF, true},
        {0xF001, false},  // bl prefix
        {0xF801, false},  // bl suffix: bit 0 is the offset's
    };
    for (const auto& c : cases)
        EXPECT_EQ(isUndefinedThumbOnArmv5(c.half), c.undefined) << fmt::format("0x{:04x}", c.half);
}

}  // namespace
}  // namespace iop
