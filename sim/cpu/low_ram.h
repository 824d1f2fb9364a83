// Low RAM from address 0: the word-write range (the first 24 MiB), where the chip's memory takes
// whole 32-bit words only, so an 8- or 16-bit store is a bus fault, and above it one page of
// ordinary RAM. Loads of any width are fine. Every access is visible to the board (it is mapped
// as a device), so tests can check the exact sequence of accesses the memory helpers make.
#pragma once
#include <cstdint>
#include <span>

#include "sim/cpu/device.h"

namespace iop {

class LowRam : public Device {
public:
    // size bytes of RAM; stores below wordWriteLimit must be whole words.
    LowRam(uint32_t size, uint32_t wordWriteLimit);
    bool load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) override;
    bool store(uint32_t offset, unsigned width, uint32_t value, std::string& error) override;
    bool peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const override;
    ~LowRam() override;
    LowRam(const LowRam&) = delete;
    LowRam& operator=(const LowRam&) = delete;
    std::span<uint8_t> bytes() { return bytes_; }

private:
    std::span<uint8_t> bytes_;  // zeroed pages from the kernel, paid for only where touched
    uint32_t wordWriteLimit_;
};

}  // namespace iop
