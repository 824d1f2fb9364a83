// Start-up's hand-over to main: main is entered in Thumb state with the kernel's first argument
// and return address as the kernel gave them to _start, on a stack that ends where _initStack
// plus the word _initStackSize says, after a priority call with the word _initPriority. Both words
// are patched in the loaded image to show that start-up reads them from memory.
#include <array>
#include <cstdint>
#include <map>

#include "board_harness.h"
#include "sim/cpu/guest_memory.h"

namespace iop::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr uint32_t kThumbBit = 1u << 5;

const Image& application() {
    static const LoadResult loaded = loadElfFile(applicationElf());
    return std::get<Image>(loaded);
}

uint32_t symbol(const char* name) {
    const Symbol* s = application().find(name);
    EXPECT_NE(s, nullptr) << name;
    return s ? s->value : 0;
}

struct AtMain {
    uint32_t r0 = 0, lr = 0, sp = 0, cpsr = 0;
    std::vector<Json> calls;  // kernel calls before main
};

AtMain runToMain(uint32_t argument, uint32_t returnAddress, const std::map<std::string, uint32_t>& patches) {
    Trace trace;
    trace.keepInMemory();
    BoardConfig config;
    config.maxInstructions = 1'000'000;
    config.console.write = [](std::string_view) {};
    config.console.readChar = [] { return -1; };
    config.entryArgument = argument;
    config.entryReturn = returnAddress;
    Board board(application(), config, trace);
    for (const auto& [name, value] : patches) {
        std::array<uint8_t, 4> bytes{};
        storeBe32(bytes.data(), value);
        EXPECT_TRUE(board.debugger().writeMemory(symbol(name.c_str()), bytes)) << name;
    }
    EXPECT_TRUE(board.debugger().addBreakpoint(symbol("main")));
    AtMain at;
    const StopEvent stop = board.debugger().resume(false);
    EXPECT_EQ(stop.kind, StopEvent::Kind::Breakpoint);
    EXPECT_EQ(board.debugger().readRegister(15), symbol("main"));
    at.r0 = board.debugger().readRegister(0);
    at.lr = board.debugger().readRegister(14);
    at.sp = board.debugger().readRegister(13);
    at.cpsr = board.debugger().readRegister(16);
    for (const Json& e : trace.events())
        if (e["ev"] == "kernel") at.calls.push_back(e);
    return at;
}

TEST(StartUp, MainGetsTheKernelsArgumentAndReturnAddressAndTheStackAndPriorityFromMemory) {
    const uint32_t stack = symbol("_initStack");
    BoardConfig defaults;
    const struct {
        const char* what;
        uint32_t argument, returnAddress;
        std::map<std::string, uint32_t> patches;
        uint32_t stackSize, priority;
    } cases[] = {
        {"as the board enters by default", defaults.entryArgument, defaults.entryReturn, {}, 8192, 10},
        {"other entry registers", 0xA5A5A5A5, 0xFFFF1000, {}, 8192, 10},
        {"both words patched", defaults.entryArgument, defaults.entryReturn,
         {{"_initStackSize", 4096}, {"_initPriority", 7}}, 4096, 7},
    };
    EXPECT_NE(defaults.entryArgument, 0u) << "an argument of 0 would not tell a restored r0 from a result";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AtMain at = runToMain(c.argument, c.returnAddress, c.patches);
        EXPECT_EQ(at.r0, c.argument);
        EXPECT_EQ(at.lr, c.returnAddress);
        EXPECT_EQ(at.sp, stack + c.stackSize) << "the stack ends at _initStack + _initStackSize";
        EXPECT_NE(at.cpsr & kThumbBit, 0u) << "main runs in Thumb state";
        ASSERT_EQ(at.calls.size(), 1u);
        EXPECT_EQ(at.calls[0]["name"], "ZEP_SetThreadPriority");
        EXPECT_EQ(at.calls[0]["args"][0], 0);
        EXPECT_EQ(at.calls[0]["args"][1], c.priority);
    }
}

// main never returns; if the application did go back to the kernel, the board says so.
TEST(StartUp, ReturningToTheKernelIsAFault) {
    const BoardRun run = runTarget("return_prog");
    ASSERT_TRUE(run.summary.fault.has_value());
    EXPECT_EQ(run.summary.fault->message, "the application returned to the kernel");
}

}  // namespace
}  // namespace iop::testing
