// The CPU wiring against the Unicorn behaviours it works around: the data byte order held in
// CPSR.E, re-entry after each trap, and budgets that must not depend on the host.
#include <cstdio>

#include <fmt/ranges.h>

#include "board_harness.h"

namespace iop::testing {
namespace {

constexpr uint32_t kCpsrE = 1u << 9;

TEST(BoardCpu, WritingCpsrKeepsDataAccessesBigEndian) {
    // A CPSR written without E would turn data little-endian: printf's strings would come out
    // scrambled and the trap stubs' results wrong.
    LoadResult loaded = loadElfFile(targetElf("console_prog"));
    const Image& image = std::get<Image>(loaded);
    Trace trace;
    std::string console;
    BoardConfig config;
    config.maxInstructions = 10'000'000;
    config.console.write = [&](std::string_view t) { console.append(t); };
    config.console.readChar = [] { return -1; };
    Board board(image, config, trace);
    board.debugger().writeRegister(16, board.debugger().readRegister(16) & ~kCpsrE);
    EXPECT_EQ(board.debugger().readRegister(16) & kCpsrE, 0u) << "the debugger sees the chip's CPSR, which has no E";
    const RunSummary s = board.run();
    EXPECT_EQ(s.reason, StopReason::Exit);
    EXPECT_EQ(console, "line of 14 ch\nline of 15 chr\nline of 16 char\nabexit(-1) called\n");
}

// The kernel enters _start in SVC mode with IRQ and FIQ masked, in ARM state, flags clear. The
// guest's `mrs` and the debugger read the CPSR as the ARM926 has it: bits 8 and 9 (A and E, which
// Unicorn sets) read as zero.
TEST(BoardCpu, CpsrReadsAsTheChipHasIt) {
    LoadResult loaded = loadElfFile(targetElf("cpsr_prog"));
    const Image& image = std::get<Image>(loaded);
    Trace trace;
    BoardConfig config;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    EXPECT_EQ(Board(image, config, trace).debugger().readRegister(16), 0x000000D3u);

    const Symbol* conditional = image.find("readCpsrIfZero");
    ASSERT_NE(conditional, nullptr);
    const BoardRun run = runTarget("cpsr_prog", [&](BoardConfig& c) {
        c.count = CountSpec{"readCpsrIfZero", conditional->value, {}};
    });
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    uint32_t plain = 0, eq = 0, ne = 0;
    ASSERT_EQ(std::sscanf(run.console.c_str(), "cpsr %x\neq %x\nne %x\n", &plain, &eq, &ne), 3) << run.console;
    EXPECT_EQ(plain & 0x0FFFFFFF, 0x000000D3u) << std::hex << plain;
    EXPECT_EQ(eq & 0x0FFFFFFF, 0x000000D3u) << std::hex << eq;
    EXPECT_NE(eq & (1u << 30), 0u) << "Z, set by the compare the condition tested";
    EXPECT_EQ(ne, 1u) << "a failing condition leaves the register alone";
    EXPECT_EQ(run.summary.registers[16] & 0x300, 0u);
    // Served reads are counted once each: cmp, mov, mrseq, mrsne, bx per call.
    ASSERT_TRUE(run.summary.count.has_value());
    EXPECT_EQ(run.summary.count->calls, 2u);
    EXPECT_EQ(run.summary.count->instructions, 10u);
}

// An MRS the debugger writes over code that has run already (its page translated and looked at)
// reads the chip's CPSR too: what a debugger writes is looked at again before it runs.
TEST(BoardCpu, AnMrsTheDebuggerWritesOverCodeThatRanReadsTheChipsCpsr) {
    LoadResult loaded = loadElfFile(targetElf("console_prog"));
    const Image& image = std::get<Image>(loaded);
    Trace trace;
    BoardConfig config;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    Board board(image, config, trace);
    DebugView& d = board.debugger();
    const uint32_t start = d.readRegister(15);
    ASSERT_EQ(d.readRegister(16) >> 5 & 1, 0u) << "_start is ARM code";
    ASSERT_EQ(d.resume(true).kind, StopEvent::Kind::Step);  // _start's page runs, as translated code
    const std::vector<uint8_t> mrsR0Cpsr = {0xE1, 0x0F, 0x00, 0x00};
    ASSERT_TRUE(d.writeMemory(start, mrsR0Cpsr));
    d.writeRegister(15, start);
    d.writeRegister(0, 0);
    ASSERT_EQ(d.resume(true).kind, StopEvent::Kind::Step);
    EXPECT_EQ(d.readRegister(15), start + 4);
    EXPECT_EQ(d.readRegister(0) & ~0xF80000FFu, 0u) << std::hex << d.readRegister(0);
}

// A bus fault or an access outside the map stops the board at the instruction that made it, with
// the registers as they were before it, as a data abort would: in the summary, in the trace and to
// the debugger (the stop, then the registers it reads).
TEST(BoardCpu, FaultsNameTheInstructionAndTheRegistersBeforeIt) {
    static const LoadResult loaded = loadElfFile(targetElf("precise_fault_prog"));
    const Image& image = std::get<Image>(loaded);
    const Symbol* faultCase = image.find("faultCase");
    ASSERT_NE(faultCase, nullptr);
    struct Case {
        const char* routine;
        uint32_t address;
        uint32_t faultAddress = 0;  // when not the address
    };
    constexpr uint32_t hole = 0x0D800004, led = 0x0D8000E0, unmapped = 0x20000000;
    const Case cases[] = {
        {"armLoadDeviceFirst", hole},      {"armLoadDeviceMiddle", hole},      {"armLoadUnmappedFirst", unmapped},
        {"armLoadUnmappedMiddle", unmapped}, {"armStoreDeviceFirst", led},      {"armStoreDeviceMiddle", led},
        {"armStoreUnmappedFirst", unmapped}, {"armStoreUnmappedMiddle", unmapped}, {"thumbLoadDeviceFirst", hole},
        {"thumbLoadDeviceMiddle", hole},   {"thumbLoadUnmappedFirst", unmapped}, {"thumbLoadUnmappedMiddle", unmapped},
        {"thumbStoreDeviceFirst", led},    {"thumbStoreDeviceMiddle", led},    {"thumbStoreUnmappedFirst", unmapped},
        {"thumbStoreUnmappedMiddle", unmapped}, {"armLoadMultipleMiddle", 0x0D800010, 0x0D800014},
    };
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.routine);
        const std::string name = c.routine;
        const Symbol* at = image.find(name + "_at");
        ASSERT_NE(at, nullptr);
        const bool device = c.address >> 12 == 0x0D800, thumb = name.starts_with("thumb"),
                   middle = name.ends_with("Middle");
        Trace trace;
        trace.keepInMemory();
        BoardConfig config;
        config.maxInstructions = 1'000'000;
        config.console.write = [](std::string_view) {};
        config.console.readChar = [] { return -1; };
        Board board(image, config, trace);
        uint8_t word[4];
        storeBe32(word, i);
        ASSERT_TRUE(board.debugger().writeMemory(faultCase->value, word));

