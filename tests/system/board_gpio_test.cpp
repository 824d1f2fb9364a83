// The board routines against the board's GPIO block and timer, checked from the console and
// from the trace of device accesses.
#include <algorithm>

#include "board_harness.h"

namespace iop::testing {
namespace {

constexpr uint32_t kTimer = 0x0D800010;

bool isGpio(const nlohmann::ordered_json& e) { return addressOf(e["addr"]) >= 0x0D8000C0u && addressOf(e["addr"]) <= 0x0D8000FFu; }

std::string accessText(const nlohmann::ordered_json& e) {
    return fmt::format("{} {:02x}", e["op"].get<std::string>(), addressOf(e["addr"]) & 0xFF);
}

TEST(GpioOnBoard, RoutinesLeaveTheRegistersAsDocumented) {
    const BoardRun run = runTarget("gpio_prog");
    EXPECT_EQ(run.console,
              "reg 0d8000c0 = 00000000\nreg 0d8000c4 = 0000c320\nreg 0d8000dc = 00ffffff\nreg 0d8000e0 = 0000000c\n"
              "reg 0d8000e4 = 00ff1c1e\nreg 0d8000ec = 00000001\nreg 0d8000f4 = 00000001\nreg 0d8000fc = 0000c3a0\n"
              "reg 0d8000c0 = 00008220\nreg 0d8000c4 = 0000c320\nreg 0d8000dc = 00ffffff\nreg 0d8000e0 = 0000802c\n"
              "reg 0d8000e4 = 00ffdf3e\nreg 0d8000ec = 00000001\nreg 0d8000f4 = 00000001\nreg 0d8000fc = 00000000\n"
              "led 0d8000e0 = 0000802c\nled 0d8000e0 = 00a5802c\nled 0d8000e0 = 00ff802c\nled 0d8000e0 = 0000802c\n"
              "reg 0d8000f4 = 00000001\nreg 0d8000ec = 00000001\nreg 0d8000e0 = 0000812c\nexit(0) called\n");
    EXPECT_EQ(run.summary.reason, StopReason::Exit);
    EXPECT_EQ(run.summary.leds, 0);
}

TEST(GpioOnBoard, InitGpioMakesItsAccessesInOrder) {
    const BoardRun run = runTarget("gpio_prog");
    // initGPIO runs first; the program's own register reads follow it.
    std::vector<std::string> gpio;
    size_t timerLoads = 0;
    for (const auto& e : run.events) {
        if (e["ev"] == "host") break;
        if (e["ev"] != "mmio" || e["region"] != "device") continue;
        EXPECT_EQ(e["width"], 4);
        if (addressOf(e["addr"]) == kTimer) {
            ++timerLoads;
            if (timerLoads == 1) gpio.push_back("udelay");
        } else if (isGpio(e)) {
            gpio.push_back(accessText(e));
        }
    }
    const std::vector<std::string> wanted = {"store fc", "load e0",  "store e0", "store e4", "load c0",
                                             "store c0", "store c4", "store dc", "udelay",   "load f4",
                                             "store f4", "load ec",  "store ec"};
    ASSERT_GE(gpio.size(), wanted.size());
    gpio.resize(wanted.size());
    EXPECT_EQ(gpio, wanted);
    EXPECT_GE(timerLoads, 2u);
}

TEST(GpioOnBoard, ValuesCrossTheBusUnswapped) {
    // The model itself must hold what the guest stored: the LED byte it reports comes from its
    // own register, so a byte swap on one side of the bus shows here even if reads undo it.
    const BoardRun run = runTarget("gpio_prog");
    std::vector<std::pair<uint32_t, uint32_t>> leds;
    for (const auto& e : run.of("led")) leds.push_back({e["from"], e["to"]});
    const std::vector<std::pair<uint32_t, uint32_t>> wanted = {{0x00, 0xa5}, {0xa5, 0xff}, {0xff, 0x00}};
    EXPECT_EQ(leds, wanted);
    const std::vector<std::string> lamps = {"LED ●○●○○●○● 0xA5", "LED ●●●●●●●● 0xFF", "LED ○○○○○○○○ 0x00"};
    EXPECT_EQ(run.status, lamps);
    bool sawStore = false;
    for (const auto& e : run.of("mmio"))
        if (e["op"] == "store" && addressOf(e["addr"]) == 0x0D8000E0u && e["value"] == 0x00a5802cu) sawStore = true;
    EXPECT_TRUE(sawStore);
}

// The timer loads each "udelay <m>" marker is followed by, keyed by m, in program order.
std::vector<std::pair<int, std::vector<uint32_t>>> delays(const BoardRun& run) {
    std::vector<std::pair<int, std::vector<uint32_t>>> out;
    bool collecting = false;
    for (const auto& e : run.events) {
        if (e["ev"] == "host") {
            const std::string text = e.value("text", "");
            collecting = text.rfind("udelay ", 0) == 0;
            if (collecting) out.push_back({std::stoi(text.substr(7)), {}});
        } else if (collecting && e["ev"] == "mmio" && addressOf(e["addr"]) == kTimer) {
            out.back().second.push_back(e["value"]);
        }
    }
    return out;
}

TEST(UdelayOnBoard, WaitsTheComputedTicksUnderBothScalings) {
    const BoardRun run = runTarget("udelay_prog");
    ASSERT_EQ(run.summary.reason, StopReason::Exit);
    const std::vector<std::pair<int, uint32_t>> wanted = {
        {0, 2}, {1, 2}, {2, 3}, {1000, 1894}, {2000, 3792},     // sysMode 1
        {0, 2}, {1, 2}, {2, 2}, {1000, 1265}, {2000, 2531},     // sysMode 0
        {2000, 3792},                                           // sysMode 7
    };
    const auto got = delays(run);
    ASSERT_EQ(got.size(), wanted.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(fmt::format("call {} (m = {})", i, got[i].first));
        EXPECT_EQ(got[i].first, wanted[i].first);
        const std::vector<uint32_t>& loads = got[i].second;
        ASSERT_GE(loads.size(), 2u);
        const uint32_t target = loads.front() + wanted[i].second;
        EXPECT_GE(loads.back(), target);
        for (size_t j = 1; j + 1 < loads.size(); ++j) EXPECT_LT(loads[j], target);
    }
}

TEST(UdelayOnBoard, WaitAcrossTheWrapEndsOnlyInTheLowerHalf) {
    const BoardRun run = runTarget("udelay_wrap_prog", [](BoardConfig& c) { c.timerStart = 0xFFFFFF00; });
    ASSERT_EQ(run.summary.reason, StopReason::Exit);
    std::vector<uint32_t> loads;
    for (const auto& e : run.of("mmio"))
        if (addressOf(e["addr"]) == kTimer) loads.push_back(e["value"]);
    ASSERT_GE(loads.size(), 3u);
    const uint32_t start = loads.front();
    ASSERT_GE(start, 0xFFFFFF00u);
    const uint32_t target = start + 3792;
    EXPECT_LE(target, 0xDD0u + 0xFF);
    // Polls above target but before the wrap must not end the wait.
    EXPECT_GT(loads[1], target);
    for (size_t j = 1; j + 1 < loads.size(); ++j)
        EXPECT_TRUE(loads[j] >= 0x80000000u || loads[j] < target) << fmt::format("load {} = 0x{:x}", j, loads[j]);
    EXPECT_GE(loads.back(), target);
    EXPECT_LT(loads.back(), 0x80000000u);
}

// Every wait is at least 2 ticks, which matters at the top of the counter: from 0xFFFFFFFE a
// 1-tick target, 0xFFFFFFFF, lies beyond the wrapped value of the first poll, and a 0-tick target
// is never met at all; both would wait for the counter to go round. The 2-tick target, 0, is met
// by the first poll in the lower half.
TEST(UdelayOnBoard, ShortestWaitsEndAtTheTopOfTheCounter) {
    auto timerLoads = [](uint32_t timerStart, RunSummary* summary = nullptr) {
        const BoardRun run = runTarget("udelay_short_prog", [&](BoardConfig& c) {
            c.timerStart = timerStart;
            c.maxInstructions = 100'000;
        });
        if (summary) *summary = run.summary;
        std::vector<uint32_t> loads;
        for (const auto& e : run.of("mmio"))
            if (addressOf(e["addr"]) == kTimer) loads.push_back(e["value"]);
        return loads;
    };
    // With the timer at 0: the first load of each call, its start, by how the first wait ends.
    const std::vector<uint32_t> fromZero = timerLoads(0);
    ASSERT_GE(fromZero.size(), 4u);
    size_t second = 1;
    while (second < fromZero.size() && fromZero[second - 1] < fromZero[0] + 2) ++second;
    ASSERT_LT(second, fromZero.size());
    const uint32_t starts[] = {fromZero[0], fromZero[second]};

    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(fmt::format("udelay({}) starting at 0xfffffffe", call));
        RunSummary summary;
        const std::vector<uint32_t> loads = timerLoads(0xFFFFFFFEu - starts[call], &summary);
        ASSERT_EQ(summary.reason, StopReason::Exit) << "the wait went on for the whole counter";
        const size_t first = call == 0 ? 0 : second;
        ASSERT_GT(loads.size(), first + 1);
        ASSERT_EQ(loads[first], 0xFFFFFFFEu);
        // The wait ends at its first poll in [0, 0x7FFFFFFF]: the counter has wrapped, target 0 is met.
        EXPECT_LT(loads[first + 1], 0x80000000u);
    }
}

TEST(GpioOnBoard, BadDeviceAccessesAreBusFaults) {
    struct Case {
        const char* program;
        const char* address;
    };
    const Case cases[] = {
        {"busfault_byte_prog", "0x0d8000e0"},
        {"busfault_timer_write_prog", "0x0d800010"},
        {"busfault_hole_prog", "0x0d8000c8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const BoardRun run = runTarget(c.program);
        EXPECT_EQ(run.summary.reason, StopReason::Fault);
        EXPECT_EQ(run.summary.processStatus(), kExitGuestFault);
        ASSERT_TRUE(run.summary.fault.has_value());
        EXPECT_NE(run.summary.fault->message.find(c.address), std::string::npos) << run.summary.fault->message;
        EXPECT_EQ(run.summary.fault->function, "main");
        EXPECT_EQ(run.console.find("exit(0) called"), std::string::npos);
    }
}

}  // namespace
}  // namespace iop::testing
