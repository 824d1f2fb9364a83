// memcpy, memset and memcmp on the board: the guest's own checks, and the exact word and byte
// accesses the helpers make in low RAM and in the page of ordinary RAM above the word-write range.
#include "board_harness.h"

namespace iop::testing {
namespace {

TEST(MemoryHelpers, GuestChecksPassWithoutAByteStoreInTheWordWriteRange) {
    const BoardRun run = runTarget("mem_prog");
    EXPECT_EQ(run.console, "mem: 0 failures\nexit(0) called\n");
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.exitStatus, 0);
    // A byte or halfword store below 0x01800000 would have stopped the run with a bus fault.
    EXPECT_FALSE(run.summary.fault.has_value()) << run.summary.fault->message;
}

TEST(MemoryHelpers, AByteStoreToTheRangesLastByteIsABusFault) {
    const BoardRun run = runTarget("busfault_lowram_byte_prog");
    EXPECT_EQ(run.summary.reason, StopReason::Fault);
    ASSERT_TRUE(run.summary.fault.has_value());
    EXPECT_NE(run.summary.fault->message.find("0x017fffff"), std::string::npos) << run.summary.fault->message;
    EXPECT_EQ(run.console.find("exit(0) called"), std::string::npos);
}

// The host writes guest memory under the guest's rule: where the chip takes whole aligned words
// only, a host call that would write less is refused (EFAULT) and writes nothing.
TEST(MemoryHelpers, HostCallsWriteTheWordWriteRangeOnlyAsWholeWords) {
    const BoardRun run = runTarget("semihost_lowram_prog");
    EXPECT_EQ(run.console,
              "cmdline word-write -1 14 aabbccdd\n"
              "cmdline above 0 00bbccdd\n"
              "elapsed word-write 0\n"
              "elapsed unaligned -1 14 aabbccdd\n"
              "exit(0) called\n");
    EXPECT_FALSE(run.summary.fault.has_value()) << run.summary.fault->message;
}

struct Step {
    std::string marker;  // the SYS_WRITE0 text the program sends before the call
    std::vector<std::string> accesses;
};

std::string access(const nlohmann::ordered_json& e) {
    return fmt::format("{} 0x{:08x} w{} {:08x}", e["op"].get<std::string>(), addressOf(e["addr"]),
                       e["width"].get<unsigned>(), e["value"].get<uint32_t>());
}

// The lowram accesses of the run, split at each SYS_WRITE0 event; accesses before the first one
// form a step with an empty marker.
std::vector<Step> stepsOf(const BoardRun& run) {
    std::vector<Step> steps(1);
    for (const auto& e : run.events) {
        if (e["ev"] == "host" && e["op"] == "SYS_WRITE0")
            steps.push_back({e["text"], {}});
        else if (e["ev"] == "mmio" && e["region"] == "lowram")
            steps.back().accesses.push_back(access(e));
    }
    return steps;
}

TEST(MemoryHelpers, LowRamSeesExactlyTheDocumentedAccessesPerCall) {
    const std::vector<Step> wanted = {
        {"", {}},
        {"memset 0x100 7\n",
         {"store 0x00000100 w4 a5a5a5a5",
          "load 0x00000104 w4 00000000", "store 0x00000104 w4 a5000000",
          "load 0x00000104 w4 a5000000", "store 0x00000104 w4 a5a50000",
          "load 0x00000104 w4 a5a50000", "store 0x00000104 w4 a5a5a500"}},
        {"memcpy 0x017ffff8 8\n", {"store 0x017ffff8 w4 11223344", "store 0x017ffffc w4 55667788"}},
        {"memcpy 0x017ffff6 8\n",
         {"load 0x017ffff4 w4 00000000", "store 0x017ffff4 w4 0000b000",
          "load 0x017ffff4 w4 0000b000", "store 0x017ffff4 w4 0000b0b1",
          "load 0x017ffff8 w4 11223344", "store 0x017ffff8 w4 b2223344",
          "load 0x017ffff8 w4 b2223344", "store 0x017ffff8 w4 b2b33344",
          "load 0x017ffff8 w4 b2b33344", "store 0x017ffff8 w4 b2b3b444",
          "load 0x017ffff8 w4 b2b3b444", "store 0x017ffff8 w4 b2b3b4b5",
          "load 0x017ffffc w4 55667788", "store 0x017ffffc w4 b6667788",
          "load 0x017ffffc w4 b6667788", "store 0x017ffffc w4 b6b77788"}},
        {"memcpy 0x200 5\n",
         {"load 0x00000200 w4 00000000", "store 0x00000200 w4 c1000000",
          "load 0x00000200 w4 c1000000", "store 0x00000200 w4 c1c20000",
          "load 0x00000200 w4 c1c20000", "store 0x00000200 w4 c1c2c300",
          "load 0x00000200 w4 c1c2c300", "store 0x00000200 w4 c1c2c3c4",
          "load 0x00000204 w4 00000000", "store 0x00000204 w4 c5000000"}},
        // The tail method follows the destination as passed: bytes above the bound still go by
        // read-modify-write.
        {"memcpy 0x017ffffe 8\n",
         {"load 0x017ffffc w4 b6b77788", "store 0x017ffffc w4 b6b7d088",
          "load 0x017ffffc w4 b6b7d088", "store 0x017ffffc w4 b6b7d0d1",
          "load 0x01800000 w4 00000000", "store 0x01800000 w4 d2000000",
          "load 0x01800000 w4 d2000000", "store 0x01800000 w4 d2d30000",
          "load 0x01800000 w4 d2d30000", "store 0x01800000 w4 d2d3d400",
          "load 0x01800000 w4 d2d3d400", "store 0x01800000 w4 d2d3d4d5",
          "load 0x01800004 w4 00000000", "store 0x01800004 w4 d6000000",
          "load 0x01800004 w4 d6000000", "store 0x01800004 w4 d6d70000"}},
        {"memcpy 0x017ffffc 8\n", {"store 0x017ffffc w4 11223344", "store 0x01800000 w4 55667788"}},
        {"memcpy 0x01800000 6\n",
         {"store 0x01800000 w4 e0e1e2e3", "store 0x01800004 w1 000000e4", "store 0x01800005 w1 000000e5"}},
        {"memset 0x01800010 9\n",
         {"store 0x01800010 w4 5a5a5a5a", "store 0x01800014 w4 5a5a5a5a", "store 0x01800018 w1 0000005a"}},
        // A destination at the range's last byte is in the range.
        {"memcpy 0x017fffff 2\n",
         {"load 0x017ffffc w4 11223344", "store 0x017ffffc w4 112233e6",
          "load 0x01800000 w4 e0e1e2e3", "store 0x01800000 w4 e7e1e2e3"}},
        {"memset 0x017fffff 2\n",
         {"load 0x017ffffc w4 112233e6", "store 0x017ffffc w4 1122333c",
          "load 0x01800000 w4 e7e1e2e3", "store 0x01800000 w4 3ce1e2e3"}},
        {"memset 0x300 8\n", {"store 0x00000300 w4 77777777", "store 0x00000304 w4 77777777"}},
        {"exit(0) called\n", {}},
    };

    const BoardRun run = runTarget("mem_trace_prog");
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.exitStatus, 0);
    EXPECT_FALSE(run.summary.fault.has_value()) << run.summary.fault->message;

    const std::vector<Step> got = stepsOf(run);
    ASSERT_EQ(got.size(), wanted.size()) << "the program's step markers changed";
    for (size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE("step " + wanted[i].marker);
        EXPECT_EQ(got[i].marker, wanted[i].marker);
        EXPECT_EQ(got[i].accesses, wanted[i].accesses);
    }
}

}  // namespace
}  // namespace iop::testing
