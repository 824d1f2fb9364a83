// The ARM926's own controls as the firmware sets and reads them, and the Thumb encodings ARMv5T
// leaves undefined: the CPU's side of Cp15Watch and UndefinedWatch. Alignment checking (c1's A
// bit) is a code hook on every instruction in RAM while the bit is set, so it costs nothing
// while it is clear; clearing B (little-endian data) is a stop at that MCR, since Unicorn's BE-32
// core cannot switch its data lanes.
#include <stdexcept>

#include <fmt/format.h>

#include "sim/cpu/cpu.h"
#include "sim/cpu/guest_memory.h"

namespace iop {

namespace {
// Unicorn's number for a data abort, as it raises one for an unaligned SWP.
constexpr uint32_t kDataAbort = 4;
}  // namespace

void Cpu::watchControls() {
    cp15_ = std::make_unique<Cp15Watch>(
        uc_,
        [this](uint32_t address, uint32_t& word) {
            const uint8_t* p = ramAt(address, 4);
            if (p) word = loadBe32(p);
            return p != nullptr;
        },
        [this](uint32_t pc, uint32_t value) { controlWriting(pc, value); });
    undefined_ = std::make_unique<UndefinedWatch>(
        uc_,
        [this](uint32_t address, uint32_t& half) {
            const uint8_t* p = ramAt(address, 2);
            if (p) half = uint32_t(p[0]) << 8 | p[1];
            return p != nullptr;
        },
        [this](uint32_t pc) {
            if (!client_.onUndefined(pc)) stop();
        });
}

void Cpu::lookAtControls(uint32_t page) {
    cp15_->look(page, pageSize_);
    undefined_->look(page, pageSize_);
}

// Before an MCR of c1 runs. A value with B clear asks for little-endian data lanes, which the board
// does not give: the run stops there rather than go on with data the firmware did not ask for.
// Otherwise alignment checking follows its A bit. Code translated before holds no hook, so the
// translations of RAM are dropped; Unicorn ends the block with the MCR, so the next instruction
// starts a block translated afresh.
void Cpu::controlWriting(uint32_t pc, uint32_t value) {
    if (!(value & kControlBigEndian)) {
        client_.onUnmodelled(fmt::format("MCR of c1 with B clear (0x{:08x}): the board does not model little-endian "
                                         "data (the ARM926 would switch its data accesses to little-endian lanes here)",
                                         value),
                             pc);
        stop();
        return;
    }
    const bool on = value & kControlAlignment;
    if (on == alignmentChecked()) return;
    if (on) {
        for (const Ram& r : ram_) {
            uc_hook h;
            if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hookAlignment), this, r.base, r.end - 1) !=
                UC_ERR_OK)
                throw std::runtime_error("cannot check alignment");
            alignmentHooks_.push_back(h);
        }
    } else {
        for (const uc_hook h : alignmentHooks_) uc_hook_del(uc_, h);
        alignmentHooks_.clear();
    }
    for (const Ram& r : ram_) uc_ctl_remove_cache(uc_, r.base, r.end);
}

// Before every instruction in RAM while c1's A bit is set: an unaligned access is a data abort at
// the instruction, which the client takes as such (onException), before it runs.
void Cpu::hookAlignment(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    // An earlier hook stopped the CPU before this instruction (a breakpoint, a fault).
    if (cpu->stopping_) return;
    AccessOutcome outcome;
    std::string why;
    if (cpu->unalignedAccess(uint32_t(address), size, false, outcome, why))
        cpu->client_.onException(kDataAbort, uint32_t(address));
}

}  // namespace iop
