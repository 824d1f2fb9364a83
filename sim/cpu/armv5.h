// Where Unicorn's ARM926 is not an ARMv5TE core and the CPU makes up for it: the bits of the
// status registers (what MRS reads, masked to ARMv5's bits), and a Thumb BL/BLX prefix that
// runs on its own, the Thumb encodings ARMv5T leaves undefined. Pure functions over the instruction
// and the registers; the CPU applies them.
#pragma once
#include <cstdint>

namespace iop {

// CPSR bit 9 (E): Unicorn needs it set for big-endian data accesses.
inline constexpr uint32_t kCpsrBigEndianData = 1u << 9;
// CPSR bit 8 (A): Unicorn's reset sets it; like E, the ARMv5 core has no such bit.
inline constexpr uint32_t kCpsrAbortMask = 1u << 8;
// The bits of an ARMv5TE program status register: N Z C V Q, I F T and the mode. Bits 26-8 are
// reserved and read as zero; Unicorn keeps E and A there, and its MSR writes the bits given
// into an SPSR (0xF8FF03D3 reads back as 0xF81001D3).
inline constexpr uint32_t kArmv5PsrBits = 0xF80000FF;
constexpr uint32_t chipPsr(uint32_t unicornPsr) { return unicornPsr & kArmv5PsrBits; }
constexpr uint32_t chipCpsr(uint32_t unicornCpsr) { return chipPsr(unicornCpsr); }

// The modes of an ARMv5 core: usr, fiq, irq, svc, abt, und, sys. Unicorn aborts the process when
// a CPSR of any other mode is written to it.
constexpr bool isArmv5Mode(uint32_t cpsr) {
    switch (cpsr & 0x1f) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x17: case 0x1b: case 0x1f: return true;
    default: return false;
    }
}

// An ARM-state MRS or MSR, in exactly the encodings Unicorn runs as one (anything else it takes
// as another instruction or as undefined, and shows no status bits).
struct PsrTransfer {
    bool write = false;  // MSR; otherwise MRS
    bool spsr = false;   // the current mode's SPSR; otherwise the CPSR
    unsigned reg = 0;    // MRS: the destination; MSR register form: the source
    uint32_t cond = 14;
};
bool decodePsrTransfer(uint32_t insn, PsrTransfer& out);

// Whether Unicorn runs it and writes its destination: the condition passes, and the mode has an
// SPSR to read or write (Unicorn takes one in user mode as undefined). MRS into PC (UNPREDICTABLE)
// is left as Unicorn runs it.
bool psrTransferWrites(const PsrTransfer& t, uint32_t cpsr);

// Thumb BL and BLX (immediate) are two halfwords on ARMv5T: a prefix (0xF000-form, H = 10) that
// sets LR, and a suffix (H = 11, BL; H = 01, BLX) that branches from it. Each is an instruction of
// its own; Unicorn runs a prefix and the suffix right after it as one, and takes a prefix followed
// by anything else as undefined, so the CPU runs such a prefix itself.
constexpr bool isThumbBlPrefix(uint32_t half) { return (half & 0xF800) == 0xF000; }
// LR after a prefix at pc: pc + 4 + the sign-extended offset shifted up by 12.
constexpr uint32_t thumbBlPrefixLr(uint32_t half, uint32_t pc) {
    const uint32_t offset = half & 0x7FF;
    return pc + 4 + ((offset ^ 0x400) - 0x400) * 4096;
}
// Whether Unicorn runs the halfwords at address as one BL or BLX: a prefix, in the same page as a
// suffix it takes with it (a BLX suffix with its offset bit 0 set is undefined, so not that).
constexpr bool thumbPairRunsAsOne(uint32_t first, uint32_t second, uint32_t address, uint32_t pageSize) {
    if (!isThumbBlPrefix(first) || address % pageSize >= pageSize - 3) return false;
    if ((second & 0xF800) == 0xF800) return true;
    return (second & 0xF800) == 0xE800 && (second & 1) == 0;
}

// Thumb halfwords ARMv5T leaves UNDEFINED that Unicorn's ARM926 runs: CBZ and CBNZ (0xB1xx, 0xB3xx,
// 0xB9xx, 0xBBxx) and the hints and IT of 0xBFxx come with ARMv6T2, and a BLX suffix with bit 0
// set is undefined (Unicorn branches into ARM state). Found by probing Unicorn 2.1 with every
// halfword; in ARM state it takes as undefined what ARMv5TE does.
constexpr bool isUndefinedThumbOnArmv5(uint32_t half) {
    switch (half >> 8) {
    case 0xB1: case 0xB3: case 0xB9: case 0xBB: case 0xBF: return true;
    default: return (half & 0xF801) == 0xE801;
    }
}

}  // namespace iop
