// Unaligned word and halfword accesses as the ARM926 makes them (BoardConfig::unaligned): a code
// hook on every instruction in RAM and a memory hook on every access.
#include <fmt/format.h>

#include "sim/cpu/memory_map.h"
#include "sim/run/board.h"

namespace iop {

// Every instruction in RAM gets a code hook, so the PC is exact in the memory hook and RAM changed
// for one instruction is put back before the next; every RAM access gets the memory hook.
void Board::checkAlignment() {
    uc_hook h;
    const uint64_t end = uint64_t(map::kAppRamBase) + map::kAppRamSize - 1;
    uc_hook_add(cpu_->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hookInstruction), this, map::kAppRamBase,
                end);
    uc_hook_add(cpu_->engine(), &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&hookAccess), this,
                map::kAppRamBase, end);
}

void Board::hookInstruction(uc_engine*, uint64_t, uint32_t, void* user) {
    auto* board = static_cast<Board*>(user);
    if (board->fixup_) board->applyFixup();
}

void Board::hookAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    if ((size != 2 && size != 4) || (address & uint64_t(size - 1)) == 0) return;
    static_cast<Board*>(user)->unalignedAccess(type == UC_MEM_WRITE, uint32_t(address), unsigned(size),
                                               uint32_t(value));
}

namespace {
uint32_t loadBe(const uint8_t* p, unsigned width) { return width == 4 ? loadBe32(p) : uint32_t(p[0]) << 8 | p[1]; }
void storeBe(uint8_t* p, unsigned width, uint32_t v) {
    if (width == 4) {
        storeBe32(p, v);
    } else {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
}
}  // namespace

void Board::unalignedAccess(bool store, uint32_t address, unsigned width, uint32_t) {
    const uint32_t aligned = address & ~(width - 1);
    std::span<uint8_t> at = span(address, width);
    std::span<uint8_t> chip = span(aligned, width);
    if (at.empty() || chip.empty() || fixup_) return;
    Fixup f;
    f.address = address;
    f.width = width;
    f.store = store;
    std::copy(at.begin(), at.end(), f.old);
    const uint32_t word = loadBe(chip.data(), width);
    // LDR rotates the aligned word right by 8 bits a byte of misalignment; LDRH ignores bit 0.
    const unsigned rotate = 8 * (address - aligned);
    const uint32_t chipValue = width == 4 ? (word >> rotate | word << (32 - rotate)) : word;
    if (config_.unaligned == UnalignedMode::Fault) {
        const uint32_t pc = cpu_->pc();
        const bool thumb = cpu_->thumb();
        std::string insn = "?";
        if (std::span<uint8_t> i = span(pc, thumb ? 2 : 4); !i.empty())
            insn = fmt::format("0x{:0{}x}", loadBe(i.data(), thumb ? 2 : 4), thumb ? 4 : 8);
        const char* unit = width == 4 ? "word" : "halfword";
        if (store) {
            fault(fmt::format("unaligned {}-bit store at 0x{:08x} by instruction {}: an ARM926 would write the "
                              "aligned {} at 0x{:08x} instead of bytes 0x{:08x}-0x{:08x} (--unaligned rotate runs on "
                              "with the chip's semantics)",
                              width * 8, address, insn, unit, aligned, address, address + width - 1),
                  pc, 7);
            f.discard = true;
            fixup_ = f;  // Unicorn still makes the store; the stop puts the bytes back
        } else {
            const std::string how = width == 4 ? fmt::format(" rotated right by {} bits", rotate) : "";
            fault(fmt::format("unaligned {}-bit load at 0x{:08x} by instruction {}: an ARM926 would load 0x{:0{}x} "
                              "(the aligned {} at 0x{:08x}{}) where Unicorn loads 0x{:0{}x} (--unaligned rotate runs "
                              "on with the chip's value)",
                              width * 8, address, insn, chipValue, width * 2, unit, aligned, how,
                              loadBe(at.data(), width), width * 2),
                  pc, 7);
        }
        return;
    }
    if (!store) storeBe(at.data(), width, chipValue);  // Unicorn's load then reads the chip's value
    fixup_ = f;
}

void Board::applyFixup() {
    const Fixup f = *fixup_;
    fixup_.reset();
    std::span<uint8_t> at = span(f.address, f.width);
    uint8_t written[4];
    std::copy(at.begin(), at.end(), written);
    std::copy(f.old, f.old + f.width, at.begin());
    if (f.store && !f.discard) {
        std::span<uint8_t> chip = span(f.address & ~(f.width - 1), f.width);
        std::copy(written, written + f.width, chip.begin());
    }
}
}  // namespace iop
