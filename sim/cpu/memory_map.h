// The board's address map, in one place.
//
//   0x00000000-0x017FFFFF  low RAM, 24 MiB: the word-write range (8- and 16-bit stores fault)
//   0x01800000-0x01800FFF  one page of ordinary RAM just above it, so copies across the bound show
//   0x0D800000-0x0D800FFF  device page: timer at 0x0D800010, GPIO block at 0x0D8000C0-0x0D8000FC
//   0x10000000-0x10FFFFFF  application RAM, 16 MiB: the ELF is loaded at 0x10010000
#pragma once
#include <algorithm>
#include <cstdint>

namespace iop::map {

constexpr uint32_t kLowRamBase = 0x00000000;
constexpr uint32_t kLowRamSize = 0x01800000;
constexpr uint32_t kBoundPageBase = 0x01800000;
constexpr uint32_t kBoundPageSize = 0x1000;
constexpr uint32_t kDevicePageBase = 0x0D800000;
constexpr uint32_t kDevicePageSize = 0x1000;
constexpr uint32_t kAppRamBase = 0x10000000;
constexpr uint32_t kAppRamSize = 0x01000000;
constexpr uint32_t kImageBase = 0x10010000;

constexpr uint32_t kTimerAddress = 0x0D800010;
constexpr uint32_t kGpioBase = 0x0D8000C0;
constexpr uint32_t kGpioEnd = 0x0D800100;  // one past the last register

// Whether [addr, addr + len) lies wholly in low RAM (with the page above it), or in application RAM.
constexpr bool inLowRam(uint32_t addr, uint64_t len) {
    return uint64_t(addr) + len <= uint64_t(kBoundPageBase) + kBoundPageSize;
}
constexpr bool inAppRam(uint32_t addr, uint64_t len) {
    return addr >= kAppRamBase && uint64_t(addr) + len <= uint64_t(kAppRamBase) + kAppRamSize;
}
constexpr bool inRam(uint32_t addr, uint64_t len) { return inLowRam(addr, len) || inAppRam(addr, len); }
// Whether a store of [addr, addr + len) is one the word-write range takes: the part below
// kLowRamSize, if any, whole aligned 32-bit words.
constexpr bool wordWritable(uint32_t addr, uint64_t len) {
    if (addr >= kLowRamSize) return true;
    const uint64_t below = std::min<uint64_t>(uint64_t(addr) + len, kLowRamSize) - addr;
    return addr % 4 == 0 && below % 4 == 0;
}

}  // namespace iop::map
