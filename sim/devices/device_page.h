// The device page at 0x0D800000: routes each access to the device whose window holds it.
// An access that hits no device is a bus fault.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/cpu/device.h"

namespace iop {

class DevicePage : public Device {
public:
    explicit DevicePage(uint32_t base) : base_(base) {}
    // Places a device at [offset, offset + size) inside the page; the device sees offsets
    // relative to its own window.
    void attach(uint32_t offset, uint32_t size, Device& device);

    bool load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) override;
    bool store(uint32_t offset, unsigned width, uint32_t value, std::string& error) override;
    bool peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const override;

private:
    struct Window {
        uint32_t offset, size;
        Device* device;
    };
    const Window* route(uint32_t offset, unsigned width, std::string& error) const;

    uint32_t base_;
    std::vector<Window> windows_;
};

}  // namespace iop
