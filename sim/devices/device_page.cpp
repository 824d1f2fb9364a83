/*
 * Finds the one window that holds a whole access and passes the access on with its offset made
 * relative to that window; where none does, the access fails with route's error text.
 */
#include "sim/devices/device_page.h"

#include <fmt/format.h>

namespace iop {

void DevicePage::attach(uint32_t offset, uint32_t size, Device& device) {
    // Only the pointer is kept, so the device must outlive the page.
    windows_.push_back({offset, size, &device});
}

const DevicePage::Window* DevicePage::route(uint32_t offset, unsigned width, std::string& error) const {
    // Windows are tried in the order attached. An access must fit entirely: 4 bytes at 0x12 miss a
    // window of size 4 at 0x10.
    for (const Window& w : windows_)
        if (offset >= w.offset && offset + width <= w.offset + w.size) return &w;
    error = fmt::format("{}-bit access to 0x{:08x}: no device register there", width * 8, base_ + offset);
    return nullptr;
}

bool DevicePage::load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) {
    const Window* w = route(offset, width, error);
    return w && w->device->load(offset - w->offset, width, value, error);
}

bool DevicePage::store(uint32_t offset, unsigned width, uint32_t value, std::string& error) {
    const Window* w = route(offset, width, error);
    return w && w->device->store(offset - w->offset, width, value, error);
}

bool DevicePage::peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const {
    const Window* w = route(offset, width, error);
    return w && w->device->peek(offset - w->offset, width, value, error);
}

}  // namespace iop
