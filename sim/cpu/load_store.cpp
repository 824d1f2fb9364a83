/*
 * Turns an ARM or Thumb load or store into a list of accesses and, once they have been made, into
 * register changes. decodeLoadStore clears the result and hands the instruction to the decoder of
 * its state, which works from the register values before the instruction and touches no memory.
 * The accesses are to be made in list order, each loaded value going into its transfer, before
 * applyLoadStore is called. Until then the registers stay as they were, so an access that fails on
 * the way leaves nothing in them to undo.
 */
#include "sim/cpu/load_store.h"

#include <bit>

#include <fmt/format.h>

namespace iop {

namespace {

// Both ends are included: bits(0xE5912004, 19, 16) is 1. hi - lo must stay below 31, since a shift
// by 32 is undefined.
constexpr uint32_t bits(uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }
constexpr bool bit(uint32_t v, unsigned n) { return (v >> n) & 1; }

// A register as an operand: PC reads as the instruction's address plus 8 (ARM) or 4 (Thumb).
uint32_t operand(const std::array<uint32_t, 16>& r, unsigned n, uint32_t pc, bool thumb) {
    // r[15] is not read here, so pc must be the instruction's own address: a Thumb instruction at
    // 0x1000 sees 0x1004.
    return n == 15 ? pc + (thumb ? 4 : 8) : r[n];
}

void add(LoadStore& out, uint32_t address, unsigned width, bool store, unsigned reg, uint32_t value = 0,
         bool signExtend = false) {
    // No bounds check is needed: the longest list is a block transfer of all 16 registers, which
    // just fills the array. A load's value starts as 0 whatever was passed, so callers can pass
    // the register's value for either direction.
    Transfer& t = out.transfers[out.count++];
    t = Transfer{address, uint8_t(width), store, signExtend, uint8_t(reg), store ? value : 0};
}

// The immediate shift of a register offset (LSL, LSR, ASR, ROR, RRX by shift 0 of ROR).
uint32_t shifted(uint32_t value, unsigned type, unsigned amount, uint32_t cpsr) {
    switch (type) {
    case 0: return value << amount;
    // For LSR and ASR an amount of 0 encodes a shift by 32, which C++ leaves undefined for a
    // 32-bit value. The results are therefore spelled out: 0 for LSR, 32 copies of the sign bit
    // for ASR.
    case 1: return amount == 0 ? 0 : value >> amount;
    case 2: return amount == 0 ? (value >> 31 ? 0xFFFFFFFFu : 0) : uint32_t(int32_t(value) >> amount);
    // RRX moves the carry flag in at the top: 3 with carry set gives 0x80000001.
    default: return amount == 0 ? (bit(cpsr, 29) ? 0x80000000u : 0) | value >> 1 : std::rotr(value, int(amount));
    }
}

DecodeResult refuse(std::string& why, std::string text) {
    why = std::move(text);
    return DecodeResult::Refused;
}

// The registers of a block transfer, lowest first at the lowest address.
void blockTransfer(LoadStore& out, uint32_t start, uint32_t list, bool load, const std::array<uint32_t, 16>& r,
                   uint32_t pc, bool thumb) {
    out.form = LoadStoreForm::Block;
    uint32_t address = start;
    // List 0x8003 from 0x100 puts r0 at 0x100, r1 at 0x104 and PC at 0x108. Stored values are
    // those before write-back, even for the base register.
    for (unsigned i = 0; i < 16; ++i) {
        if (!bit(list, i)) continue;
        add(out, address, 4, !load, i, load ? 0 : operand(r, i, pc, thumb));
        address += 4;
    }
}

DecodeResult decodeArm(uint32_t insn, uint32_t pc, const std::array<uint32_t, 16>& r, uint32_t cpsr, LoadStore& out,
                       std::string& why) {
    auto refuseArm = [&](const char* what) {
        return refuse(why, fmt::format("ARM instruction 0x{:08x}{}", insn, what));
    };
    // This must come before the condition test, because conditionPasses lets 15 through.
    if (bits(insn, 31, 28) == 15) return refuseArm(" is in the unconditional space (no load or store)");
    // A failed condition ends decoding before the kind of instruction is looked at; out then holds
    // no transfers and only its next address matters.
    if (!conditionPasses(insn >> 28, cpsr)) return DecodeResult::ConditionFailed;
    const bool p = bit(insn, 24), u = bit(insn, 23), w = bit(insn, 21), l = bit(insn, 20);
    const unsigned rn = bits(insn, 19, 16), rd = bits(insn, 15, 12), rm = bits(insn, 3, 0);
    const uint32_t base = operand(r, rn, pc, false);
    // Pre- or post-indexed, with write-back of the indexed address when asked (always post-indexed).
    auto indexed = [&](uint32_t offset) {
        // With base 0x1000 and 4 subtracted, pre-indexing accesses 0xFFC and post-indexing 0x1000;
        // any write-back is 0xFFC in both. The sum wraps at 32 bits, and write-back is only
        // recorded here.
        const uint32_t moved = u ? base + offset : base - offset;
        if (!p || w) {
            out.writeback = true;
            out.base = uint8_t(rn);
            out.baseValue = moved;
        }
        return p ? moved : base;
    };
    const unsigned op = bits(insn, 27, 25);

    // A register-offset form with bit 4 set is no load or store and falls through to the last
    // refusal.
    if (op == 2 || (op == 3 && !bit(insn, 4))) {  // LDR, STR, LDRB, STRB (and their T forms)
        if ((!p || w) && rn == 15) return refuseArm(": write-back to PC is unpredictable");
        const uint32_t offset = op == 2 ? bits(insn, 11, 0)
                                        : shifted(operand(r, rm, pc, false), bits(insn, 6, 5), bits(insn, 11, 7), cpsr);
        const uint32_t address = indexed(offset);
        const bool byte = bit(insn, 22);
        const uint32_t value = operand(r, rd, pc, false);
        add(out, address, byte ? 1 : 4, !l, rd, byte ? value & 0xFF : value);
        return DecodeResult::Transfers;
    }
    if (op == 0 && bits(insn, 27, 23) == 2 && bits(insn, 21, 20) == 0 && bits(insn, 11, 4) == 9) {  // SWP, SWPB
        if (rn == 15 || rd == 15 || rm == 15) return refuseArm(": SWP with PC is unpredictable");
        const unsigned width = bit(insn, 22) ? 1 : 4;
        out.form = LoadStoreForm::Swap;
        // Both transfers use the same address. The value to store is captured now, so a swap with
        // rd equal to rm still stores the old register.
        add(out, r[rn], width, false, rd);
        add(out, r[rn], width, true, rm, width == 1 ? r[rm] & 0xFF : r[rm]);
        return DecodeResult::Transfers;
    }
    // Bits 6-5 at zero belong to multiplies and swaps, so they are kept out of this group.
    if (op == 0 && bit(insn, 7) && bit(insn, 4) && bits(insn, 6, 5) != 0) {  // halfwords, signed, doublewords
        if (!p && w) return refuseArm(": post-indexed with W set is unpredictable");
        if ((!p || w) && rn == 15) return refuseArm(": write-back to PC is unpredictable");
        // The immediate is split into two nibbles: 1 and 4 make 0x14.
        const uint32_t offset =
            bit(insn, 22) ? bits(insn, 11, 8) << 4 | bits(insn, 3, 0) : operand(r, rm, pc, false);
        const uint32_t address = indexed(offset);
        // The index is bits 6-5 plus 4 for a load. Doublewords have the load bit clear in both
        // directions, and bit 5 tells the store from the load.
        switch (bits(insn, 6, 5) | (l ? 4 : 0)) {
        case 1: add(out, address, 2, true, rd, operand(r, rd, pc, false) & 0xFFFF); break;  // STRH
        case 2:                                                                              // LDRD
        case 3:                                                                              // STRD
            if (rd % 2 != 0 || rd == 14) return refuseArm(": LDRD/STRD needs an even register below r14");
            out.form = LoadStoreForm::Doubleword;
            add(out, address, 4, bit(insn, 5), rd, r[rd]);
            add(out, address + 4, 4, bit(insn, 5), rd + 1, operand(r, rd + 1, pc, false));
            break;
        case 5: add(out, address, 2, false, rd); break;         // LDRH
        case 6: add(out, address, 1, false, rd, 0, true); break;  // LDRSB
        case 7: add(out, address, 2, false, rd, 0, true); break;  // LDRSH
        }
        return DecodeResult::Transfers;
    }
    if (op == 4) {  // LDM, STM
        const uint32_t list = bits(insn, 15, 0);
        if (list == 0) return refuseArm(": a block transfer of no registers is unpredictable");
        if (bit(insn, 22))
            return refuseArm(": a block transfer with the S bit (user registers, exception return)");
        if (rn == 15) return refuseArm(": a block transfer based on PC is unpredictable");
        // Three registers at base 0x1000 start at 0x1000 (increment after), 0x1004 (increment
        // before), 0xFF8 (decrement after) or 0xFF4 (decrement before). Write-back is 0x100C or
        // 0xFF4, whichever of before or after is chosen.
        const uint32_t n = uint32_t(std::popcount(list));
        const uint32_t start = u ? base + (p ? 4 : 0) : base - 4 * n + (p ? 0 : 4);
        if (w) {
            out.writeback = true;
            out.base = uint8_t(rn);
            out.baseValue = u ? base + 4 * n : base - 4 * n;
        }
        blockTransfer(out, start, list, l, r, pc, false);
        return DecodeResult::Transfers;
    }
    if (op == 6) return refuseArm(" is a coprocessor transfer (the board has no coprocessor)");
    return refuseArm(" is no load or store");
}

DecodeResult decodeThumb(uint32_t insn, uint32_t pc, const std::array<uint32_t, 16>& r, LoadStore& out,
                         std::string& why) {
    const unsigned rd = bits(insn, 2, 0), rn = bits(insn, 5, 3), rm = bits(insn, 8, 6);
    const bool l = bit(insn, 11);
    const uint32_t imm5 = bits(insn, 10, 6);
    // The PC base is rounded down to a word: at 0x1002 it reads 0x1006 and the offset counts from
    // 0x1004.
    if (bits(insn, 15, 11) == 9) {  // LDR rd, [pc, #imm8 * 4]
        add(out, ((pc + 4) & ~3u) + bits(insn, 7, 0) * 4, 4, false, bits(insn, 10, 8));
        return DecodeResult::Transfers;
    }
    if (bits(insn, 15, 12) == 5) {  // register offset
        struct Form {
            unsigned width;
            bool store, signExtend;
        };
        static constexpr Form kForms[8] = {{4, true, false},  {2, true, false},  {1, true, false},  {1, false, true},
                                           {4, false, false}, {2, false, false}, {1, false, false}, {2, false, true}};
        const Form& f = kForms[bits(insn, 11, 9)];
        // Width 4 is a case of its own because the shift would be by 32.
        const uint32_t mask = f.width == 4 ? 0xFFFFFFFFu : (1u << (8 * f.width)) - 1;
        add(out, r[rn] + r[rm], f.width, f.store, rd, r[rd] & mask, f.signExtend);
        return DecodeResult::Transfers;
    }
    if (bits(insn, 15, 13) == 3) {  // LDR, STR, LDRB, STRB rd, [rn, #imm5]
        const bool byte = bit(insn, 12);
        add(out, r[rn] + (byte ? imm5 : imm5 * 4), byte ? 1 : 4, !l, rd, byte ? r[rd] & 0xFF : r[rd]);
        return DecodeResult::Transfers;
    }
    if (bits(insn, 15, 12) == 8) {  // LDRH, STRH rd, [rn, #imm5 * 2]
        add(out, r[rn] + imm5 * 2, 2, !l, rd, r[rd] & 0xFFFF);
        return DecodeResult::Transfers;
    }
    if (bits(insn, 15, 12) == 9) {  // LDR, STR rd, [sp, #imm8 * 4]
        const unsigned reg = bits(insn, 10, 8);
        add(out, r[13] + bits(insn, 7, 0) * 4, 4, !l, reg, r[reg]);
        return DecodeResult::Transfers;
    }
    // The mask leaves bits 11 and 8 free: load or store, and whether LR (push) or PC (pop) joins
    // the list.
    if ((insn & 0xF600) == 0xB400) {  // PUSH {list, lr}, POP {list, pc}
        const uint32_t list = bits(insn, 7, 0) | (bit(insn, 8) ? (l ? 1u << 15 : 1u << 14) : 0);
        if (list == 0) return refuse(why, fmt::format("Thumb instruction 0x{:04x}: an empty register list", insn));
        const uint32_t n = uint32_t(std::popcount(list));
        // PUSH {r0, lr} with SP at 0x8000 stores r0 at 0x7FF8 and LR at 0x7FFC, and leaves SP at
        // 0x7FF8.
        const uint32_t start = l ? r[13] : r[13] - 4 * n;
        out.writeback = true;
        out.base = 13;
        out.baseValue = l ? r[13] + 4 * n : r[13] - 4 * n;
        blockTransfer(out, start, list, l, r, pc, true);
        return DecodeResult::Transfers;
    }
    if (bits(insn, 15, 12) == 12) {  // LDMIA, STMIA rn!, {list}
        const unsigned base = bits(insn, 10, 8);
        const uint32_t list = bits(insn, 7, 0);
        if (list == 0) return refuse(why, fmt::format("Thumb instruction 0x{:04x}: an empty register list", insn));
        // A load into the base itself keeps the value loaded.
        out.writeback = true;
        out.base = uint8_t(base);
        out.baseValue = r[base] + 4 * uint32_t(std::popcount(list));
        blockTransfer(out, r[base], list, l, r, pc, true);
        return DecodeResult::Transfers;
    }
    return refuse(why, fmt::format("Thumb instruction 0x{:04x} is no load or store", insn));
}

}  // namespace

DecodeResult decodeLoadStore(uint32_t insn, bool thumb, uint32_t pc, const std::array<uint32_t, 16>& r, uint32_t cpsr,
                             LoadStore& out, std::string& why) {
    // The reset matters because add appends at count; an out used before would keep its old
    // transfers and write-back.
    out = LoadStore{};
    out.next = pc + (thumb ? 2 : 4);
    return thumb ? decodeThumb(insn & 0xFFFF, pc, r, out, why) : decodeArm(insn, pc, r, cpsr, out, why);
}

NextPc applyLoadStore(const LoadStore& ls, bool thumb, std::array<uint32_t, 16>& r) {
    NextPc next{ls.next, thumb};
    // Write-back goes first so that a value loaded into the base register replaces it.
    if (ls.writeback) r[ls.base] = ls.baseValue;
    for (unsigned i = 0; i < ls.count; ++i) {
        const Transfer& t = ls.transfers[i];
        if (t.store) continue;
        uint32_t v = t.value;
        // A loaded byte 0x80 becomes 0xFFFFFF80.
        if (t.signExtend) v = t.width == 1 ? uint32_t(int32_t(int8_t(v))) : uint32_t(int32_t(int16_t(v)));
        if (t.reg != 15) {
            r[t.reg] = v;
            continue;
        }
        // Bit 0 selects the state: 0x2001 continues in Thumb at 0x2000, 0x2002 in ARM at 0x2000.
        // PC itself is written once, after the loop.
        next.thumb = v & 1;
        next.pc = next.thumb ? v & ~1u : v & ~3u;
    }
    r[15] = next.pc;
    return next;
}

}  // namespace iop
