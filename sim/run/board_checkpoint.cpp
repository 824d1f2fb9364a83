// The board as checkpoints and saved boards see it: its whole state taken and put back part by
// part, the RAM through the write-tracked page history, the CPU as Unicorn's context; and the
// board's own pauses before a block (a saved board to write, the budget's code hook, a checkpoint).

#include <fmt/format.h>

#include "sim/cpu/memory_map.h"
#include "sim/run/board.h"
#include "sim/history/ram_history.h"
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
    s.count = count_.state();
    s.control = control_.state();
    s.history = history_.state();
    if (const FunctionCount* c = observers_.count()) s.functionCount = c->state();
    s.console = console_.state();
    s.saved = saved_;
    s.startTraced = startTraced_;
    s.stopTraced = stopTraced_;
    return s;
}

void Board::setState(const BoardState& s) {
    gpio_.setRegisters(s.gpio);
    timer_.setState(s.timer);
    crypto_->setState(s.crypto);
    kernel_->setCounts(s.kernelCalls);
    semihost_->setLastErrno(s.hostErrno);
    count_.setState(s.count);
    control_.setState(s.control);
    history_.setState(s.history);
    updateBlockLimit();
    // A board's count goes with its settings, as does the state's (readSavedBoard checks that).
    if (FunctionCount* c = observers_.count(); c && s.functionCount) c->setState(*s.functionCount);
    console_.setState(s.console);
    saved_ = s.saved;
    startTraced_ = s.startTraced;
    stopTraced_ = s.stopTraced;
    // Nothing of a debugger's stop carries over.
    debugger_.forgetStop();
    pauseAt_ = kNoAddress;
    savePending_ = false;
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
    if (config_.savePass) saved_ = false;
    console_.setEarlierFailures(saved.state.console.failures);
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
        if (control_.budgetHookDue()) {
            // Outside the run, where dropping the translations that hold it is safe.
            const uint32_t at = control_.budgetAt();
            uc_hook h;
            if (!cpu_->hookCode(at, at, &hookBudget, this, h))
                throw std::runtime_error(fmt::format("--max-instructions: cannot stop at 0x{:08x}", at));
            cpu_->dropTranslations(at, uint64_t(at) + 1);
        }
        if (savePending_) {
            savePending_ = false;
            saved_ = true;
            writeSavedBoard();
        }
        return !control_.stopped();
    }
    if (history_.checkpointIfDue()) return !control_.stopped();
    return false;
}

void Board::writeSavedBoard() {
    std::string error;
    if (!iop::writeSavedBoard(config_.savePath, savedBoardKey(config_.elfSha256, config_), *this, error)) {
        // As a trace that cannot be written: the run ends here, status 7, the reason in the summary.
        hostError_ = fmt::format("--save-at {} {}: {}", *config_.savePass, config_.savePath, error);
        requestStop(StopReason::HostError);
    } else if (config_.status) {
        config_.status(
            fmt::format("iopsim: board saved to {} after {} complete passes", config_.savePath, *config_.savePass));
    }
}

}  // namespace iop
