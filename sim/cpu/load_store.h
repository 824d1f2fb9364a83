// The loads and stores of the ARM926 (ARMv5TE, ARM and Thumb state) as data: the accesses an
// instruction makes and the registers it changes. The CPU performs the instruction whose access
// the TLB refused this way, at its exact PC, without Unicorn translating anything again.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace iop {

// Whether an ARM condition field (bits 31-28 of an instruction) passes with these flags.
constexpr bool conditionPasses(uint32_t cond, uint32_t cpsr) {
    const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
    switch (cond & 15) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    default: return true;  // 14 always; 15 is no condition on ARMv5 (unconditional space)
    }
}

// One bus access of an instruction, in the order the instruction makes them.
struct Transfer {
    uint32_t address = 0;
    uint8_t width = 4;        // bytes: 1, 2 or 4
    bool store = false;
    bool signExtend = false;  // LDRSB, LDRSH
    uint8_t reg = 0;          // the register loaded, or stored
    uint32_t value = 0;       // stores: the value stored; loads: set to the value loaded (width bits)
};

// What kind of load or store it is: the ARM926 treats an unaligned address differently in each.
enum class LoadStoreForm : uint8_t {
    Single,      // LDR, STR and their byte, halfword and signed forms
    Block,       // LDM, STM, PUSH, POP
    Swap,        // SWP, SWPB: the load, then the store
    Doubleword,  // LDRD, STRD
};

struct LoadStore {
    LoadStoreForm form = LoadStoreForm::Single;
    std::array<Transfer, 16> transfers{};
    unsigned count = 0;
    bool writeback = false;  // the base register takes baseValue (before any value loaded into it)
    uint8_t base = 0;
    uint32_t baseValue = 0;
    uint32_t next = 0;       // the PC after the instruction, unless it loads PC
};

enum class DecodeResult {
    Transfers,        // out holds the accesses
    ConditionFailed,  // the instruction does nothing: PC goes on to out.next
    Refused,          // no load or store the board performs; why says what it is
};

// Decodes insn (ARM: 32 bits; Thumb: the halfword in the low 16 bits) at pc, with r0-r15 and the CPSR
// as they are before it. PC reads as the architecture defines (pc + 8, Thumb pc + 4).
DecodeResult decodeLoadStore(uint32_t insn, bool thumb, uint32_t pc, const std::array<uint32_t, 16>& r, uint32_t cpsr,
                             LoadStore& out, std::string& why);

// Where the instruction leaves PC and the state (ARMv5T: a load into PC interworks on bit 0).
struct NextPc {
    uint32_t pc = 0;
    bool thumb = false;
};

// Writes what the instruction did into r (the write-back, then each value loaded, extended to 32
// bits) and returns where it goes on.
NextPc applyLoadStore(const LoadStore& ls, bool thumb, std::array<uint32_t, 16>& r);

}  // namespace iop
