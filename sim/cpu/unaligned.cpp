/*
 * Compares a decoded load or store, whose addresses are those Unicorn uses, with what the ARM926
 * does at the same addresses. One function classifies the instruction, one rewrites its accesses
 * the chip's way, and two word the fault message. The unaligned message takes its chip-side
 * addresses and rotations from the same rewrite, so text and emulated result agree. No state is
 * kept between calls, and guest memory is only read, through the callback.
 */
#include "sim/cpu/unaligned.h"

#include <fmt/format.h>

namespace iop {

namespace {
bool misaligned(const Transfer& t) { return t.address % t.width != 0; }

const char* unit(unsigned width) { return width == 4 ? "word" : width == 2 ? "halfword" : "byte"; }
}  // namespace

// A doubleword is judged by its first address alone, modulo 8: 0x1004 is Unpredictable although it
// is a multiple of 4.
Alignment alignmentOf(const LoadStore& ls) {
    if (ls.count == 0) return Alignment::Aligned;
    if (ls.form == LoadStoreForm::Doubleword) return ls.transfers[0].address % 8 != 0 ? Alignment::Unpredictable
                                                                                         : Alignment::Aligned;
    // A block transfer that loads PC from a misaligned address still counts as Unaligned, because
    // only the Single form is turned away for r15.
    bool any = false;
    for (unsigned i = 0; i < ls.count; ++i) {
        const Transfer& t = ls.transfers[i];
        if (!misaligned(t)) continue;
        // A load into PC from an address that is not a multiple of 4 has no defined result.
        if (!t.store && t.reg == 15 && ls.form == LoadStoreForm::Single) return Alignment::Unpredictable;
        any = true;
    }
    return any ? Alignment::Unaligned : Alignment::Aligned;
}

// Only the transfer addresses change. Write-back, base value and next PC are copied as decoded, so
// a misaligned base register stays misaligned afterwards. Unpredictable cases get no special
// treatment here; alignmentOf() tells them apart.
ChipAccess chipAccess(const LoadStore& unicorn) {
    ChipAccess chip;
    chip.ls = unicorn;
    for (unsigned i = 0; i < unicorn.count; ++i) {
        Transfer& t = chip.ls.transfers[i];
        const uint32_t offset = t.address % t.width;
        t.address -= offset;
        // LDR and SWP rotate the aligned word; LDM and POP do not, LDRH ignores the bit.
        const bool rotates = !t.store && t.width == 4 && unicorn.form != LoadStoreForm::Block;
        // A word load at 0x1003 has offset 3, so it reads 0x1000 and rotates by 24, the largest
        // amount possible. With 0x11223344 in memory, offset 1 rotates by 8 and gives 0x44112233.
        chip.rotate[i] = uint8_t(rotates ? 8 * offset : 0);
    }
    return chip;
}

std::string describeUnaligned(const LoadStore& unicorn, const std::string& insnText, const ReadMemory& memory) {
    // Finds the first misaligned transfer. The bound stops the search at the last transfer when
    // none is misaligned, and at index 0 when count is 0, so the index stays inside the array.
    unsigned first = 0;
    while (first + 1 < unicorn.count && !misaligned(unicorn.transfers[first])) ++first;
    const Transfer& t = unicorn.transfers[first];
    const ChipAccess chip = chipAccess(unicorn);
    const Transfer& c = chip.ls.transfers[first];
    const unsigned bits = t.width * 8;
    const uint32_t last = t.address + t.width - 1;
    // Reads memory as it is when the message is built and pads to the access width, so a halfword
    // 5 prints as 0x0005. An address outside RAM yields a phrase instead of a number, which keeps
    // the sentence readable.
    auto value = [&](uint32_t address, unsigned width, unsigned rotate = 0) -> std::string {
        uint32_t v = 0;
        if (!memory(address, width, v)) return fmt::format("bytes at 0x{:08x}, outside RAM", address);
        return fmt::format("0x{:0{}x}", rotateLoaded(v, rotate), width * 2);
    };
    switch (unicorn.form) {
    case LoadStoreForm::Doubleword:
        return fmt::format("{} at 0x{:08x} by instruction {}, not on a doubleword boundary: ARMv5TE leaves its "
                           "result UNPREDICTABLE, so the board has no chip's result to give",
                           t.store ? "STRD" : "LDRD", t.address, insnText);
    case LoadStoreForm::Block: {
        // Both ranges are computed from one transfer and the count, which relies on consecutive
        // ascending words. Three words at 0x1002 give 0x1000-0x100b for the chip and 0x1002-0x100d
        // for Unicorn.
        const uint32_t words = unicorn.count;
        const char* what = t.store ? "store" : "load";
        return fmt::format("unaligned {}-multiple of {} words at 0x{:08x} by instruction {}: an ARM926 would {} the "
                           "aligned words at 0x{:08x}-0x{:08x} (address bits 1:0 ignored, nothing rotated) where "
                           "Unicorn {}s bytes 0x{:08x}-0x{:08x} (--unaligned rotate runs on with the chip's semantics)",
                           what, words, t.address, insnText, t.store ? "write" : "load", c.address,
                           c.address + 4 * words - 1, what, t.address, t.address + 4 * words - 1);
    }
    // The load precedes the store, so the transfer found is the load and its rotation is the one
    // to quote.
    case LoadStoreForm::Swap:
        return fmt::format("unaligned 32-bit swap at 0x{:08x} by instruction {}: an ARM926 would load {} (the aligned "
                           "word at 0x{:08x} rotated right by {} bits) and store to that word, which Unicorn cannot "
                           "do (it raises a data abort) (--unaligned rotate runs on with the chip's semantics)",
                           t.address, insnText, value(c.address, 4, chip.rotate[first]), c.address,
                           chip.rotate[first]);
    case LoadStoreForm::Single: break;
    }
    // Must come before the general load text, which would promise a chip value. Storing r15 is not
    // this case and gets the store message.
    if (!t.store && t.reg == 15)
        return fmt::format("unaligned 32-bit load into PC at 0x{:08x} by instruction {}: ARMv5TE leaves its result "
                           "UNPREDICTABLE, so the board has no chip's result to give",
                           t.address, insnText);
    if (t.store)
        return fmt::format("unaligned {}-bit store at 0x{:08x} by instruction {}: an ARM926 would write the aligned {} "
                           "at 0x{:08x} instead of bytes 0x{:08x}-0x{:08x} (--unaligned rotate runs on with the "
                           "chip's semantics)",
                           bits, t.address, insnText, unit(t.width), c.address, t.address, last);
    // A halfword load has rotation 0, so the phrase is left out for it.
    const std::string how = chip.rotate[first] ? fmt::format(" rotated right by {} bits", chip.rotate[first]) : "";
    // The second value is read at the unaligned address itself, so the memory callback has to
    // accept one.
    return fmt::format("unaligned {}-bit load at 0x{:08x} by instruction {}: an ARM926 would load {} (the aligned {} "
                       "at 0x{:08x}{}) where Unicorn loads {} (--unaligned rotate runs on with the chip's value)",
                       bits, t.address, insnText, value(c.address, t.width, chip.rotate[first]), unit(t.width),
                       c.address, how, value(t.address, t.width));
}

std::string describeAlignmentFault(const LoadStore& unicorn, const std::string& insnText) {
    unsigned first = 0;
    while (first + 1 < unicorn.count && !misaligned(unicorn.transfers[first])) ++first;
    // The words of a doubleword at 0x1004 are each aligned, so the search would run past the
    // first; index 0 keeps the address the instruction starts at.
    const Transfer& t = unicorn.transfers[unicorn.form == LoadStoreForm::Doubleword ? 0 : first];
    const char* dir = t.store ? "store" : "load";
    std::string what;
    switch (unicorn.form) {
    case LoadStoreForm::Doubleword: what = t.store ? "STRD" : "LDRD"; break;
    case LoadStoreForm::Block: what = fmt::format("{}-multiple of {} word{}", dir, unicorn.count, unicorn.count == 1 ? "" : "s"); break;
    case LoadStoreForm::Swap: what = fmt::format("{}-bit swap", t.width * 8); break;
    case LoadStoreForm::Single: what = fmt::format("{}-bit {}", t.width * 8, dir); break;
    }
    return fmt::format("alignment fault: unaligned {} at 0x{:08x} by instruction {}, with c1's A bit set: the ARM926 "
                       "takes a data abort there (the board installs no vectors)",
                       what, t.address, insnText);
}

}  // namespace iop
