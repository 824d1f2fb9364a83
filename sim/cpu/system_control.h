// The ARM926EJ-S's system control coprocessor (CP15) as firmware reads and writes it, where Unicorn's
// ARM926 differs: its control register c1 reads 0x000900F8 at reset (the ARM926EJ-S: 0x000500F8
// with B set, ARM DDI 0198 section 2.3), its cache type reads 0x01DD20D2 (not in the ARM926's
// format) and c0 with opcode_2 3 reads 0 (the ARM926 answers every reserved opcode_2 with the main
// ID). Pure functions over the instruction and the values; the CPU applies them (cp15_watch.h).
#pragma once
#include <cstdint>

namespace iop {

// An MRC or MCR of coprocessor 15 (ARM state; Thumb has no coprocessor instructions on ARMv5T).
struct Cp15Transfer {
    bool read = false;  // MRC; otherwise MCR
    unsigned reg = 0;   // Rd
    unsigned crn = 0, crm = 0, op1 = 0, op2 = 0;
    uint32_t cond = 14;
};
bool decodeCp15Transfer(uint32_t insn, Cp15Transfer& out);

// Whether Unicorn runs it: the condition passes and the mode is privileged (CP15 is undefined in
// user mode, which Unicorn takes as such).
bool cp15TransferRuns(const Cp15Transfer& t, uint32_t cpsr);

// The control register's bits (c1, opcode_2 0).
inline constexpr uint32_t kControlAlignment = 1u << 1;  // A: alignment faults
inline constexpr uint32_t kControlBigEndian = 1u << 7;  // B: big-endian (BE-32) data
// Bits 18, 16 and 6:3 read as one; M A C B S R I V RR L4 are written; the rest read as zero.
inline constexpr uint32_t kControlOnes = 0x00050078;
inline constexpr uint32_t kControlWritable = 0x0000F387;
constexpr uint32_t chipControl(uint32_t written) { return kControlOnes | (written & kControlWritable); }

// The ARM926EJ-S's main ID (r0p5, as Unicorn's) and its cache type in the ARM926 format: write-back,
// register 7 cleaning, format C lockdown (Ctype 0b1110), separate caches (S), each 4 KB, 4-way,
// 8 words a line (the sizes Unicorn's value names).
inline constexpr uint32_t kArm926MainId = 0x41069265;
inline constexpr uint32_t kArm926CacheType = 0x1D0D20D2;

// Whether the ARM926 reads t otherwise than Unicorn does (c0 and c1 reads).
bool cp15ReadDiffers(const Cp15Transfer& t);
// What the ARM926 reads where Unicorn read unicornValue.
uint32_t chipCp15Read(const Cp15Transfer& t, uint32_t unicornValue);

}  // namespace iop
