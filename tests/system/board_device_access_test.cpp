// Device accesses as the CPU performs them: a guest that makes them without end runs to its end,
// each access is traced at its own instruction with the value the device answered, and every
// kind of load and store the board serves reads back what it wrote.
#include "board_harness.h"

#include "sim/cpu/guest_memory.h"

namespace iop::testing {
namespace {

// Runs device_soak_prog for the given number of rounds.
BoardRun soak(uint32_t rounds, bool traced) {
    const Image image = std::get<Image>(loadElfFile(targetElf("device_soak_prog")));
    const Symbol* count = image.find("rounds");
    EXPECT_NE(count, nullptr);
    BoardRun run;
    Trace trace;
    if (traced) trace.keepInMemory();
    BoardConfig config;
    config.maxInstructions = 2'000'000'000;
    config.console.write = [&](std::string_view text) { run.console.append(text); };
    config.console.readChar = [] { return -1; };
    Board board(image, std::move(config), trace);
    uint8_t word[4];
    storeBe32(word, rounds);
    EXPECT_TRUE(board.debugger().writeMemory(count->value, word));
    run.summary = board.run();
    run.events = trace.events();
    return run;
}

// Each round's twelve accessing instructions make these fifteen accesses, in this order.
struct Access {
    const char* region;
    const char* op;
    uint32_t address;
    unsigned width;
};
constexpr Access kRound[] = {
    {"device", "load", 0x0D800010, 4},  {"device", "store", 0x0D8000C0, 4}, {"device", "load", 0x0D8000C0, 4},
    {"lowram", "store", 0x100, 4},      {"lowram", "load", 0x101, 1},       {"lowram", "load", 0x102, 2},
    {"lowram", "load", 0x100, 1},       {"lowram", "store", 0x01800010, 1}, {"lowram", "store", 0x01800012, 2},
    {"lowram", "store", 0x200, 4},      {"lowram", "store", 0x204, 4},      {"lowram", "load", 0x200, 4},
    {"lowram", "load", 0x204, 4},       {"lowram", "load", 0x208, 4},       {"lowram", "store", 0x208, 4},
};
// Accesses that share an instruction with the one before: the second word of the store- and
// load-multiple, the swap's store.
constexpr bool kSameInstruction[] = {false, false, false, false, false, false, false, false,
                                     false, false, true,  false, true,  false, true};

TEST(DeviceAccesses, AGuestThatMakesThemWithoutEndRunsToItsEnd) {
    // 1.5 million accesses; each used to cost a translation, and the board crashed after about
    // 11 000 of them.
    const BoardRun run = soak(100'000, false);
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.exitStatus, 0);
    EXPECT_FALSE(run.summary.fault.has_value()) << run.summary.fault->message;
    EXPECT_EQ(run.console.substr(0, run.console.find(" timer")), "rounds 100000 wrong 0") << run.console;
}

TEST(DeviceAccesses, EachIsTracedAtItsInstructionWithTheValueTheDeviceAnswered) {
    const BoardRun run = soak(3, true);
    ASSERT_EQ(run.console.substr(0, run.console.find(" timer")), "rounds 3 wrong 0") << run.console;
    const std::vector<nlohmann::ordered_json> mmio = run.of("mmio");
    ASSERT_EQ(mmio.size(), 3 * std::size(kRound));
    const Image image = std::get<Image>(loadElfFile(targetElf("device_soak_prog")));
    std::vector<uint32_t> firstRoundPcs, timer;
    for (size_t i = 0; i < mmio.size(); ++i) {
        const auto& e = mmio[i];
        const Access& want = kRound[i % std::size(kRound)];
        const uint32_t round = uint32_t(i / std::size(kRound));
        SCOPED_TRACE(e.dump());
        EXPECT_EQ(e["region"], want.region);
        EXPECT_EQ(e["op"], want.op);
        EXPECT_EQ(addressOf(e["addr"]), want.address);
        EXPECT_EQ(e["width"], want.width);
        const uint32_t pc = addressOf(e["pc"]);
        const std::string function = image.containing(pc) ? image.containing(pc)->name : "?";
        EXPECT_TRUE(function == "main" || function == "blockRound") << function;
        if (round == 0) {
            firstRoundPcs.push_back(pc);
        } else {
            EXPECT_EQ(pc, firstRoundPcs[i % std::size(kRound)]) << "the same instruction each round";
        }
        const size_t nth = i % std::size(kRound);
        if (nth == 0) timer.push_back(e["value"]);
        if (nth == 1 || nth == 2 || nth == 8) {
            EXPECT_EQ(e["value"], round);  // the PPC output stored and read back, the halfword stored
        }
    }
    for (size_t i = 1; i < std::size(kRound); ++i)
        EXPECT_EQ(firstRoundPcs[i] == firstRoundPcs[i - 1], kSameInstruction[i]) << "access " << i;
    // Virtual time: the same instructions run between two timer reads each round.
    ASSERT_EQ(timer.size(), 3u);
    EXPECT_GT(timer[1], timer[0]);
    EXPECT_EQ(timer[2] - timer[1], timer[1] - timer[0]);
}

}  // namespace
}  // namespace iop::testing
