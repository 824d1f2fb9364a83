// A memory-mapped device model as the bus sees it: loads and stores at an offset inside the
// device's window, with the access width, and values as the guest means them (big-endian
// integers, never byte-swapped). A refused access is a bus fault, described in `error`. A debugger,
// a monitor or a report looks with peek, which changes nothing a later load or store would see.
#pragma once
#include <cstdint>
#include <string>

namespace iop {

class Device {
public:
    virtual ~Device() = default;
    // width is 1, 2 or 4. Returns false for a bus fault and says why in error.
    virtual bool load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) = 0;
    virtual bool store(uint32_t offset, unsigned width, uint32_t value, std::string& error) = 0;
    // What load would give now, with load's refusals, and nothing remembered of the look.
    virtual bool peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const = 0;
};

}  // namespace iop
