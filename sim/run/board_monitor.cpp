// The board as a debugger's monitor commands see it: its state read without running, and the
// settings they change between runs (a fault, a count, a saved board, a checkpoint, the budget).
#include <algorithm>

#include <fmt/format.h>

#include "sim/run/board.h"
#include "sim/trace.h"
#include "sim/run/saved_board.h"

namespace iop {

// The board key heads the list even when the crypto instance holds nothing else; the held handles
// follow in the order held() gives them.
std::vector<std::pair<uint32_t, std::string>> Board::objectList() {
    std::vector<std::pair<uint32_t, std::string>> out{{CryptoService::kBoardKeyHandle,
                                                        crypto_->describeObject(CryptoService::kBoardKeyHandle)}};
    for (uint32_t handle : crypto_->instance().held()) out.push_back({handle, crypto_->describeObject(handle)});
    return out;
}

bool Board::addFault(const std::string& spec, std::string& error) {
    const FaultLayer::State crypto = crypto_->state();
    if (!config_.faults.addDuringRun(spec, {kernel_->counts(), crypto.encryptCalls, crypto.sharedKeyCalls}, error))
        return false;
    // The kernel and the fault layer apply the settings from the next call on.
    for (const ReturnOverride& o : config_.faults.returnOverrides()) kernel_->addOverride(o);
    crypto_->setFaults(config_.faults.crypto());
    if (trace_.enabled()) trace_.event({{"ev", "faultSetting"}, {"setting", spec}, {"from", "debugger"}});
    return true;
}

std::vector<std::string> Board::faultSettings() const { return config_.faults.describe(); }

bool Board::saveTo(const std::string& path, std::string& error) {
    // The message below reads the name of crypto.library, so canCheckpoint() may be false only on
    // a board that has one.
    if (!crypto_->canCheckpoint()) {
        error = fmt::format("a loaded service's objects cannot be saved (--service {})", config_.crypto.library->name());
        return false;
    }
    return iop::writeSavedBoard(path, savedBoardKey(config_.elfSha256, config_), *this, error);
}

bool Board::checkpointHere(std::string& error) {
    if (!history_.reversible()) {
        error = "accepted only with --reverse (without it the board keeps no history)";
        return false;
    }
    history_.recordCheckpoint();
    return true;
}

bool Board::countFunction(const std::string& name, std::string& error) {
    if (config_.count) {
        error = fmt::format("a count of {} runs already; accepted: one count a run", config_.count->label);
        return false;
    }
    const Symbol* s = image_.find(name);
    if (!s || s->type != Symbol::Type::Function) {
        error = "no function of that name in the ELF's symbol table";
        return false;
    }
    // Bit 0 of a function symbol's value marks Thumb code and is no part of the address: 0x1235 is
    // counted at 0x1234. Filling config_.count also makes a later request fail the check above.
    config_.count = CountSpec{name, s->value & ~1u, std::nullopt};
    observers_.setCount(std::make_unique<FunctionCount>(*config_.count, *cpu_, count_));
    // A count of calls sees every block: none may take the fast path from now on.
    updateBlockLimit();
    return true;
}

void Board::extendBudget(uint64_t n) {
    control_.extendBudget(n, count_.instructions());
    updateBlockLimit();
}

std::optional<uint64_t> Board::budgetLeft() const { return control_.budgetLeft(count_.instructions()); }

}  // namespace iop
