// The kernel call gate: the stubs as linked into the application, and calls through them on the board.
#include <climits>
#include <fstream>
#include <regex>

#include "board_harness.h"
#include "sim/cpu/guest_memory.h"
#include "sim/kernel/services.h"

namespace iop::testing {
namespace {

// The image is loaded once, on first use, and the returned reference stays valid because the
// result is static. If loading failed, std::get throws and the calling test fails.
const Image& application() {
    static const LoadResult loaded = loadElfFile(applicationElf());
    return std::get<Image>(loaded);
}

// Reads a big-endian word from the segment that holds all four of its bytes. An address outside
// every segment records a test failure and yields 0, so the caller carries on.
uint32_t wordAt(const Image& image, uint32_t addr) {
    for (const Segment& s : image.segments)
        if (addr >= s.vaddr && addr + 4 <= s.vaddr + s.bytes.size()) return loadBe32(&s.bytes[addr - s.vaddr]);
    ADD_FAILURE() << fmt::format("0x{:08x} is not in the image", addr);
    return 0;
}

TEST(GateInImage, EveryStubIsItsTrapWordThenBxLrInNumberOrder) {
    const Image& image = application();
    const Symbol* first = image.find(kServices[0].name);
    ASSERT_NE(first, nullptr);
    for (const ServiceInfo& s : kServices) {
        SCOPED_TRACE(std::string(s.name));
        const Symbol* sym = image.find(s.name);
        ASSERT_NE(sym, nullptr);
        EXPECT_EQ(sym->value, first->value + 8 * s.number);
        EXPECT_EQ(sym->size, 8u);
        EXPECT_FALSE(sym->thumb);
        EXPECT_EQ(sym->type, Symbol::Type::Function);
        // The service number sits from bit 5 upwards: number 0 gives 0xE6000010, and 0x73 adds
        // 0xE60 to give 0xE6000E70.
        EXPECT_EQ(wordAt(image, sym->value), 0xE6000010u + 0x20 * s.number);
        EXPECT_EQ(wordAt(image, sym->value + 4), 0xE12FFF1Eu);
    }
    // These two literals pin the words at both ends without using the service table's numbers,
    // which the loop above relies on.
    EXPECT_EQ(wordAt(image, image.find("ZEP_CreateThread")->value), 0xE6000010u);
    EXPECT_EQ(wordAt(image, image.find("ZEPC_GenerateCertificateWithRandoms")->value), 0xE6000E70u);
}

TEST(GateInImage, SyscallUnitEndsWithOutputLedAndZepcUnitBeginsWithCreateObject) {
    // The linker map says where each unit's stubs were placed.
    std::ifstream map(std::string(IOP_FW_DIR) + "/app/iv_bug.map");
    ASSERT_TRUE(map.good());
    // Captures the address, the size and the unit name, which must all be on one line for the
    // match.
    const std::regex line(R"(^\s*\.text\.zep_stubs\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+.*(syscall|zepc)\.S\.o)");
    std::map<std::string, std::pair<uint32_t, uint32_t>> units;
    std::string text, pending;
    while (std::getline(map, text)) {
        // Long section names put the address on the next line.
        if (text.find(".text.zep_stubs") != std::string::npos && text.find("0x") == std::string::npos) {
            // The name is held back and joined to the next line read, then cleared so that it
            // cannot spill into later ones.
            pending = text;
            continue;
        }
        std::smatch m;
        const std::string joined = pending.empty() ? text : pending + text;
        pending.clear();
        if (std::regex_search(joined, m, line))
            units[m[3]] = {uint32_t(std::stoul(m[1], nullptr, 16)), uint32_t(std::stoul(m[2], nullptr, 16))};
    }
    // Presence is checked first because operator[] below would quietly insert a zero range for a
    // missing unit.
    ASSERT_EQ(units.count("syscall"), 1u);
    ASSERT_EQ(units.count("zepc"), 1u);
    const Image& image = application();
    EXPECT_EQ(units["syscall"].first, image.find("ZEP_CreateThread")->value);
    // A symbol's value is where its stub starts, so adding one 8-byte stub gives the end of the
    // unit.
    EXPECT_EQ(units["syscall"].first + units["syscall"].second, image.find("ZEP_OutputLed")->value + 8);
    EXPECT_EQ(units["zepc"].first, image.find("ZEPC_CreateObject")->value);
    EXPECT_EQ(units["zepc"].first + units["zepc"].second, image.find("ZEPC_GenerateCertificateWithRandoms")->value + 8);
}

TEST(GateOnBoard, ArgumentsAndResultsPassUnchanged) {
    const BoardRun run = runTarget("gate_prog", [](BoardConfig& c) {
        std::string error;
        // Zero and both ends of the signed 32-bit range are forced as results; the guest prints
        // them back in the "results" line.
        for (const char* f : {"ZEP_GetThreadId@1=0", "ZEP_GetThreadId@2=2147483647", "ZEP_GetThreadId@3=-2147483648"})
            EXPECT_TRUE(c.faults.add(f, error)) << error;
    });
    EXPECT_EQ(run.console, "import -1003\nresults 0 2147483647 -2147483648 -1\nunknown -1\nexit(0) called\n");
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_FALSE(run.summary.fault.has_value());

    const auto calls = run.of("kernel");
    ASSERT_GE(calls.size(), 2u);
    // Start-up's priority call from ARM code, then the seven-argument call.
    EXPECT_EQ(calls[0]["name"], "ZEP_SetThreadPriority");
    // The last two values are copied from the event itself, so this checks the first two arguments
    // and that four were recorded.
    EXPECT_EQ(calls[0]["args"], (std::vector<uint32_t>{0, 10, calls[0]["args"][2], calls[0]["args"][3]}));
    EXPECT_EQ(calls[1]["name"], "ZEPC_ImportSecretKey");
    // Under the ARM calling convention the first four arguments travel in registers and the other
    // three on the stack; distinct patterns expose a swapped or lost one.
    EXPECT_EQ(calls[1]["args"], (std::vector<uint32_t>{0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555,
                                                       0x66666666, 0x77777777}));
    const auto last = calls.back();
    // 0x74 is one past 0x73, the number in the last stub's trap word, so this call has no stub in
    // the table.
    EXPECT_EQ(last["n"], 0x74);
    EXPECT_EQ(last["result"], -1);
}

TEST(GateOnBoard, UndefinedInstructionThatIsNoTrapWordIsAGuestFault) {
    const BoardRun run = runTarget("undefined_prog");
    EXPECT_EQ(run.summary.reason, StopReason::Fault);
    EXPECT_EQ(run.summary.processStatus(), kExitGuestFault);
    ASSERT_TRUE(run.summary.fault.has_value());
    EXPECT_EQ(run.summary.fault->function, "undefinedHere");
    // The missing exit text shows that the program did not run on past the faulting instruction to
    // its normal end.
    EXPECT_EQ(run.console.find("exit(0)"), std::string::npos);
}

}  // namespace
}  // namespace iop::testing
