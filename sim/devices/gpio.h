// The chip's GPIO block: eight 32-bit registers that hold what was last written. Lines 16-23
// of the IOP-side output register drive the board's eight LEDs.
//
//   window offset  address      register
//   0x00           0x0D8000C0   PPC-side output values
//   0x04           0x0D8000C4   PPC-side output enable
//   0x1C           0x0D8000DC   line enable
//   0x20           0x0D8000E0   IOP-side output values (bits 16-23: LEDs)
//   0x24           0x0D8000E4   IOP-side output enable
//   0x2C           0x0D8000EC   IOP interrupt polarity
//   0x34           0x0D8000F4   IOP interrupt enable
//   0x3C           0x0D8000FC   line owner
//
// Only aligned 32-bit accesses to these offsets are accepted; all others are bus faults.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/cpu/device.h"
#include "sim/cpu/memory_map.h"

namespace iop {

enum class GpioReg : uint32_t {
    PpcOut = 0x00,
    PpcOutEnable = 0x04,
    Enable = 0x1C,
    IopOut = 0x20,
    IopOutEnable = 0x24,
    IopIntPol = 0x2C,
    IopIntEnable = 0x34,
    Owner = 0x3C,
};

constexpr uint32_t kGpioWindowSize = map::kGpioEnd - map::kGpioBase;
constexpr unsigned kLedShift = 16;  // bit k of the LED byte is line 16 + k

class GpioBlock : public Device {
public:
    using LedListener = std::function<void(uint8_t oldByte, uint8_t newByte)>;

    // base is the absolute address of offset 0, used in error texts.
    explicit GpioBlock(uint32_t base = map::kGpioBase) : base_(base) {}

    // Called after a store that changed the LED byte, and only then.
    void setLedListener(LedListener listener) { ledListener_ = std::move(listener); }

    uint32_t reg(GpioReg r) const { return regs_[uint32_t(r) / 4]; }
    uint8_t leds() const { return uint8_t(reg(GpioReg::IopOut) >> kLedShift); }

    // Every register, for checkpoints; setting them calls no listener.
    using Registers = std::array<uint32_t, kGpioWindowSize / 4>;
    const Registers& registers() const { return regs_; }
    void setRegisters(const Registers& regs) { regs_ = regs; }

    bool load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) override;
    bool store(uint32_t offset, unsigned width, uint32_t value, std::string& error) override;
    bool peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const override;

private:
    bool check(const char* kind, uint32_t offset, unsigned width, std::string& error) const;

    uint32_t base_;
    Registers regs_{};
    LedListener ledListener_;
};

// "LED ●○●○○●○● 0xA5": line 23 on the left, ● for a lit LED.
std::string renderLeds(uint8_t leds);

}  // namespace iop
