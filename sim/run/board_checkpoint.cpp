// The board as checkpoints and saved boards see it: its whole state taken and put back, the RAM
// through the write-tracked page history, the CPU as Unicorn's context.

#include <fmt/format.h>

#include "sim/cpu/memory_map.h"
#include "sim/run/board.h"
#include "sim/history/ram_history.h"
#include "sim/run/fleet.h"
#include "sim/run/saved_board.h"

namespace iop {

namespace {
// The registers a saved board keeps, besides r0-r15.
constexpr int kStatusRegisters[2] = {UC_ARM_REG_CPSR, UC_ARM_REG_SPSR};
}  // namespace

BoardState Board::state() const {
    BoardState s;
    for (int i = 0; i < 16; ++i) s.registers[i] = cpu_->reg(kRegisterIds[i]);
    for (int i = 0; i < 2; ++i) s.registers[16 + i] = cpu_->reg(kStatusRegisters[i]);
    s.gpio = gpio_.registers();
    s.timer = timer_.state();
    s.crypto = crypto_->state();
    s.kernelCalls = kernel_->counts();
    s.hostErrno = semihost_->lastErrno();
    const InstructionCount::State count = count_.state();
    s.instructions = count.instructions;
    s.passEntries = control_.passEntries_.load();
    s.position = history_.position_;
    s.lastBlock = count.lastBlock;
    s.previousBlock = count.previousBlock;
    s.lastBlockInstructions = count.lastBlockInstructions;
    s.blockEnd = count.blockEnd;
    s.previousBlockEnd = count.previousBlockEnd;
    s.lastBlockPass = control_.lastBlockPass_;
    s.uncounted = count.uncounted;
    s.inExit = control_.inExit_;
    s.saved = history_.saved_;
    s.exitStatus = control_.exitStatus_;
    s.stop = control_.stop_.load();
    s.fault = control_.fault_;
    if (const FunctionCount* c = observers_.count()) {
        s.count = c->result();
        s.countOpen = c->open();
    }
    s.startTraced = startTraced_;
    s.stopTraced = stopTraced_;
    s.consoleFailures = console_.failures();
    s.consoleLine = console_.line();
    return s;
}

void Board::setState(const BoardState& s) {
    gpio_.setRegisters(s.gpio);
    timer_.setState(s.timer);
    crypto_->setState(s.crypto);
    kernel_->setCounts(s.kernelCalls);
    semihost_->setLastErrno(s.hostErrno);
    count_.setState({s.instructions, s.lastBlock, s.previousBlock, s.lastBlockInstructions, s.blockEnd,
                     s.previousBlockEnd, s.uncounted});
    control_.passEntries_.store(s.passEntries);
    history_.position_ = s.position;
    control_.lastBlockPass_ = s.lastBlockPass;
    control_.inExit_ = s.inExit;
    updateBlockLimit();
    history_.saved_ = s.saved;
    control_.exitStatus_ = s.exitStatus;
    control_.stop_.store(s.stop);
    control_.fault_ = s.fault;
    // A board's count goes with its settings, as does the state's (readSavedBoard checks that).
    if (FunctionCount* c = observers_.count(); c && s.count) c->setState(*s.count, s.countOpen);
    startTraced_ = s.startTraced;
    stopTraced_ = s.stopTraced;
    console_.setState(s.consoleFailures, s.consoleLine);
    // Nothing of a debugger's stop carries over.
    debugger_.forgetStop();
    pauseAt_ = kNoAddress;
    history_.savePending_ = false;
}

void Board::forEachRamPage(const std::function<void(uint32_t, std::span<const uint8_t>)>& f) { ram_.forEachPage(f); }

void Board::applySaved(const SavedBoard& saved) {
    // RAM: the file's pages, zeros everywhere else.
    std::vector<uint32_t> nonZero;
    forEachRamPage([&](uint32_t address, std::span<const uint8_t>) { nonZero.push_back(address); });
    for (uint32_t address : nonZero) {
        std::span<uint8_t> page = span(address, kPageSize);
        std::fill(page.begin(), page.end(), 0);
    }
    for (const auto& [address, bytes] : saved.pages) {
        std::span<uint8_t> page = span(address, kPageSize);
        std::copy(bytes.begin(), bytes.end(), page.begin());
    }
    for (int i = 0; i < 2; ++i) cpu_->setReg(kStatusRegisters[i], saved.state.registers[16 + i]);
    for (int i = 0; i < 15; ++i) cpu_->setReg(kRegisterIds[i], saved.state.registers[i]);
    // Unicorn takes bit 0 of PC as the state to run in.
    cpu_->setReg(UC_ARM_REG_PC, (saved.state.registers[15] & ~1u) | ((saved.state.registers[16] >> 5) & 1u));
    setState(saved.state);
    // The file's own save is done; a --save-at of this run is its own, written when its pass comes.
    if (config_.savePass) history_.saved_ = false;
    console_.setEarlierFailures(saved.state.consoleFailures);
    startTraced_ = false;  // a resumed run's trace opens with its own start event
    stopTraced_ = false;
}

// The board stopped the CPU for its own work before a block or an instruction; true when the run
// goes on from there.
bool Board::pausedForBoard() {
    if (pauseAt_ != kNoAddress) {
        // Stopped in a block hook: Unicorn has not written that block's address back yet.
        cpu_->setReg(UC_ARM_REG_PC, pauseAt_ | (cpu_->thumb() ? 1u : 0u));
        pauseAt_ = kNoAddress;
        if (control_.budgetAt_ != kNoAddress && !control_.budgetHooked_) {
            // Outside the run, where dropping the translations that hold it is safe.
            control_.budgetHooked_ = true;
            uc_hook h;
            if (uc_hook_add(cpu_->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hookBudget), this, control_.budgetAt_,
                            control_.budgetAt_) != UC_ERR_OK)
                throw std::runtime_error(fmt::format("--max-instructions: cannot stop at 0x{:08x}", control_.budgetAt_));
            uc_ctl_remove_cache(cpu_->engine(), control_.budgetAt_, uint64_t(control_.budgetAt_) + 1);
        }
        if (history_.savePending_) {
            history_.savePending_ = false;
            history_.saved_ = true;
            history_.writeSavedBoard();
        }
        return control_.stop_.load() == StopReason::None;
    }
    if (history_.reverse_ && history_.reverse_->checkpointDue) {
        history_.reverse_->checkpointDue = false;
        history_.recordCheckpoint();
        return control_.stop_.load() == StopReason::None;
    }
    return false;
}

void Board::stopBeforeInstruction(uint32_t address) {
    // The first instruction of a block: the block hook counted it, but it will run on resume.
    if (address == count_.lastBlock() && !count_.uncounted()) uncountBlock();
    cpu_->stop();
}

}  // namespace iop