        const StopEvent ev = board.debugger().resume(false);
        EXPECT_EQ(ev.kind, StopEvent::Kind::Faulted);
        EXPECT_EQ(ev.signal, device ? 7 : 11);
        EXPECT_EQ(board.debugger().readRegister(15), at->value) << "the debugger's pc";

        const RunSummary s = board.summary();
        ASSERT_TRUE(s.fault.has_value());
        EXPECT_EQ(s.fault->pc, at->value) << s.fault->message;
        EXPECT_EQ(s.fault->function, name);
        EXPECT_NE(s.fault->message.find(fmt::format("0x{:08x}", c.faultAddress ? c.faultAddress : c.address)),
                  std::string::npos)
            << s.fault->message;
        EXPECT_EQ(s.registers[15], at->value);
        EXPECT_EQ(s.registers[0], c.address) << "no base write-back";
        EXPECT_EQ(s.registers[1], 0x5Au) << "no load result";
        EXPECT_NE(s.registers[2], 99u) << "the instruction after the fault ran";
        if (middle) {
            EXPECT_EQ(s.registers[2], 7u);
            EXPECT_EQ(s.registers[3], 8u);
        }
        EXPECT_EQ((s.registers[16] >> 5) & 1, thumb ? 1u : 0u);
        int faults = 0;
        for (const auto& e : trace.events())
            if (e["ev"] == "fault") {
                ++faults;
                EXPECT_EQ(addressOf(e["pc"]), at->value);
            }
        EXPECT_EQ(faults, 1);
    }
}

