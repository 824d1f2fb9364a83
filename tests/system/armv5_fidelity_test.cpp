// Where Unicorn's ARM926 is not an ARMv5TE core, target programs run on the board and their results
// compared with what the architecture defines (the expected values follow from its rules, written
// out in each program's header).
#include <fmt/format.h>
#include <fmt/ranges.h>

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
                  "edge-late 600000d3\n"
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

// LDM, STM and SWP off a word boundary, and single accesses at the end of RAM, as the ARM926 makes
// them with --unaligned rotate. Without a check the board does as Unicorn does, except for SWP,
// which Unicorn cannot make at all: the board makes it as the chip does in every mode.
TEST(Armv5Fidelity, UnalignedMultipleSwapAndEndOfRamAccessesAsTheChipMakesThem) {
    const std::string chip =
        "ldmia +1 11223344 55667788 base +9\n"
        "ldmib +3 55667788 99aabbcc\n"
        "ldmda +6 11223344 55667788 base -2\n"
        "stmia +1 a1a2a3a4 b1b2b3b4 99aabbcc\n"
        "thumb ldmia +2 11223344 55667788 base +10\n"
        "thumb stmia +3 a1a2a3a4 b1b2b3b4\n"
        "swp +1 44112233 c1c2c3c4 55667788\n"
        "swp +3 22334411 c1c2c3c4\n"
        "swpb +1 22 11c13344\n"
        "end ldr 44112233 ldrh 3344 str aabbccdd\n"
        "end ldm 11223344 55667788\n"
        "exit(0) called\n";
    static const LoadResult loaded = loadElfFile(targetElf("unaligned_multiple_prog"));
    const Symbol* ldmia = std::get<Image>(loaded).find("ldmiaAt");
    ASSERT_NE(ldmia, nullptr);
    const BoardRun rotated = runTarget("unaligned_multiple_prog", [&](BoardConfig& c) {
        c.unaligned = UnalignedMode::Rotate;
        c.count = CountSpec{"ldmiaAt", ldmia->value, {}};
    });
    EXPECT_EQ(rotated.summary.reason, StopReason::Exit);
    EXPECT_EQ(rotated.console, chip);
    // The board makes the ldmia itself: it is still one instruction (push, mov, ldmia, stmia, pop).
    ASSERT_TRUE(rotated.summary.count.has_value());
    EXPECT_EQ(rotated.summary.count->instructions, 5u);

    const BoardRun plain = runTarget("unaligned_multiple_prog");
    EXPECT_NE(plain.console.find("swp +1 44112233 c1c2c3c4 55667788\nswp +3 22334411 c1c2c3c4\n"), std::string::npos)
        << plain.console;
    ASSERT_TRUE(plain.summary.fault.has_value());
    EXPECT_EQ(plain.summary.fault->function, "endAt");
    EXPECT_NE(plain.summary.fault->message.find("0x10fffffd runs past the end of application RAM"), std::string::npos)
        << plain.summary.fault->message;
}

