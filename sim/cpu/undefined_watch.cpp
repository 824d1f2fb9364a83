#include "sim/cpu/undefined_watch.h"

#include <stdexcept>

#include "sim/cpu/armv5.h"

namespace iop {

namespace {
constexpr uint32_t kThumbBit = 1u << 5;
}  // namespace

UndefinedWatch::UndefinedWatch(uc_engine* uc, ReadHalf half, Undefined undefined)
    : uc_(uc), half_(std::move(half)), undefined_(std::move(undefined)) {}

void UndefinedWatch::look(uint32_t address, uint32_t size) {
    if (checkedByCaller_) return;
    for (uint32_t a = address; a + 2 <= address + size; a += 2) {
        uint32_t half = 0;
        if (!half_(a, half) || !isUndefinedThumbOnArmv5(half)) continue;
        if (!hooked_.insert(a).second) continue;
        uc_hook h;
        if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hook), this, a, a) != UC_ERR_OK)
            throw std::runtime_error("cannot watch an undefined instruction");
    }
}

// Before the instruction at address: undefined if it runs as Thumb code and is still what was found
// (the page may have been written since).
void UndefinedWatch::hook(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<UndefinedWatch*>(user)->check(uint32_t(address));
}

// The halfword first: nearly every instruction is told apart by it without a register read.
bool UndefinedWatch::check(uint32_t address) {
    uint32_t half = 0;
    if (!half_(address, half) || !isUndefinedThumbOnArmv5(half) || !thumb()) return false;
    undefined_(address);
    return true;
}

bool UndefinedWatch::thumb() const {
    uint32_t cpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    return cpsr & kThumbBit;
}

}  // namespace iop
