// The board as checkpoints and saved boards see it: its whole state taken and put back, the RAM
// through the write-tracked page history, the CPU as Unicorn's context.
#include <cstring>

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

void Board::consoleWrite(std::string_view text) {
    if (muted_) return;
    // The failure lines so far: for the trace's stop event, and carried by a saved board.
    for (char c : text) {
        consoleLine_.push_back(c);
        if (c != '\n') continue;
        if (isFailureLine(consoleLine_)) ++consoleFailures_;
        consoleLine_.clear();
    }
    if (config_.console.write) config_.console.write(text);
}

void Board::setMuted(bool muted) {
    muted_ = muted;
    trace_.setMuted(muted);
}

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
    s.position = position_;
    s.lastBlock = count.lastBlock;
    s.previousBlock = count.previousBlock;
    s.lastBlockInstructions = count.lastBlockInstructions;
    s.blockEnd = count.blockEnd;
    s.previousBlockEnd = count.previousBlockEnd;
    s.lastBlockPass = control_.lastBlockPass_;
    s.uncounted = count.uncounted;
    s.inExit = control_.inExit_;
    s.saved = saved_;
    s.exitStatus = control_.exitStatus_;
    s.stop = control_.stop_.load();
    s.fault = fault_;
    s.count = functionCount_;
    s.countOpen = countOpen_;
    s.startTraced = startTraced_;
    s.stopTraced = stopTraced_;
    s.consoleFailures = consoleFailures_;
    s.consoleLine = consoleLine_;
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
    position_ = s.position;
    control_.lastBlockPass_ = s.lastBlockPass;
    control_.inExit_ = s.inExit;
    saved_ = s.saved;
    control_.exitStatus_ = s.exitStatus;
    control_.stop_.store(s.stop);
    fault_ = s.fault;
    functionCount_ = s.count;
    countOpen_ = s.countOpen;
    startTraced_ = s.startTraced;
    stopTraced_ = s.stopTraced;
    consoleFailures_ = s.consoleFailures;
    consoleLine_ = s.consoleLine;
    // Nothing of a debugger's stop carries over.
    debugger_.forgetStop();
    pauseAt_ = kNoAddress;
    savePending_ = false;
}

std::shared_ptr<const Board::Checkpoint> Board::checkpoint() {
    if (!ram_) throw std::logic_error("checkpoints are off for this board (BoardConfig::checkpoints)");
    auto c = std::make_shared<Checkpoint>();
    uc_context* context = nullptr;
    if (uc_context_alloc(cpu_->engine(), &context) != UC_ERR_OK) throw std::bad_alloc();
    c->cpu.reset(context);
    uc_context_save(cpu_->engine(), context);
    c->state = state();
    c->mark = ram_->record();
    return c;
}

bool Board::restore(const Checkpoint& c) {
    std::vector<std::pair<size_t, uint32_t>> rewritten;
    if (!ram_ || !ram_->restore(c.mark, &rewritten)) return false;
    uc_context_restore(cpu_->engine(), c.cpu.get());
    // Code in a rewritten page may have changed back: what Unicorn translated from it must not run
    // again, and it is looked at again before it runs. (Flushing the whole cache instead touches
    // all of Unicorn's 1 GiB code buffer.) Code runs from application RAM only; low RAM is a device.
    for (const auto& [range, page] : rewritten) {
        if (range != 1) continue;
        cpu_->codeWritten(map::kAppRamBase + page * uint32_t(kPageSize), uint32_t(kPageSize));
    }
    setState(c.state);
    return true;
}

size_t Board::checkpointBytes() const { return ram_ ? ram_->bytes() : 0; }
size_t Board::lastCheckpointPages() const { return ram_ ? ram_->lastCopied() : 0; }

void Board::forEachRamPage(const std::function<void(uint32_t, std::span<const uint8_t>)>& f) {
    static const std::array<uint8_t, kPageSize> zeros{};
    auto walk = [&](uint32_t base, std::span<uint8_t> bytes) {
        for (size_t off = 0; off < bytes.size(); off += kPageSize)
            if (std::memcmp(bytes.data() + off, zeros.data(), kPageSize) != 0)
                f(base + uint32_t(off), bytes.subspan(off, kPageSize));
    };
    walk(map::kLowRamBase, lowRam_.bytes());
    walk(map::kAppRamBase, {appRam_.get(), map::kAppRamSize});
}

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
    earlierFailures_ = saved.state.consoleFailures;
    startTraced_ = false;  // a resumed run's trace opens with its own start event
    stopTraced_ = false;
}

void Board::writeSavedBoard() {
    std::string error;
    if (!iop::writeSavedBoard(config_.savePath, savedBoardKey(config_.elfSha256, config_), *this, error)) {
        // As a trace that cannot be written: the run ends here, status 7, the reason in the summary.
        hostError_ = fmt::format("--save-at {} {}: {}", *config_.savePass, config_.savePath, error);
        requestStop(StopReason::HostError);
    } else if (config_.status) {
        config_.status(fmt::format("iopsim: board saved to {} after {} complete passes", config_.savePath,
                                   *config_.savePass));
    }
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
        if (savePending_) {
            savePending_ = false;
            saved_ = true;
            writeSavedBoard();
        }
        return control_.stop_.load() == StopReason::None;
    }
    if (reverse_ && reverse_->checkpointDue) {
        reverse_->checkpointDue = false;
        recordCheckpoint();
        return control_.stop_.load() == StopReason::None;
    }
    return false;
}

}  // namespace iop