// Code that rewrites the block it runs next, every time round: each round must run the code just
// written, and however much the translations churn the board must not crash. (Rewriting the
// instruction right after the store, inside the running block, gives what Unicorn gives; the chip
// would need its caches cleaned first, so only the run's end is checked.)
TEST(BoardCpu, GuestCodeThatRewritesItselfRunsToItsEnd) {
    const BoardRun run = runTarget("self_modify_prog");
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.exitStatus, 0);
    EXPECT_EQ(run.console.substr(0, 11), "sum 150000 ") << run.console;
    EXPECT_NE(run.console.find("exit(0) called"), std::string::npos) << run.console;
}

// A branch outside application RAM faults at its target, before anything runs there.
TEST(BoardCpu, FetchesOutsideRamFaultAtTheTarget) {
    static const LoadResult loaded = loadElfFile(targetElf("spin_prog"));
    const Image& image = std::get<Image>(loaded);
    const struct {
        uint32_t target;
        const char* message;
    } cases[] = {
        {0xFFFF0000, "the application returned to the kernel"},
        {0x20000000, "32-bit instruction fetch at 0x20000000, outside application RAM"},
        {0x0D800010, "32-bit instruction fetch at 0x0d800010, outside application RAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Trace trace;
        BoardConfig config;
        config.maxInstructions = 1'000'000;
        config.console.write = [](std::string_view) {};
        config.console.readChar = [] { return -1; };
        Board board(image, config, trace);
        board.debugger().writeRegister(15, c.target);
        const StopEvent ev = board.debugger().resume(false);
        EXPECT_EQ(ev.kind, StopEvent::Kind::Faulted);
        EXPECT_EQ(ev.signal, 11);
        const RunSummary s = board.summary();
        ASSERT_TRUE(s.fault.has_value());
        EXPECT_EQ(s.fault->message, c.message);
        EXPECT_EQ(s.fault->pc, c.target);
        EXPECT_EQ(s.registers[15], c.target);
        EXPECT_EQ(s.instructions, 0u);
    }
}

// Our own firmware never makes an access the chip would not do as written: two passes of the
// application and the memory helpers' program (odd addresses, every tail) run to their end with
// unaligned accesses as faults.
TEST(BoardCpu, OurFirmwareMakesNoUnalignedAccess) {
    const auto strict = [](BoardConfig& c) {
        c.unaligned = UnalignedMode::Fault;
        c.passes = 2;
    };
    const BoardRun app = runElf(applicationElf(), strict);
    EXPECT_FALSE(app.summary.fault.has_value()) << app.summary.fault->message;
    EXPECT_EQ(app.summary.reason, StopReason::PassLimit);
    EXPECT_EQ(app.summary.passes, 2u);
    const BoardRun mem = runTarget("mem_prog", strict);
    EXPECT_FALSE(mem.summary.fault.has_value()) << mem.summary.fault->message;
    EXPECT_EQ(mem.summary.reason, StopReason::Exit);
}

// The ARM926 has no unaligned accesses. By default the board does as Unicorn does; --unaligned rotate
// goes on with the chip's results, --unaligned fault stops at the first such access, naming it.
TEST(BoardCpu, UnalignedAccessesRotateOrFaultAsSet) {
    const BoardRun rotated = runTarget("unaligned_prog", [](BoardConfig& c) { c.unaligned = UnalignedMode::Rotate; });
    EXPECT_EQ(rotated.summary.reason, StopReason::Exit);
    EXPECT_EQ(rotated.console,
              "ldr +1 44112233 +2 33441122 +3 22334411\n"
              "ldrh +1 1122\n"
              "str +1 aabbccdd 55667788\n"
              "strh +1 eeff3344\n"
              "exit(0) called\n");

    static const LoadResult loaded = loadElfFile(targetElf("unaligned_prog"));
    const Image& image = std::get<Image>(loaded);
    const Symbol* buffer = image.find("unalignedBuffer");
    const Symbol* storeFirst = image.find("storeFirst");
    ASSERT_TRUE(buffer && storeFirst);
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "store" : "load");
        Trace trace;
        BoardConfig config;
        config.unaligned = UnalignedMode::Fault;
        config.maxInstructions = 1'000'000;
        config.console.write = [](std::string_view) {};
        config.console.readChar = [] { return -1; };
        Board board(image, config, trace);
        uint8_t one[4] = {0, 0, 0, store ? uint8_t(1) : uint8_t(0)};
        ASSERT_TRUE(board.debugger().writeMemory(storeFirst->value, one));
        const StopEvent ev = board.debugger().resume(false);
        EXPECT_EQ(ev.kind, StopEvent::Kind::Faulted);
        EXPECT_EQ(ev.signal, 7);
        const RunSummary s = board.summary();
        ASSERT_TRUE(s.fault.has_value());
        const Symbol* insn = image.find(store ? "strAt_insn" : "ldrAt_insn");
        ASSERT_NE(insn, nullptr);
        EXPECT_EQ(s.fault->pc, insn->value) << s.fault->message;
        EXPECT_EQ(s.registers[15], insn->value);
        EXPECT_EQ(s.fault->function, store ? "strAt" : "ldrAt");
        EXPECT_EQ(s.registers[0], buffer->value + 1);
        const std::string at = fmt::format("at 0x{:08x}", buffer->value + 1);
        EXPECT_NE(s.fault->message.find(at), std::string::npos) << s.fault->message;
        if (store) {
            EXPECT_NE(s.fault->message.find(fmt::format("the aligned word at 0x{:08x}", buffer->value)),
                      std::string::npos)
                << s.fault->message;
        } else {
            EXPECT_NE(s.fault->message.find("would load 0x44112233"), std::string::npos) << s.fault->message;
            EXPECT_NE(s.fault->message.find("Unicorn loads 0x22334455"), std::string::npos) << s.fault->message;
        }
        uint8_t bytes[8];
        ASSERT_TRUE(board.debugger().readMemory(buffer->value, bytes));
        EXPECT_EQ(fmt::format("{:02x}", fmt::join(bytes, "")), "1122334455667788") << "memory as before the fault";
    }
}

