/*
 * Keeps low RAM as one anonymous memory mapping and serves loads and stores from it a byte at a
 * time, most significant byte first, whatever the host's byte order. A refused access returns
 * false with the reason in error and leaves the RAM unchanged. Callers must keep offset + width
 * within the mapped size.
 */
#include "sim/cpu/low_ram.h"

#include <new>

#include <fmt/format.h>
#include <sys/mman.h>

namespace iop {

LowRam::LowRam(uint32_t size, uint32_t wordWriteLimit) : wordWriteLimit_(wordWriteLimit) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    bytes_ = {static_cast<uint8_t*>(p), size};
}

LowRam::~LowRam() { munmap(bytes_.data(), bytes_.size()); }

static bool checkAlignment(uint32_t offset, unsigned width, const char* what, std::string& error) {
    if (offset % width == 0) return true;
    error = fmt::format("unaligned {}-bit {} at 0x{:08x} in low RAM (accepted: naturally aligned)",
                        width * 8, what, offset);
    return false;
}

bool LowRam::load(uint32_t offset, unsigned width, uint32_t& value, std::string& error) {
    return peek(offset, width, value, error);
}

bool LowRam::peek(uint32_t offset, unsigned width, uint32_t& value, std::string& error) const {
    if (!checkAlignment(offset, width, "load", error)) return false;
    value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | bytes_[offset + i];
    return true;
}

bool LowRam::store(uint32_t offset, unsigned width, uint32_t value, std::string& error) {
    // Tested before alignment, so a misaligned halfword store below the limit is reported as a
    // range error. With a limit of 0x01800000, a halfword store at 0x017ffffe is refused and one
    // at 0x01800000 goes through.
    if (width != 4 && offset < wordWriteLimit_) {
        error = fmt::format(
            "{}-bit store of 0x{:x} to 0x{:08x} in the word-write range 0x00000000-0x017fffff "
            "(accepted: aligned 32-bit stores only)",
            width * 8, value, offset);
        return false;
    }
    if (!checkAlignment(offset, width, "store", error)) return false;
    for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = uint8_t(value >> (8 * (width - 1 - i)));
    return true;
}

}  // namespace iop