// --unaligned fault stops before each kind of unaligned access, naming what the chip would do,
// with the registers and memory as they were; SWPB is never unaligned.
TEST(Armv5Fidelity, UnalignedFaultStopsBeforeTheAccess) {
    static const LoadResult loaded = loadElfFile(targetElf("unaligned_multiple_prog"));
    const Image& image = std::get<Image>(loaded);
    const Symbol* which = image.find("unalignedCase");
    const Symbol* buffer = image.find("unalignedBuffer");
    ASSERT_TRUE(which && buffer);
    const uint32_t b = buffer->value;
    const struct Case {
        uint32_t number;
        const char* routine;  // the fault's function; its <routine>_insn is the faulting instruction
        uint32_t base;        // r0 at the fault
        std::string text;     // in the message
    } cases[] = {
        {1, "ldmiaAt", b + 1,
         fmt::format("load-multiple of 2 words at 0x{:08x} by instruction 0xe8b00006: an ARM926 would load the aligned "
                     "words at 0x{:08x}-0x{:08x}",
                     b + 1, b, b + 7)},
        {2, "stmiaAt", b + 1, fmt::format("would write the aligned words at 0x{:08x}-0x{:08x}", b, b + 7)},
        {3, "swpAt", b + 1, fmt::format("would load 0x44112233 (the aligned word at 0x{:08x} rotated right by 8", b)},
        {5, "thumbLdmiaAt", b + 2, fmt::format("by instruction 0xc806: an ARM926 would load the aligned words at 0x{:08x}", b)},
        {6, "endAt", 0x10FFFFFC, "would load 0x44112233 (the aligned word at 0x10fffffc rotated right by 8 bits)"},
        {7, "endLdmAt", 0x10FFFFF9, "would load the aligned words at 0x10fffff8-0x10ffffff"},
    };
    auto boardFor = [&](uint32_t number, Trace& trace) {
        BoardConfig config;
        config.unaligned = UnalignedMode::Fault;
        config.maxInstructions = 1'000'000;
        config.console.write = [](std::string_view) {};
        config.console.readChar = [] { return -1; };
        auto board = std::make_unique<Board>(image, config, trace);
        uint8_t word[4];
        storeBe32(word, number);
        EXPECT_TRUE(board->debugger().writeMemory(which->value, word));
        return board;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        Trace trace;
        auto board = boardFor(c.number, trace);
        const StopEvent ev = board->debugger().resume(false);
        EXPECT_EQ(ev.kind, StopEvent::Kind::Faulted);
        EXPECT_EQ(ev.signal, 7);
        const RunSummary s = board->summary();
        ASSERT_TRUE(s.fault.has_value());
        const Symbol* insn = image.find(std::string(c.routine) + "_insn");
        ASSERT_NE(insn, nullptr);
        EXPECT_EQ(s.fault->pc, insn->value) << s.fault->message;
        EXPECT_EQ(s.registers[15], insn->value);
        EXPECT_EQ(s.fault->function, c.routine);
        EXPECT_NE(s.fault->message.find(c.text), std::string::npos) << s.fault->message;
        const uint32_t base = std::string(c.routine) == "endLdmAt" ? s.registers[6] : s.registers[0];
        EXPECT_EQ(base, c.base) << "no write-back";
        // What the routine put there before the faulting instruction, and nothing else.
        uint8_t bytes[8];
        const bool lastWordOnly = c.number == 6;
        ASSERT_TRUE(board->debugger().readMemory(c.base & ~3u, std::span(bytes, lastWordOnly ? 4 : 8)));
        EXPECT_EQ(fmt::format("{:02x}", fmt::join(std::span(bytes, lastWordOnly ? 4 : 8), "")),
                  lastWordOnly ? "11223344" : "1122334455667788");
    }
    Trace trace;
    EXPECT_EQ(boardFor(4, trace)->run().reason, StopReason::Exit) << "SWPB at an odd address";
}

// The halves of a Thumb BL run alone as ARMv5T defines them: a prefix followed by another
// instruction, a suffix reached by a branch. Each half is an instruction, in a pair as alone.
TEST(Armv5Fidelity, ThumbBlHalvesAreInstructionsOfTheirOwn) {
    static const LoadResult loaded = loadElfFile(targetElf("thumb_bl_prog"));
    const Image& image = std::get<Image>(loaded);
    const struct {
        const char* function;
        uint64_t instructions;  // per call, as the architecture counts them
    } counts[] = {
        {"prefixLr", 4},      // mov, prefix, mov, bx
        {"suffixBranch", 6},  // push, prefix, b, suffix, mov, pop
        {"blPair", 5},        // push, prefix and suffix, bx (the leaf), pop
    };
    for (const UnalignedMode mode : {UnalignedMode::Off, UnalignedMode::Rotate}) {
        for (const auto& c : counts) {
            SCOPED_TRACE(fmt::format("{} {}", modeName(mode), c.function));
            const Symbol* fn = image.find(c.function);
            ASSERT_NE(fn, nullptr);
            const BoardRun run = runTarget("thumb_bl_prog", [&](BoardConfig& config) {
                config.unaligned = mode;
                config.count = CountSpec{c.function, fn->value, {}};
            });
            EXPECT_EQ(run.summary.reason, StopReason::Exit);
            EXPECT_EQ(run.console, "prefix-lr 4 fffff004\nsuffix-branch b\npair done\nexit(0) called\n");
            ASSERT_TRUE(run.summary.count.has_value());
            EXPECT_EQ(run.summary.count->calls, 1u);
            EXPECT_EQ(run.summary.count->instructions, c.instructions);
        }
    }
}

