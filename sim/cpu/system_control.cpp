#include "sim/cpu/system_control.h"

#include "sim/cpu/load_store.h"

namespace iop {

namespace {
constexpr uint32_t kModeBits = 0x1F;
constexpr uint32_t kUserMode = 0x10;
}  // namespace

bool decodeCp15Transfer(uint32_t insn, Cp15Transfer& out) {
    // cond 1110 opc1 L CRn Rd 1111 opc2 1 CRm; cond 15 is MRC2/MCR2, another instruction.
    if (insn >> 28 == 15 || (insn & 0x0F000F10) != 0x0E000F10) return false;
    out = Cp15Transfer{};
    out.cond = insn >> 28;
    out.read = (insn >> 20) & 1;
    out.op1 = (insn >> 21) & 7;
    out.crn = (insn >> 16) & 15;
    out.reg = (insn >> 12) & 15;
    out.op2 = (insn >> 5) & 7;
    out.crm = insn & 15;
    return true;
}

bool cp15TransferRuns(const Cp15Transfer& t, uint32_t cpsr) {
    return conditionPasses(t.cond, cpsr) && (cpsr & kModeBits) != kUserMode;
}

bool cp15ReadDiffers(const Cp15Transfer& t) {
    // An MRC into PC sets the flags from the value: left as Unicorn runs it.
    if (!t.read || t.reg == 15 || t.op1 != 0 || t.crm != 0) return false;
    if (t.crn == 1) return t.op2 == 0;
    return t.crn == 0 && (t.op2 == 1 || t.op2 == 3);
}

uint32_t chipCp15Read(const Cp15Transfer& t, uint32_t unicornValue) {
    if (t.crn == 1) return chipControl(unicornValue);
    if (t.crn == 0 && t.op2 == 1) return kArm926CacheType;
    if (t.crn == 0 && t.op2 == 3) return kArm926MainId;
    return unicornValue;
}

}  // namespace iop
