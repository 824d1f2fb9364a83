#include "sim/cpu/cp15_watch.h"

#include <stdexcept>

namespace iop {

namespace {
constexpr uint32_t kThumbBit = 1u << 5;

uint32_t readReg(uc_engine* uc, int id) {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
}

// Unicorn's id of r0-r14 (r13 and r14 are not numbered after r12).
int registerId(unsigned n) { return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + int(n); }

// The transfers the board looks at: reads the ARM926 answers otherwise, writes of c1.
bool watchedTransfer(uint32_t insn, Cp15Transfer& t) {
    if (!decodeCp15Transfer(insn, t)) return false;
    if (t.read) return cp15ReadDiffers(t);
    return t.crn == 1 && t.op1 == 0 && t.crm == 0 && t.op2 == 0 && t.reg != 15;
}
}  // namespace

Cp15Watch::Cp15Watch(uc_engine* uc, ReadWord word, ControlWriting writing)
    : uc_(uc), word_(std::move(word)), writing_(std::move(writing)) {}

void Cp15Watch::addHook(uint32_t address) {
    if (!hooked_.insert(address).second) return;
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hook), this, address, address) != UC_ERR_OK)
        throw std::runtime_error("cannot watch a coprocessor instruction");
}

void Cp15Watch::look(uint32_t address, uint32_t size) {
    for (uint32_t a = address; a + 4 <= address + size; a += 4) {
        uint32_t insn = 0;
        Cp15Transfer t;
        if (!word_(a, insn) || !watchedTransfer(insn, t)) continue;
        if (!watched_.insert(a).second) continue;
        addHook(a);
        if (!t.read) continue;
        addHook(a + 4);
        unrun_.insert(a);
    }
}

void Cp15Watch::hook(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<Cp15Watch*>(user)->at(uint32_t(address));
}

// Before the instruction at address: the one before it, if watched and run, is put right first.
void Cp15Watch::at(uint32_t address) {
    if (pending_) {
        if (pending_->next == address) settle();
        pending_.reset();
    }
    if (!watched_.count(address)) return;
    const uint32_t cpsr = readReg(uc_, UC_ARM_REG_CPSR);
    uint32_t insn = 0;
    Cp15Transfer t;
    // The word may have changed since it was found, or be run as Thumb code.
    if ((cpsr & kThumbBit) || !word_(address, insn) || !watchedTransfer(insn, t) || !cp15TransferRuns(t, cpsr))
        return;
    if (!t.read) {
        writing_(address, readReg(uc_, registerId(t.reg)));
        return;
    }
    // A translation that starts right after it may predate the hook there (translated before
    // this instruction was found, or on the next page): dropped once, it is made again with it.
    if (unrun_.erase(address)) uc_ctl_remove_cache(uc_, address + 4, uint64_t(address) + 8);
    pending_ = Pending{address + 4, t};
}

void Cp15Watch::settle() {
    const int reg = registerId(pending_->transfer.reg);
    const uint32_t v = chipCp15Read(pending_->transfer, readReg(uc_, reg));
    uc_reg_write(uc_, reg, &v);
}

void Cp15Watch::finish() {
    if (!pending_) return;
    const uint32_t pc = readReg(uc_, UC_ARM_REG_PC);
    if (pc == pending_->next && !(readReg(uc_, UC_ARM_REG_CPSR) & kThumbBit)) settle();
    pending_.reset();
}

}  // namespace iop