// An ARM-state `svc 0xAB` is no semihosting call: the fault, the report's registers and the
// debugger all give the SVC's own address.
TEST(Armv5Fidelity, UnservedSvcIsReportedAtItsOwnAddress) {
    static const LoadResult loaded = loadElfFile(targetElf("svc_arm_prog"));
    const Image& image = std::get<Image>(loaded);
    const Symbol* insn = image.find("svcArm_insn");
    ASSERT_NE(insn, nullptr);
    Trace trace;
    std::string console;
    BoardConfig config;
    config.console.write = [&](std::string_view t) { console.append(t); };
    config.console.readChar = [] { return -1; };
    Board board(image, config, trace);
    const StopEvent ev = board.debugger().resume(false);
    EXPECT_EQ(ev.kind, StopEvent::Kind::Faulted);
    EXPECT_EQ(board.debugger().readRegister(15), insn->value) << "the debugger's pc";
    const RunSummary s = board.summary();
    ASSERT_TRUE(s.fault.has_value());
    EXPECT_EQ(s.fault->pc, insn->value);
    EXPECT_EQ(s.registers[15], insn->value);
    EXPECT_EQ(s.fault->function, "svcArm");
    EXPECT_EQ(console, "before\n");
}

// An LDM that aborts on its third word: the base as before (no write-back), the registers it
// loaded before the abort as loaded (ARMv5 leaves them UNPREDICTABLE; README says what the report
// shows), the rest as before, in every mode.
TEST(Armv5Fidelity, AbortedLoadMultipleReportsItsRegistersAsDocumented) {
    static const LoadResult loaded = loadElfFile(targetElf("abort_multiple_prog"));
    const Image& image = std::get<Image>(loaded);
    const Symbol* insn = image.find("abortMultiple_insn");
    ASSERT_NE(insn, nullptr);
    for (const UnalignedMode mode : kAllModes) {
        SCOPED_TRACE(modeName(mode));
        const BoardRun run = runTarget("abort_multiple_prog", [&](BoardConfig& c) { c.unaligned = mode; });
        ASSERT_TRUE(run.summary.fault.has_value());
        EXPECT_EQ(run.summary.fault->pc, insn->value);
        EXPECT_NE(run.summary.fault->message.find("0x11000000, outside the memory map"), std::string::npos)
            << run.summary.fault->message;
        const auto& r = run.summary.registers;
        EXPECT_EQ(r[15], insn->value);
        EXPECT_EQ(r[0], 0x10FFFFF8u) << "the base";
        EXPECT_EQ(r[1], 0x11111111u);
        EXPECT_EQ(r[2], 0x22222222u);
        EXPECT_EQ(r[3], 0x5Au) << "the register whose word aborted";
    }
}

// A target program with its case variable (a volatile word the program reads at start) set before
// it runs, in a mode; what a test looks at afterwards.
struct CaseRun {
    RunSummary summary;
    std::string console;
};
CaseRun runCase(const Image& image, const char* variable, uint32_t value, UnalignedMode mode,
                std::optional<CountSpec> count = {}) {
    CaseRun run;
    const Symbol* which = image.find(variable);
    EXPECT_NE(which, nullptr) << variable;
    if (!which) return run;
    Trace trace;
    BoardConfig config;
    config.unaligned = mode;
    config.count = std::move(count);
    config.maxInstructions = 1'000'000;
    config.console.write = [&](std::string_view t) { run.console.append(t); };
    config.console.readChar = [] { return -1; };
    Board board(image, config, trace);
    uint8_t word[4];
    storeBe32(word, value);
    EXPECT_TRUE(board.debugger().writeMemory(which->value, word));
    run.summary = board.run();
    return run;
}

uint32_t symbolAt(const Image& image, const std::string& name) {
    const Symbol* s = image.find(name);
    EXPECT_NE(s, nullptr) << name;
    return s ? s->value : 0;
}

