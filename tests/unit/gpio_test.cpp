/*
 * Checks a block of 32-bit registers that are reached by byte offset, and the LED byte taken from
 * bits 16 to 23 of one of them. The two helpers do accesses that must succeed, while the tests of
 * refusals call load and store directly and look at the error text. Stores lead to the LED byte,
 * and a change of that byte leads to the listener. A refused access has to leave the registers,
 * the caller's value and the listener untouched.
 */
#include "sim/devices/gpio.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace iop {
namespace {

// The enum values double as byte offsets into the block, which is why the tests cast them for load
// and store.
constexpr GpioReg kAll[] = {GpioReg::PpcOut,       GpioReg::PpcOutEnable, GpioReg::Enable,
                            GpioReg::IopOut,       GpioReg::IopOutEnable, GpioReg::IopIntPol,
                            GpioReg::IopIntEnable, GpioReg::Owner};

uint32_t load32(GpioBlock& gpio, uint32_t offset) {
    // A nonzero start value, so a load that reports success without writing its result is not
    // taken for a register that reads zero.
    uint32_t value = 0xDEADBEEF;
    std::string error;
    EXPECT_TRUE(gpio.load(offset, 4, value, error)) << error;
    return value;
}

void store32(GpioBlock& gpio, uint32_t offset, uint32_t value) {
    std::string error;
    EXPECT_TRUE(gpio.store(offset, 4, value, error)) << error;
}

TEST(GpioBlock, RegistersStartAtZeroAndHoldTheirLastWriteAlone) {
    GpioBlock gpio;
    for (GpioReg r : kAll) EXPECT_EQ(load32(gpio, uint32_t(r)), 0u);

    // Each register gets a value of its own; a second round overwrites the first in whole.
    for (uint32_t round : {0x11110000u, 0x0000FFFFu}) {
        // All registers are written before any is read, so two that share storage would show in
        // the first round. In the second the offsets disappear in the low bits and all get
        // 0x0000FFFF; that round shows that the old upper half is cleared.
        for (GpioReg r : kAll) store32(gpio, uint32_t(r), round | uint32_t(r));
        for (GpioReg r : kAll) {
            SCOPED_TRACE(uint32_t(r));
            EXPECT_EQ(load32(gpio, uint32_t(r)), round | uint32_t(r));
            EXPECT_EQ(gpio.reg(r), round | uint32_t(r));
        }
    }
}

TEST(GpioBlock, LedByteFollowsLines16To23OfTheIopOutputOnly) {
    struct Case {
        GpioReg reg;
        uint32_t value;
        uint8_t leds;
    };
    const Case cases[] = {
        {GpioReg::IopOut, 0x00A50000, 0xA5},
        {GpioReg::IopOut, 0xFF00FFFF, 0x00},  // lines outside 16-23 do not light an LED
        {GpioReg::IopOut, 0x01FF0000, 0xFF},
        {GpioReg::PpcOut, 0x00000000, 0xFF},  // the PPC-side output carries no LEDs
        {GpioReg::IopOutEnable, 0x00000000, 0xFF},
        {GpioReg::IopOut, 0x00010000, 0x01},
        {GpioReg::IopOut, 0x00800000, 0x80},
    };
    // One block serves all rows, so the rows that write another register expect the 0xFF left by
    // the row before them.
    GpioBlock gpio;
    for (const Case& c : cases) {
        store32(gpio, uint32_t(c.reg), c.value);
        EXPECT_EQ(gpio.leds(), c.leds) << std::hex << "after 0x" << c.value << " to 0x" << uint32_t(c.reg);
    }
}

TEST(GpioBlock, LedListenerFiresOnlyWhenTheByteChanges) {
    GpioBlock gpio;
    std::vector<std::pair<uint8_t, uint8_t>> calls;
    gpio.setLedListener([&](uint8_t oldByte, uint8_t newByte) {
        EXPECT_EQ(gpio.leds(), newByte);  // the store has landed when the listener runs
        calls.emplace_back(oldByte, newByte);
    });

    // The byte starts at zero and stays zero, so even the first store makes no call.
    store32(gpio, uint32_t(GpioReg::IopOut), 0x0000000C);  // other lines only
    store32(gpio, uint32_t(GpioReg::IopOut), 0x00A5000C);
    store32(gpio, uint32_t(GpioReg::IopOut), 0x00A5812C);  // same byte again
    store32(gpio, uint32_t(GpioReg::PpcOut), 0x00FF0000);
    store32(gpio, uint32_t(GpioReg::IopOut), 0x00FF0000);
    std::string error;
    // A byte store of zero to the middle of the register. Had it been carried out, it could have
    // changed state between the last two calls expected below.
    EXPECT_FALSE(gpio.store(uint32_t(GpioReg::IopOut) + 1, 1, 0x00, error));  // refused: no change
    store32(gpio, uint32_t(GpioReg::IopOut), 0x00000000);

    const std::vector<std::pair<uint8_t, uint8_t>> want = {{0x00, 0xA5}, {0xA5, 0xFF}, {0xFF, 0x00}};
    EXPECT_EQ(calls, want);
}

TEST(GpioBlock, RenderLedsPutsLine23OnTheLeft) {
    // The highest bit comes first: 0xA5 is 10100101, and a one is drawn as a filled circle.
    EXPECT_EQ(renderLeds(0x00), "LED ○○○○○○○○ 0x00");
    EXPECT_EQ(renderLeds(0xA5), "LED ●○●○○●○● 0xA5");
    EXPECT_EQ(renderLeds(0xFF), "LED ●●●●●●●● 0xFF");
    EXPECT_EQ(renderLeds(0x01), "LED ○○○○○○○● 0x01");
}

TEST(GpioBlock, RefusesEveryAccessButAlignedWordsToRegisters) {
    struct Case {
        uint32_t offset;
        unsigned width;
        const char* address;  // absolute, as the error text names it
        const char* width_text;
    };
    // The address in the error is 0x0d8000c0 plus the offset: 0x22 gives 0x0d8000e2.
    const Case cases[] = {
        {0x20, 1, "0x0d8000e0", "8-bit"},   // byte of a register
        {0x23, 1, "0x0d8000e3", "8-bit"},
        {0x20, 2, "0x0d8000e0", "16-bit"},  // halfword of a register
        {0x3E, 2, "0x0d8000fe", "16-bit"},
        {0x22, 4, "0x0d8000e2", "32-bit"},  // unaligned word
        {0x01, 4, "0x0d8000c1", "32-bit"},
        {0x08, 4, "0x0d8000c8", "32-bit"},  // holes between registers
        {0x10, 4, "0x0d8000d0", "32-bit"},
        {0x38, 4, "0x0d8000f8", "32-bit"},
        {0x40, 4, "0x0d800100", "32-bit"},  // past the block
    };
    for (const Case& c : cases) {
        for (bool isStore : {false, true}) {
            SCOPED_TRACE(std::string(isStore ? "store " : "load ") + c.address + " " + c.width_text);
            // A new block for each access, so the zero checks below cannot be upset by an earlier
            // case.
            GpioBlock gpio;
            int listenerCalls = 0;
            gpio.setLedListener([&](uint8_t, uint8_t) { ++listenerCalls; });
            std::string error;
            uint32_t value = 0x12345678;
            // All ones, so a store that landed anywhere in the block would leave a register
            // nonzero, and one to the LED lines would also call the listener.
            const bool ok = isStore ? gpio.store(c.offset, c.width, 0xFFFFFFFF, error)
                                    : gpio.load(c.offset, c.width, value, error);
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.address), std::string::npos) << error;
            EXPECT_NE(error.find(c.width_text), std::string::npos) << error;
            // An aligned word at an offset without a register, such as 0x08, is told where the
            // registers are. A wrong width or an unaligned offset such as 0x22 is told which form
            // of access is accepted.
            EXPECT_NE(error.find(c.width == 4 && c.offset % 4 == 0 ? "registers are at" : "aligned 32-bit"),
                      std::string::npos)
                << error;
            EXPECT_EQ(value, 0x12345678u);
            for (GpioReg r : kAll) EXPECT_EQ(gpio.reg(r), 0u);
            EXPECT_EQ(listenerCalls, 0);
        }
    }
}

}  // namespace
}  // namespace iop
