// Unaligned accesses as the ARM926 makes them (BoardConfig::unaligned): a code hook on every
// instruction in RAM, where the CPU looks at its loads and stores before it runs.
#include "sim/cpu/memory_map.h"
#include "sim/run/board.h"

namespace iop {

void Board::checkAlignment() {
    cpu_->hookEveryInstruction(map::kAppRamBase, uint64_t(map::kAppRamBase) + map::kAppRamSize - 1, &hookInstruction,
                               this);
}

void Board::hookInstruction(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto* board = static_cast<Board*>(user);
    board->unalignedAccess(uint32_t(address), size, board->config_.unaligned == UnalignedMode::Rotate);
}

// An access the ARM926 makes otherwise than Unicorn: the CPU makes it as the chip does (perform),
// or it is a fault before it runs. What the architecture defines no result for is a fault.
bool Board::unalignedAccess(uint32_t pc, unsigned size, bool perform) {
    std::string why;
    Cpu::AccessOutcome outcome;
    if (!cpu_->unalignedAccess(pc, size, perform, outcome, why)) return false;
    if (outcome == Cpu::AccessOutcome::Done) {
        // PC moved on: the rest of the block runs as a block of its own and is counted there.
        count_.takeBackFrom(pc + size);
        return true;
    }
    afterRefusedAccess(outcome, pc, why, 7);
    return true;
}

}  // namespace iop