TEST(BoardCpu, InstructionBudgetStopsAtTheSamePlaceEveryRun) {
    auto budget = [](BoardConfig& c) { c.maxInstructions = 50'000; };
    const BoardRun a = runElf(applicationElf(), budget);
    const BoardRun b = runElf(applicationElf(), budget);
    EXPECT_EQ(a.summary.reason, StopReason::Budget);
    EXPECT_EQ(a.summary.processStatus(), kExitBudget);
    EXPECT_EQ(a.summary.instructions, 50'000u);
    EXPECT_EQ(a.summary.instructions, b.summary.instructions);
    EXPECT_EQ(a.summary.registers, b.summary.registers);
    EXPECT_EQ(a.console, b.console);
    EXPECT_FALSE(a.console.empty());
}

// A budget of N instructions stops after exactly N wherever that falls in a block: the registers
// are those of single steps that ran N instructions, device accesses and kernel calls among them.
// (A step runs a Thumb bl pair whole, which counts as two: a budget that ends between its halves
// ends after the pair, N + 1.)
TEST(BoardCpu, InstructionBudgetIsExact) {
    static const LoadResult loaded = loadElfFile(applicationElf());
    const Image& image = std::get<Image>(loaded);
    auto makeBoard = [&](uint64_t budget, Trace& trace) {
        BoardConfig config;
        config.maxInstructions = budget;
        std::string error;
        EXPECT_TRUE(config.faults.add("iv-ignored", error));
        config.console.write = [](std::string_view) {};
        config.console.readChar = [] { return -1; };
        return std::make_unique<Board>(image, config, trace);
    };
    // Instructions the next step runs, as the board counts them.
    auto stepCount = [](Board& board) -> uint64_t {
        const uint32_t pc = board.debugger().readRegister(15);
        uint8_t h[2] = {};
        const bool thumb = board.debugger().readRegister(16) >> 5 & 1;
        return thumb && board.debugger().readMemory(pc, h) && h[0] >> 3 == 0x1E && pc % 1024 < 1021 ? 2 : 1;
    };
    Trace steppedTrace;
    auto stepped = makeBoard(0, steppedTrace);
    uint64_t ran = 0;
    // 42 ends inside a bl pair, 43 at the end of that block; the last budget in the generated keys'
    // first iteration, past its LED store.
    for (const uint64_t budget : {1ull, 2ull, 3ull, 7ull, 42ull, 43ull, 50ull, 100ull, 1001ull, 5003ull, 138'100ull}) {
        SCOPED_TRACE(budget);
        while (ran < budget) {
            ran += stepCount(*stepped);
            ASSERT_EQ(stepped->debugger().resume(true).kind, StopEvent::Kind::Step);
        }
        Trace trace;
        auto budgeted = makeBoard(budget, trace);
        const RunSummary s = budgeted->run();
        EXPECT_EQ(s.reason, StopReason::Budget);
        EXPECT_EQ(s.instructions, ran);
        EXPECT_LE(ran - budget, 1u);
        for (unsigned r = 0; r < 17; ++r) EXPECT_EQ(s.registers[r], stepped->debugger().readRegister(r)) << "register " << r;
    }
}

TEST(BoardCpu, VirtualTimerGivesTheSameReadsEveryRun) {
    auto timerReads = [](const BoardRun& run) {
        std::vector<uint32_t> reads;
        for (const auto& e : run.of("mmio"))
            if (addressOf(e["addr"]) == 0x0D800010u) reads.push_back(e["value"]);
        return reads;
    };
    const BoardRun a = runTarget("udelay_prog");
    const BoardRun b = runTarget("udelay_prog");
    EXPECT_GT(timerReads(a).size(), 100u);
    EXPECT_EQ(timerReads(a), timerReads(b));
}

TEST(BoardCpu, CountsInstructionsOfAFunctionWithItsCallees) {
    // aesBlockDecrypt calls the core for each block; the count must include it.
    LoadResult loaded = loadElfFile(targetElf("aes_block_prog"));
    const Image& image = std::get<Image>(loaded);
    const Symbol* fn = image.find("aesBlockDecrypt");
    ASSERT_NE(fn, nullptr);
    const BoardRun run = runTarget("aes_block_prog", [&](BoardConfig& c) { c.count = CountSpec{"aesBlockDecrypt", fn->value, {}}; });
    ASSERT_TRUE(run.summary.count.has_value());
    EXPECT_EQ(run.summary.count->calls, 100u);
    const uint64_t per = run.summary.count->instructions / run.summary.count->calls;
    // One AES-128 block is ten rounds of sixteen table lookups: far more than the function's own body.
    EXPECT_GT(per, 500u);
    EXPECT_EQ(run.summary.count->instructions % run.summary.count->calls, 0u) << "every call costs the same";
}

// START:END counts from reaching START to reaching END even where neither begins a block:
// aesBlockDecrypt opens with five straight-line Thumb instructions (push, movs, sub, movs, movs).
TEST(BoardCpu, CountsFromStartToEndWhereverTheyLieInABlock) {
    LoadResult loaded = loadElfFile(targetElf("aes_block_prog"));
    const Symbol* fn = std::get<Image>(loaded).find("aesBlockDecrypt");
    ASSERT_NE(fn, nullptr);
    const uint32_t entry = fn->value & ~1u;
    struct Case {
        uint32_t start, end;
        uint64_t calls, perCall;
    };
    const Case cases[] = {
        {entry + 2, entry + 8, 100, 3},  // both inside the entry block
        {entry, entry + 10, 100, 5},     // from the block's start to inside it
        {entry + 2, entry + 4, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("0x{:08x}:0x{:08x}", c.start, c.end));
        const BoardRun run = runTarget("aes_block_prog", [&](BoardConfig& b) { b.count = CountSpec{"x", c.start, c.end}; });
        ASSERT_TRUE(run.summary.count.has_value());
        EXPECT_EQ(run.summary.count->calls, c.calls);
        EXPECT_EQ(run.summary.count->instructions, c.calls * c.perCall);
    }
    // From a point back to itself: one whole round of the caller's loop, the same from mid-block.
    const BoardRun atEntry =
        runTarget("aes_block_prog", [&](BoardConfig& b) { b.count = CountSpec{"x", entry, entry}; });
    const BoardRun inside =
        runTarget("aes_block_prog", [&](BoardConfig& b) { b.count = CountSpec{"x", entry + 2, entry + 2}; });
    ASSERT_TRUE(atEntry.summary.count && inside.summary.count);
    EXPECT_EQ(atEntry.summary.count->calls, 99u);
    EXPECT_EQ(inside.summary.count->calls, 99u);
    EXPECT_EQ(atEntry.summary.count->instructions, inside.summary.count->instructions);
}

TEST(BoardCpu, CountsArmCodeWithoutSymbolsByItsInstructionSet) {
    // The routine has no function symbol: the block's own state says it is ARM.
    LoadResult loaded = loadElfFile(targetElf("count_unsized_prog"));
    const Image& image = std::get<Image>(loaded);
    const Symbol* fn = image.find("unsizedArm");
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(fn->type, Symbol::Type::Other);
    ASSERT_EQ(image.containing(fn->value), nullptr);
    const BoardRun run = runTarget("count_unsized_prog", [&](BoardConfig& c) { c.count = CountSpec{"unsizedArm", fn->value, {}}; });
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.exitStatus, 0);
    ASSERT_TRUE(run.summary.count.has_value());
    EXPECT_EQ(run.summary.count->calls, 10u);
    EXPECT_EQ(run.summary.count->instructions, 90u);
}

}  // namespace
}  // namespace iop::testing