// c0 and c1 read as the ARM926EJ-S's (ARM DDI 0198, chapter 2; the values are in cp15_prog.cpp),
// in every mode; an MCR that clears B stops there, naming what the board does not model.
TEST(Armv5Fidelity, SystemControlRegistersReadAsTheArm926s) {
    static const LoadResult loaded = loadElfFile(targetElf("cp15_prog"));
    const Image& image = std::get<Image>(loaded);
    for (const UnalignedMode mode : kAllModes) {
        SCOPED_TRACE(modeName(mode));
        const CaseRun run = runCase(image, "cp15Case", 0, mode);
        EXPECT_EQ(run.summary.reason, StopReason::Exit);
        EXPECT_EQ(run.console,
                  "id 41069265 1d0d20d2 00000000 41069265 41069265 41069265 41069265 41069265\n"
                  "control 000500f8\n"
                  "written 0005f3fe\n"
                  "restored 000500f8\n"
                  "exit(0) called\n");

        const CaseRun clearB = runCase(image, "cp15Case", 1, mode);
        EXPECT_EQ(clearB.summary.processStatus(), kExitGuestFault);
        ASSERT_TRUE(clearB.summary.fault.has_value());
        const uint32_t insn = symbolAt(image, "controlClearB_insn");
        EXPECT_EQ(clearB.summary.fault->pc, insn);
        EXPECT_EQ(clearB.summary.registers[15], insn);
        EXPECT_EQ(clearB.summary.fault->function, "controlClearB");
        EXPECT_NE(clearB.summary.fault->message.find("MCR of c1 with B clear (0x00050078): the board does not model "
                                                      "little-endian data"),
                  std::string::npos)
            << clearB.summary.fault->message;
        EXPECT_EQ(clearB.console, "");
    }
}

// With c1's A bit set each unaligned access the ARM926 checks is a data abort at its instruction,
// registers as before it, whatever the command line's mode; cleared, the mode rules again
// (alignment_prog.cpp has the cases and values).
TEST(Armv5Fidelity, AlignmentCheckingMakesEveryUnalignedAccessAnAlignmentFault) {
    static const LoadResult loaded = loadElfFile(targetElf("alignment_prog"));
    const Image& image = std::get<Image>(loaded);
    const uint32_t b = symbolAt(image, "alignmentBuffer");
    const struct Case {
        uint32_t number;
        const char* routine;
        int reg;           // the register holding the address, as before the instruction
        uint32_t address;  // its value and the address in the message
        const char* what;
    } cases[] = {
        {1, "ldrAt", 0, b + 1, "32-bit load"},
        {2, "thumbLdrhAt", 0, b + 1, "16-bit load"},
        {3, "ldmAt", 0, b + 2, "load-multiple of 2 words"},
        {4, "swpAt", 0, b + 3, "32-bit swap"},
        {5, "ldrdAt", 0, b + 4, "LDRD"},
        {6, "thumbStrAt", 0, b + 2, "32-bit store"},
        {7, "thumbPushAt", 13, b + 6, "store-multiple of 1 word"},
        {8, "ldrAt", 0, b + 1, "32-bit load"},
    };
    for (const UnalignedMode mode : kAllModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", modeName(mode), c.routine));
            const CaseRun run = runCase(image, "alignmentCase", c.number, mode);
            EXPECT_EQ(run.summary.processStatus(), kExitGuestFault);
            ASSERT_TRUE(run.summary.fault.has_value());
            const uint32_t insn = symbolAt(image, std::string(c.routine) + "_insn");
            EXPECT_EQ(run.summary.fault->pc, insn);
            EXPECT_EQ(run.summary.registers[15], insn);
            EXPECT_EQ(run.summary.fault->signal, 7);
            EXPECT_EQ(run.summary.registers[c.reg], c.address);
            const uint32_t shown = c.number == 7 ? c.address - 4 : c.address;  // push stores below sp
            EXPECT_NE(run.summary.fault->message.find(fmt::format("alignment fault: unaligned {} at 0x{:08x}", c.what,
                                                                  shown)),
                      std::string::npos)
                << run.summary.fault->message;
            EXPECT_NE(run.summary.fault->message.find("with c1's A bit set"), std::string::npos);
            EXPECT_EQ(run.console, "");
        }
    }
    // Set and cleared again: aligned accesses run meanwhile, and the unaligned one after it runs as
    // the mode makes it (--unaligned fault: its own alignment fault). alignmentChecking is five
    // instructions a call, its MCRs switching the checks on and off.
    const uint32_t checking = symbolAt(image, "alignmentChecking");
    for (const UnalignedMode mode : kAllModes) {
        SCOPED_TRACE(modeName(mode));
        const CaseRun run = runCase(image, "alignmentCase", 0, mode, CountSpec{"alignmentChecking", checking, {}});
        if (mode == UnalignedMode::Fault) {
            ASSERT_TRUE(run.summary.fault.has_value());
            EXPECT_EQ(run.summary.fault->pc, symbolAt(image, "ldrAt_insn"));
            EXPECT_NE(run.summary.fault->message.find("alignment fault (--unaligned fault): unaligned 32-bit load at "
                                                      "0x" + fmt::format("{:08x}", b + 1)),
                      std::string::npos)
                << run.summary.fault->message;
            continue;
        }
        EXPECT_EQ(run.summary.reason, StopReason::Exit);
        EXPECT_EQ(run.console, std::string("aligned 11223344 1122 55667788 55667788\ncleared ") +
                                   (mode == UnalignedMode::Rotate ? "44112233" : "22334455") + "\nexit(0) called\n");
        ASSERT_TRUE(run.summary.count.has_value());
        EXPECT_EQ(run.summary.count->calls, 2u);
        EXPECT_EQ(run.summary.count->instructions, 10u);
    }
}

