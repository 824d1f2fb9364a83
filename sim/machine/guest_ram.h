// The board's RAM: low RAM (reached through the device path, word by word) and application RAM,
// zeroed pages straight from the kernel, so a board only pays for the RAM its guest touches.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sim/cpu/low_ram.h"
#include "sim/cpu/memory_map.h"

namespace iop {

class GuestRam {
public:
    GuestRam();

    std::span<uint8_t> span(uint32_t addr, uint32_t len) {
        if (map::inLowRam(addr, len)) return low_.bytes().subspan(addr - map::kLowRamBase, len);
        if (map::inAppRam(addr, len)) return {app_.get() + (addr - map::kAppRamBase), len};
        return {};
    }
    LowRam& low() { return low_; }
    std::span<uint8_t> app() { return {app_.get(), map::kAppRamSize}; }
    // Every page that is not all zeros, low RAM first.
    void forEachPage(const std::function<void(uint32_t address, std::span<const uint8_t> bytes)>& f);

private:
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> app_;
    LowRam low_;
};

}  // namespace iop
