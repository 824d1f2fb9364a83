/*
 * Keeps the GPIO registers as plain storage behind one shared check, and reports LED changes to a
 * listener. Loads and peeks take the same path, while a store compares the LED byte before and
 * after the write.
 */
#include "sim/devices/gpio.h"

#include <fmt/format.h>

namespace iop {

namespace {

constexpr GpioReg kRegisters[] = {GpioReg::PpcOut,    GpioReg::PpcOutEnable, GpioReg::Enable,
                                  GpioReg::IopOut,    GpioReg::IopOutEnable, GpioReg::IopIntPol,
                                  GpioReg::IopIntEnable, GpioReg::Owner};

bool isRegister(uint32_t offset) {
    for (GpioReg r : kRegisters)
        if (uint32_t(r) == offset) return true;
    return false;
}

std::string registerList(uint32_t base) {
    std::string list;
    for (GpioReg r : kRegisters) list += fmt::format("{}0x{:08x}", list.empty() ? "" : ", ", base + uint32_t(r));
    return list;
}

}  // namespace

// Must pass before regs_ is indexed, as it keeps offset / 4 inside the array. Being aligned and
// inside the window is not enough: 0x08 is refused because no listed register sits there.
bool GpioBlock::check(const char* kind, uint32_t offset, unsigned width, std::string& error) const {
    const uint32_t addr = base_ + offset;
    if (width != 4 || offset % 4 != 0) {
        error = fmt::format("{}-bit {} at 0x{:08x}: the GPIO block accepts only aligned 32-bit accesses", width * 8,
                            kind, addr);
        return false;
    }
    if (offset >= kGpioWindowSize || !isRegister(offset)) {
        error = fmt::format("32-bit {} at 0x{:08x}: no GPIO register there; registers are at {}", kind, addr,
                            registerList(base_));
        return false;
    }
    return true;
}

// A load changes nothing in the block: a look is a load.
bool GpioBlock::load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) {
    return peek(offset, width, value, error);
}

bool GpioBlock::peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const {
    if (!check("load", offset, width, error)) return false;
    value = regs_[offset / 4];
    return true;
}

bool GpioBlock::store(uint32_t offset, unsigned width, uint32_t value, std::string& error) {
    if (!check("store", offset, width, error)) return false;
    // Storing 0x00A50000 at 0x20 turns the LED byte from 0 to 0xA5 and calls the listener; a
    // following 0x00A50001 changes the register but not that byte, so no call is made. The
    // register is written first, so a listener that reads the block sees the new value.
    const uint8_t before = leds();
    regs_[offset / 4] = value;
    const uint8_t after = leds();
    if (after != before && ledListener_) ledListener_(before, after);
    return true;
}

std::string renderLeds(uint8_t leds) {
    std::string out = "LED ";
    for (int line = 7; line >= 0; --line) out += (leds >> line) & 1 ? "●" : "○";
    return out + fmt::format(" 0x{:02X}", leds);
}

}  // namespace iop
