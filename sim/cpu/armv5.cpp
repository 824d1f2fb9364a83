#include "sim/cpu/armv5.h"

#include "sim/cpu/load_store.h"

namespace iop {

namespace {
constexpr uint32_t kModeBits = 0x1F;
constexpr uint32_t kUserMode = 0x10;
}  // namespace

bool decodePsrTransfer(uint32_t insn, PsrTransfer& out) {
    if (insn >> 28 == 15) return false;
    out = PsrTransfer{};
    out.cond = insn >> 28;
    out.spsr = (insn >> 22) & 1;
    if ((insn & 0x0FBF0FFF) == 0x010F0000) {  // MRS rd, CPSR / SPSR
        out.reg = (insn >> 12) & 15;
        return true;
    }
    out.write = true;
    if ((insn & 0x0FB0FFF0) == 0x0120F000) {  // MSR CPSR_<fields>, rm (or SPSR)
        out.reg = insn & 15;
        return true;
    }
    // MSR CPSR_<fields>, #imm (or SPSR); with no fields it is a hint (NOP, WFI ...) or does nothing.
    return (insn & 0x0FB0F000) == 0x0320F000 && (insn & 0x000F0000) != 0;
}

bool psrTransferWrites(const PsrTransfer& t, uint32_t cpsr) {
    if (!conditionPasses(t.cond, cpsr)) return false;
    if (!t.write && t.reg == 15) return false;
    return !t.spsr || (cpsr & kModeBits) != kUserMode;
}

}  // namespace iop
