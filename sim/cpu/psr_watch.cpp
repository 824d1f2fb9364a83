#include "sim/cpu/psr_watch.h"

#include <stdexcept>

namespace iop {

namespace {
constexpr uint32_t kThumbBit = 1u << 5;

uint32_t readReg(uc_engine* uc, int id) {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
}

void writeReg(uc_engine* uc, int id, uint32_t v) { uc_reg_write(uc, id, &v); }

// Unicorn's id of r0-r14 (r13 and r14 are not numbered after r12).
int registerId(unsigned n) { return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + int(n); }
}  // namespace

PsrWatch::PsrWatch(uc_engine* uc, ReadWord word) : uc_(uc), word_(std::move(word)) {}

void PsrWatch::addHook(uint32_t address) {
    if (!hooked_.insert(address).second) return;
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hook), this, address, address) != UC_ERR_OK)
        throw std::runtime_error("cannot watch a status-register instruction");
}

void PsrWatch::look(uint32_t address, uint32_t size) {
    for (uint32_t a = address; a + 4 <= address + size; a += 4) {
        uint32_t insn = 0;
        PsrTransfer t;
        if (!word_(a, insn) || !decodePsrTransfer(insn, t)) continue;
        if (t.write) continue;
        if (!watched_.insert(a).second) continue;
        addHook(a);
        addHook(a + 4);
        unrun_.insert(a);
    }
}

void PsrWatch::hook(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<PsrWatch*>(user)->at(uint32_t(address));
}

// Before the instruction at address: the one before it, if watched and run, is put right first.
void PsrWatch::at(uint32_t address) {
    if (pending_) {
        if (pending_->next == address) settle();
        pending_.reset();
    }
    if (!watched_.count(address)) return;
    const uint32_t cpsr = readReg(uc_, UC_ARM_REG_CPSR);
    uint32_t insn = 0;
    PsrTransfer t;
    // The word may have changed since it was found (into an MSR, say), or be run as Thumb code.
    if ((cpsr & kThumbBit) || !word_(address, insn) || !decodePsrTransfer(insn, t) || t.write ||
        !psrTransferWrites(t, cpsr))
        return;
    // A translation that starts right after it may predate the hook there (translated before
    // this instruction was found, or on the next page): dropped once, it is made again with it.
    if (unrun_.erase(address)) uc_ctl_remove_cache(uc_, address + 4, uint64_t(address) + 8);
    pending_ = Pending{address + 4, t.reg};
}

void PsrWatch::settle() {
    const int reg = registerId(pending_->reg);
    writeReg(uc_, reg, chipPsr(readReg(uc_, reg)));
}

void PsrWatch::finish() {
    if (!pending_) return;
    const uint32_t pc = readReg(uc_, UC_ARM_REG_PC);
    if (pc == pending_->next && !(readReg(uc_, UC_ARM_REG_CPSR) & kThumbBit)) settle();
    pending_.reset();
}

}  // namespace iop
