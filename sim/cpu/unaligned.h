// The ARM926's answer to an address that is not a multiple of an access's size, which Unicorn does
// not give: LDR and SWP load the aligned word rotated right by 8 bits a byte of misalignment, STR and
// SWP store to the aligned word, LDM, STM, PUSH and POP ignore address bits 1:0 and do not rotate,
// LDRH and STRH ignore bit 0, bytes are never unaligned. LDRD and STRD off a doubleword boundary
// and an unaligned LDR into PC are UNPREDICTABLE on ARMv5TE: no result to give. Pure functions over
// the decoder's result (load_store.h), which holds the addresses as Unicorn uses them.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/cpu/load_store.h"

namespace iop {

enum class Alignment {
    Aligned,        // every access as the chip makes it: Unicorn runs it as it is
    Unaligned,      // the chip gives a defined result that differs from Unicorn's
    Unpredictable,  // the architecture defines no result
};
Alignment alignmentOf(const LoadStore& ls);

// The instruction as the chip performs it: the same accesses at aligned addresses, and for each
// load the bits its word is rotated right by once loaded.
struct ChipAccess {
    LoadStore ls;
    std::array<uint8_t, 16> rotate{};
};
ChipAccess chipAccess(const LoadStore& unicorn);
// A loaded value as the chip delivers it (rotated, for a word).
constexpr uint32_t rotateLoaded(uint32_t value, unsigned bits) {
    return bits == 0 ? value : value >> bits | value << (32 - bits);
}

// value(address, width, out): memory as it is, false where it is not RAM.
using ReadMemory = std::function<bool(uint32_t address, unsigned width, uint32_t& out)>;
// One line for a guest fault: the access, the instruction, what the chip does and what Unicorn
// does instead. insnText is the instruction as hex.
std::string describeUnaligned(const LoadStore& unicorn, const std::string& insnText, const ReadMemory& memory);
// One line for the data abort the ARM926 takes instead while c1's A bit is set (any access
// alignmentOf does not call aligned, LDRD and STRD off a doubleword boundary included).
std::string describeAlignmentFault(const LoadStore& unicorn, const std::string& insnText);

}  // namespace iop
