// The low 24 MiB of RAM, 0x00000000-0x017FFFFF: the word-write range. The chip's memory here
// takes whole 32-bit words only, so an 8- or 16-bit store is a bus fault; loads of any width
// are fine. Every access is visible to the board (it is mapped as a device), so tests can
// check the exact sequence of accesses the memory helpers make.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "sim/device.h"

namespace iop {

class LowRam : public Device {
public:
    explicit LowRam(uint32_t size);
    bool load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) override;
    bool store(uint32_t offset, unsigned width, uint32_t value, std::string& error) override;
    std::span<uint8_t> bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace iop
