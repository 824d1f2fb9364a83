/*
 * Maps application RAM from the kernel, ties its unmapping to the owning pointer, and scans both
 * RAMs in page steps against a zero page.
 */
#include "sim/machine/guest_ram.h"

#include <array>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "sim/history/ram_history.h"

namespace iop {

namespace {
uint8_t* allocateRam(uint32_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

// A deleter gets no length, so this size must match what the constructor maps.
void freeRam(uint8_t* p) { munmap(p, map::kAppRamSize); }
}  // namespace

GuestRam::GuestRam()
    : app_(allocateRam(map::kAppRamSize), &freeRam), low_(map::kBoundPageBase + map::kBoundPageSize, map::kLowRamSize) {}

void GuestRam::forEachPage(const std::function<void(uint32_t, std::span<const uint8_t>)>& f) {
    static const std::array<uint8_t, kPageSize> zeros{};
    auto walk = [&](uint32_t base, std::span<uint8_t> bytes) {
        // Each step compares a full kPageSize, so both RAM sizes must be multiples of it; a
        // shorter tail would be overread.
        for (size_t off = 0; off < bytes.size(); off += kPageSize)
            if (std::memcmp(bytes.data() + off, zeros.data(), kPageSize) != 0)
                f(base + uint32_t(off), bytes.subspan(off, kPageSize));
    };
    walk(map::kLowRamBase, low_.bytes());
    walk(map::kAppRamBase, app());
}

}  // namespace iop