namespace iop::testing {
namespace {

// A debugger stopping the board before a block runs must not make that block count twice: not as
// a second pass, and not as the final spin in exit.
TEST(BoardCpu, BreakpointsAtBlockStartsLeavePassesAndExitAlone) {
    static const LoadResult loaded = loadElfFile(applicationElf());
    const Image& image = std::get<Image>(loaded);
    Trace trace;
    BoardConfig config;
    config.passes = 2;
    config.maxInstructions = 50'000'000;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    Board board(image, config, trace);
    const uint32_t entry = image.find("doKeyGenTest")->value;
    ASSERT_TRUE(board.debugger().addBreakpoint(entry));
    int hits = 0;
    StopEvent ev;
    while ((ev = board.debugger().resume(false)).kind == StopEvent::Kind::Breakpoint) {
        EXPECT_EQ(board.debugger().readRegister(15), entry);
        ++hits;
    }
    EXPECT_EQ(hits, 2) << "the third entry is where the pass limit stops, before the breakpoint counts";
    EXPECT_EQ(ev.kind, StopEvent::Kind::Exited);
    EXPECT_EQ(board.summary().passes, 2u);
}

// Killed by the debugger while it stands on doKeyGenTest's first instruction after two passes:
// the third entry has not run, and both passes before it are complete.
TEST(BoardCpu, AStopAtAPassStartCountsThePassesBeforeIt) {
    static const LoadResult loaded = loadElfFile(applicationElf());
    const Image& image = std::get<Image>(loaded);
    Trace trace;
    trace.keepInMemory();
    BoardConfig config;
    config.maxInstructions = 50'000'000;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    Board board(image, config, trace);
    ASSERT_TRUE(board.debugger().addBreakpoint(image.find("doKeyGenTest")->value));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(board.debugger().resume(false).kind, StopEvent::Kind::Breakpoint);
    board.debugger().endByDebugger();
    const RunSummary s = board.summary();
    EXPECT_EQ(s.reason, StopReason::Debugger);
    EXPECT_EQ(s.passes, 2u);
    EXPECT_EQ(trace.events().back()["passes"], 2u);
}

// exit's final loop as its very first instruction: the run ends there, with the status exit got.
TEST(BoardCpu, AnExitThatSpinsAtOnceEndsTheRun) {
    static const LoadResult loaded = loadElfFile(targetElf("console_exitmin_prog"));
    const Image& image = std::get<Image>(loaded);
    Trace trace;
    BoardConfig config;
    config.maxInstructions = 10'000'000;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    Board board(image, config, trace);
    const uint8_t spin[2] = {0xE7, 0xFE};  // Thumb "b ."
    ASSERT_TRUE(board.debugger().writeMemory(image.find("exit")->value, spin));
    const RunSummary s = board.run();
    EXPECT_EQ(s.reason, StopReason::Exit);
    EXPECT_EQ(s.exitStatus, INT32_MIN);
    EXPECT_EQ(s.processStatus(), kExitAppFailed);
    EXPECT_LT(s.instructions, 1000u);
}

TEST(BoardCpu, BreakpointOnExitsFinalLoopStillSeesTheSpin) {
    static const LoadResult loaded = loadElfFile(targetElf("console_exit0_prog"));
    const Image& image = std::get<Image>(loaded);
    const Symbol* exitFn = image.find("exit");
    ASSERT_NE(exitFn, nullptr);
    auto makeBoard = [&](Trace& trace) {
        BoardConfig config;
        config.maxInstructions = 10'000'000;
        config.console.write = [](std::string_view) {};
        config.console.readChar = [] { return -1; };
        return std::make_unique<Board>(image, config, trace);
    };

    // Step from exit's entry until the board reports the stop: the last step was the loop's.
    Trace t1;
    auto stepper = makeBoard(t1);
    ASSERT_TRUE(stepper->debugger().addBreakpoint(exitFn->value));
    ASSERT_EQ(stepper->debugger().resume(false).kind, StopEvent::Kind::Breakpoint);
    uint32_t loop = 0;
    StopEvent ev;
    for (int i = 0; i < 100000; ++i) {
        loop = stepper->debugger().readRegister(15);
        ev = stepper->debugger().resume(true);
        if (ev.kind != StopEvent::Kind::Step) break;
    }
    ASSERT_EQ(ev.kind, StopEvent::Kind::Exited);
    ASSERT_GE(loop, exitFn->value);
    ASSERT_LT(loop, exitFn->value + exitFn->size);

    // A breakpoint on that loop, then a continue: the loop runs and the board sees it spin.
    Trace t2;
    auto board = makeBoard(t2);
    ASSERT_TRUE(board->debugger().addBreakpoint(loop));
    ASSERT_EQ(board->debugger().resume(false).kind, StopEvent::Kind::Breakpoint);
    ev = board->debugger().resume(false);
    EXPECT_EQ(ev.kind, StopEvent::Kind::Exited);
    EXPECT_EQ(ev.status, 0);
}

}  // namespace
}  // namespace iop::testing