// The Thumb encodings ARMv5T leaves undefined stop as undefined instructions at their halfword
// (thumb_undefined_prog.cpp has the cases), with the report, registers and count Unicorn's own
// undefined instructions get; an ARM word that reads like one runs as the ARM instruction it is.
TEST(Armv5Fidelity, ThumbEncodingsArmv5LeavesUndefinedStopThere) {
    static const LoadResult loaded = loadElfFile(targetElf("thumb_undefined_prog"));
    const Image& image = std::get<Image>(loaded);
    const struct {
        uint32_t number;
        const char* routine;
        const char* half;
    } cases[] = {
        {1, "blxOddSuffix", "0xe801"}, {2, "hint", "0xbf00"},          {3, "itBlock", "0xbf08"},
        {4, "compareBranch", "0xb100"}, {5, "oddSuffixAlone", "0xe803"}, {6, "udf", "0xde00"},
    };
    for (const UnalignedMode mode : kAllModes) {
        std::optional<RunSummary> hint, udf;
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", modeName(mode), c.routine));
            const CaseRun run = runCase(image, "undefinedCase", c.number, mode);
            EXPECT_EQ(run.summary.processStatus(), kExitGuestFault);
            ASSERT_TRUE(run.summary.fault.has_value());
            const uint32_t insn = symbolAt(image, std::string(c.routine) + "_insn");
            EXPECT_EQ(run.summary.fault->pc, insn);
            EXPECT_EQ(run.summary.registers[15], insn);
            EXPECT_EQ(run.summary.fault->function, c.routine);
            EXPECT_EQ(run.summary.fault->signal, 4);
            EXPECT_EQ(run.summary.fault->message,
                      fmt::format("undefined instruction {} (Thumb state), not a trap word", c.half));
            EXPECT_EQ(run.console, "");
            if (c.number == 1) {
                EXPECT_EQ(run.summary.registers[14], symbolAt(image, "blxOddSuffix_prefix") + 4);
            }
            if (c.number == 2) hint = run.summary;
            if (c.number == 6) udf = run.summary;
        }
        // 0xbf00 and 0xde00 in the same place: the same registers (but for the case and the routine
        // in r3 and r4), the same count.
        ASSERT_TRUE(hint && udf);
        for (const int r : {0, 1, 2, 13, 14}) EXPECT_EQ(hint->registers[r], udf->registers[r]) << "r" << r;
        EXPECT_EQ(hint->instructions, udf->instructions);
        const CaseRun veneer = runCase(image, "undefinedCase", 0, mode);
        EXPECT_EQ(veneer.console, "veneer 7\nexit(0) called\n");
    }
}

}  // namespace
}  // namespace iop::testing
