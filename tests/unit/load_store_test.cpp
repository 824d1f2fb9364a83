// The loads and stores the CPU performs itself for a refused access: for each encoding, the
// accesses in order (address, width, direction, value stored), the write-back, and the registers
// and PC after it. Encodings from the ARM Architecture Reference Manual (ARMv5TE).
#include "sim/cpu/load_store.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace iop {
namespace {

constexpr uint32_t kPc = 0x10010100;
constexpr uint32_t kFlagsClear = 0x000000D3;
constexpr uint32_t kZero = 0x400000D3;   // Z set
constexpr uint32_t kCarry = 0x200000D3;  // C set

// The registers as each case starts: r0 and sp point into the device page, the others hold
// rN = N * 0x10, so each value names its register, but for r1, whose upper bits a narrow store
// must not carry.
std::array<uint32_t, 16> startRegisters() {
    std::array<uint32_t, 16> r{};
    for (unsigned i = 1; i < 15; ++i) r[i] = i * 0x10;
    r[0] = 0x0D800000;
    r[1] = 0xABCD0010;
    r[13] = 0x0D8000D0;
    r[15] = kPc;
    return r;
}

std::string describe(const LoadStore& ls) {
    std::string out;
    for (unsigned i = 0; i < ls.count; ++i) {
        const Transfer& t = ls.transfers[i];
        if (!out.empty()) out += ' ';
        out += t.store ? fmt::format("st{} {:x}=r{}:{:x}", t.width * 8, t.address, t.reg, t.value)
                       : fmt::format("ld{}{} {:x}>r{}", t.signExtend ? "s" : "", t.width * 8, t.address, t.reg);
    }
    if (ls.writeback) out += fmt::format(" wb r{}={:x}", ls.base, ls.baseValue);
    return out;
}

struct Case {
    const char* name;
    uint32_t insn;
    bool thumb;
    const char* accesses;  // describe() of the decoded instruction
    uint32_t cpsr = kFlagsClear;
};

TEST(LoadStore, DecodesEachFormIntoItsAccessesAndWriteBack) {
    const Case cases[] = {
        // ARM single transfers: immediate offsets, pre- and post-indexed, with and without write-back.
        {"ldr r1, [r0, #4]", 0xE5901004, false, "ld32 d800004>r1"},
        {"ldr r1, [r0, #-4]!", 0xE5301004, false, "ld32 d7ffffc>r1 wb r0=d7ffffc"},
        {"ldr r1, [r0], #4", 0xE4901004, false, "ld32 d800000>r1 wb r0=d800004"},
        {"str r1, [r0, #8]", 0xE5801008, false, "st32 d800008=r1:abcd0010"},
        {"strb r1, [r0], #1", 0xE4C01001, false, "st8 d800000=r1:10 wb r0=d800001"},
        {"ldrb r1, [r0, #3]", 0xE5D01003, false, "ld8 d800003>r1"},
        {"str pc, [r0]", 0xE580F000, false, "st32 d800000=r15:10010108"},  // PC reads as pc + 8
        {"ldr r1, [pc, #8]", 0xE59F1008, false, "ld32 10010110>r1"},
        // Register offsets, with each immediate shift.
        {"ldr r1, [r0, r2]", 0xE7901002, false, "ld32 d800020>r1"},
        {"ldr r1, [r0, -r2]", 0xE7101002, false, "ld32 d7fffe0>r1"},
        {"ldr r1, [r0, r2, lsl #2]", 0xE7901102, false, "ld32 d800080>r1"},
        {"ldr r1, [r4, r3, lsr #4]", 0xE7941223, false, "ld32 43>r1"},
        {"str r1, [r0, r2, asr #32]", 0xE7801042, false, "st32 d800000=r1:abcd0010"},  // r2 >= 0: asr #32 is 0
        {"ldr r1, [r0, r2, ror #0]", 0xE7901062, false, "ld32 8d800010>r1", kCarry},   // rrx: C into bit 31
        // Halfwords, signed, doublewords.
        {"ldrh r1, [r0, #2]", 0xE1D010B2, false, "ld16 d800002>r1"},
        {"strh r1, [r0], #-2", 0xE04010B2, false, "st16 d800000=r1:10 wb r0=d7ffffe"},
        {"ldrsb r1, [r0, r2]", 0xE19010D2, false, "lds8 d800020>r1"},
        {"ldrsh r1, [r0, #-6]!", 0xE17010F6, false, "lds16 d7ffffa>r1 wb r0=d7ffffa"},
        {"ldrd r2, [r0, #8]", 0xE1C020D8, false, "ld32 d800008>r2 ld32 d80000c>r3"},
        {"strd r4, [r0]", 0xE1C040F0, false, "st32 d800000=r4:40 st32 d800004=r5:50"},
        // Swaps: the load, then the store, at the same address.
        {"swp r1, r2, [r0]", 0xE1001092, false, "ld32 d800000>r1 st32 d800000=r2:20"},
        {"swpb r1, r2, [r0]", 0xE1401092, false, "ld8 d800000>r1 st8 d800000=r2:20"},
        // Block transfers: lowest register at the lowest address, in each addressing mode.
        {"ldmia r0!, {r1, r4}", 0xE8B00012, false, "ld32 d800000>r1 ld32 d800004>r4 wb r0=d800008"},
        {"ldmib r0, {r1, r2}", 0xE9900006, false, "ld32 d800004>r1 ld32 d800008>r2"},
        {"ldmda r0, {r1, r2}", 0xE8100006, false, "ld32 d7ffffc>r1 ld32 d800000>r2"},
        {"stmdb r13!, {r1, lr}", 0xE92D4002, false, "st32 d8000c8=r1:abcd0010 st32 d8000cc=r14:e0 wb r13=d8000c8"},
        {"stmia r0, {r0, pc}", 0xE8808001, false, "st32 d800000=r0:d800000 st32 d800004=r15:10010108"},
        // Thumb.
        {"ldr r1, [pc, #8]", 0x4902, true, "ld32 1001010c>r1"},  // (pc + 4) & ~3, plus 8
        {"str r1, [r0, r2]", 0x5081, true, "st32 d800020=r1:abcd0010"},
        {"strh r1, [r0, r2]", 0x5281, true, "st16 d800020=r1:10"},
        {"strb r1, [r0, r2]", 0x5481, true, "st8 d800020=r1:10"},
        {"ldrsb r1, [r0, r2]", 0x5681, true, "lds8 d800020>r1"},
        {"ldr r1, [r0, r2]", 0x5881, true, "ld32 d800020>r1"},
        {"ldrh r1, [r0, r2]", 0x5A81, true, "ld16 d800020>r1"},
        {"ldrb r1, [r0, r2]", 0x5C81, true, "ld8 d800020>r1"},
        {"ldrsh r1, [r0, r2]", 0x5E81, true, "lds16 d800020>r1"},
        {"ldr r1, [r0, #124]", 0x6FC1, true, "ld32 d80007c>r1"},
        {"strb r1, [r0, #31]", 0x77C1, true, "st8 d80001f=r1:10"},
        {"ldrh r1, [r0, #62]", 0x8FC1, true, "ld16 d80003e>r1"},
        {"str r1, [sp, #8]", 0x9102, true, "st32 d8000d8=r1:abcd0010"},
        {"push {r1, lr}", 0xB502, true, "st32 d8000c8=r1:abcd0010 st32 d8000cc=r14:e0 wb r13=d8000c8"},
        {"pop {r1, pc}", 0xBD02, true, "ld32 d8000d0>r1 ld32 d8000d4>r15 wb r13=d8000d8"},
        {"stmia r0!, {r0, r1}", 0xC003, true, "st32 d800000=r0:d800000 st32 d800004=r1:abcd0010 wb r0=d800008"},
        {"ldmia r0!, {r0, r2}", 0xC805, true, "ld32 d800000>r0 ld32 d800004>r2 wb r0=d800008"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadStore ls;
        std::string why;
        ASSERT_EQ(decodeLoadStore(c.insn, c.thumb, kPc, startRegisters(), c.cpsr, ls, why), DecodeResult::Transfers)
            << why;
        EXPECT_EQ(describe(ls), c.accesses);
        EXPECT_EQ(ls.next, kPc + (c.thumb ? 2 : 4));
    }
}

TEST(LoadStore, ConditionsAndFormsTheBoardDoesNotPerform) {
    LoadStore ls;
    std::string why;
    // ldreq r1, [r0]: nothing happens while Z is clear.
    EXPECT_EQ(decodeLoadStore(0x05901000, false, kPc, startRegisters(), kFlagsClear, ls, why),
              DecodeResult::ConditionFailed);
    EXPECT_EQ(decodeLoadStore(0x05901000, false, kPc, startRegisters(), kZero, ls, why), DecodeResult::Transfers);
    const struct {
        uint32_t insn;
        bool thumb;
        const char* why;
    } refused[] = {
        {0xE8D00006, false, "S bit"},                 // ldmia r0, {r1, r2}^
        {0xE8900000, false, "no registers"},          // ldmia r0, {}
        {0xED901000, false, "coprocessor"},           // ldc p0, c1, [r0]
        {0xE1C010D0 | 1u << 12, false, "even register"},  // ldrd r1, [r0]
        {0xE0A12093, false, "no load or store"},      // umlal-space word that is no transfer
        {0xBC00, true, "empty register list"},        // pop {}
        {0x4140, true, "no load or store"},           // adcs r0, r0
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(fmt::format("0x{:08x}", c.insn));
        EXPECT_EQ(decodeLoadStore(c.insn, c.thumb, kPc, startRegisters(), kFlagsClear, ls, why), DecodeResult::Refused);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// What the registers hold afterwards: loads extended to 32 bits, a value loaded into the base
// winning over its write-back, and a load into PC interworking on bit 0.
TEST(LoadStore, ApplyingWritesLoadsAfterTheWriteBack) {
    struct Apply {
        const char* name;
        uint32_t insn;
        bool thumb;
        std::vector<uint32_t> loaded;
        std::vector<std::pair<unsigned, uint32_t>> registers;  // expected afterwards
        uint32_t pc;
        bool thumbAfter;
    };
    const Apply cases[] = {
        {"ldrsb r1, [r0, r2]", 0xE19010D2, false, {0x80}, {{1, 0xFFFFFF80}}, kPc + 4, false},
        {"ldrsh r1, [r0, #-6]!", 0xE17010F6, false, {0x7FFF}, {{1, 0x7FFF}, {0, 0x0D7FFFFA}}, kPc + 4, false},
        {"ldrh r1, [r0, #2]", 0xE1D010B2, false, {0x8001}, {{1, 0x8001}}, kPc + 4, false},
        {"ldmia r0!, {r0, r2} (Thumb)", 0xC805, true, {0x11, 0x22}, {{0, 0x11}, {2, 0x22}}, kPc + 2, true},
        {"pop {r1, pc} to ARM", 0xBD02, true, {1, 0x10010200}, {{1, 1}, {13, 0x0D8000D8}}, 0x10010200, false},
        {"pop {r1, pc} to Thumb", 0xBD02, true, {1, 0x10010301}, {{1, 1}}, 0x10010300, true},
        {"ldr pc, [r0] to Thumb", 0xE590F000, false, {0x10010401}, {}, 0x10010400, true},
    };
    for (const Apply& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint32_t, 16> r = startRegisters();
        LoadStore ls;
        std::string why;
        ASSERT_EQ(decodeLoadStore(c.insn, c.thumb, kPc, r, kFlagsClear, ls, why), DecodeResult::Transfers) << why;
        size_t next = 0;
        for (unsigned i = 0; i < ls.count; ++i)
            if (!ls.transfers[i].store) ls.transfers[i].value = c.loaded.at(next++);
        const NextPc after = applyLoadStore(ls, c.thumb, r);
        for (const auto& [reg, value] : c.registers) EXPECT_EQ(r[reg], value) << "r" << reg;
        EXPECT_EQ(after.pc, c.pc);
        EXPECT_EQ(r[15], c.pc);
        EXPECT_EQ(after.thumb, c.thumbAfter);
    }
}

}  // namespace
}  // namespace iop
