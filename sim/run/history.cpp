// Checkpoints, saved boards and running backwards under a debugger. Running backwards: a hook
// counts every instruction, a checkpoint is taken every interval instructions, and going back
// means restoring the nearest checkpoint before the target and running forward to it again.
// Re-running what ran before is silent (console, trace, lamp rows) until it passes the furthest
// point reached.
#include <fmt/format.h>

#include "sim/run/history.h"

#include "sim/run/board.h"
#include "sim/run/fleet.h"
#include "sim/run/saved_board.h"
#include "sim/cpu/memory_map.h"

namespace iop {

History::~History() = default;

void History::track(std::vector<std::span<uint8_t>> ram, uint64_t interval) {
    ram_ = std::make_unique<RamHistory>(std::move(ram));
    if (interval == 0) return;
    reverse_ = std::make_unique<Reverse>();
    reverse_->interval = interval;
    uc_hook h;
    if (uc_hook_add(board_.cpu_->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hookPosition), this, 1, 0) !=
        UC_ERR_OK)
        throw std::runtime_error("cannot count instructions for running backwards");
    recordCheckpoint();
}

std::shared_ptr<const History::Checkpoint> History::checkpoint() {
    if (!ram_) throw std::logic_error("checkpoints are off for this board (BoardConfig::checkpoints)");
    auto c = std::make_shared<Checkpoint>();
    uc_context* context = nullptr;
    if (uc_context_alloc(board_.cpu_->engine(), &context) != UC_ERR_OK) throw std::bad_alloc();
    c->cpu.reset(context);
    uc_context_save(board_.cpu_->engine(), context);
    c->state = board_.state();
    c->mark = ram_->record();
    return c;
}

bool History::restore(const Checkpoint& c) {
    std::vector<std::pair<size_t, uint32_t>> rewritten;
    if (!ram_ || !ram_->restore(c.mark, &rewritten)) return false;
    uc_context_restore(board_.cpu_->engine(), c.cpu.get());
    // Code in a rewritten page may have changed back: what Unicorn translated from it must not run
    // again, and it is looked at again before it runs. (Flushing the whole cache instead would throw
    // away every block translated.) Code runs from application RAM only; low RAM is a device.
    for (const auto& [range, page] : rewritten) {
        if (range != 1) continue;
        board_.cpu_->codeWritten(map::kAppRamBase + page * uint32_t(kPageSize), uint32_t(kPageSize));
    }
    board_.setState(c.state);
    return true;
}

void History::writeSavedBoard() {
    std::string error;
    if (!iop::writeSavedBoard(board_.config_.savePath, savedBoardKey(board_.config_.elfSha256, board_.config_), board_, error)) {
        // As a trace that cannot be written: the run ends here, status 7, the reason in the summary.
        hostError_ = fmt::format("--save-at {} {}: {}", *board_.config_.savePass, board_.config_.savePath, error);
        board_.requestStop(StopReason::HostError);
    } else if (board_.config_.status) {
        board_.config_.status(fmt::format("iopsim: board saved to {} after {} complete passes", board_.config_.savePath,
                                   *board_.config_.savePass));
    }
}

void History::hookPosition(uc_engine*, uint64_t address, uint32_t, void* user) {
    History& h = *static_cast<History*>(user);
    Board& b = h.board_;
    Reverse& r = *h.reverse_;
    if (h.position_ == r.stopAt) {
        b.debugger_.debugStop_ = DebugView::DebugStop::Target;
        b.stopBeforeInstruction(uint32_t(address));
        return;
    }
    if (h.position_ >= r.nextAt) {
        r.checkpointDue = true;
        b.stopBeforeInstruction(uint32_t(address));
        return;
    }
    if (r.searching && b.debugger_.hasBreakpoint(uint32_t(address))) {
        r.hitAt = h.position_;
        r.hit = StopEvent{StopEvent::Kind::Breakpoint};
    }
    ++h.position_;
    r.playedBefore = r.played;
    if (h.position_ > r.played) {
        r.played = h.position_;
        if (b.console_.muted()) b.console_.setMuted(false);
    }
}

void History::recordCheckpoint() {
    Reverse& r = *reverse_;
    r.marks[position_] = checkpoint();
    r.nextAt = position_ + r.interval;
    if (r.marks.size() <= Reverse::kMaxMarks) return;
    // Too many: every other one of the older half goes, so recent history stays dense.
    auto it = std::next(r.marks.begin());
    for (size_t i = 1; i < Reverse::kMaxMarks / 2 && std::next(it) != r.marks.end(); ++i) {
        auto drop = it++;
        if (i % 2 == 0) continue;
        ram_->forget(drop->second->mark);
        r.marks.erase(drop);
    }
}

void History::restoreMark(uint64_t position) {
    Reverse& r = *reverse_;
    auto it = r.marks.find(position);
    restore(*it->second);
    r.marks.erase(std::next(it), r.marks.end());  // the RAM history forgot them
    r.nextAt = position_ + r.interval;
    r.checkpointDue = false;
    board_.console_.setMuted(position_ < r.played);
}

void History::runTo(uint64_t position) {
    Reverse& r = *reverse_;
    if (position_ == position) return;
    r.stopAt = position;
    r.replaying = true;
    // A Ctrl-C while going back does not leave the board half-way: the run goes on to the target.
    while (!board_.control_.stopped() && position_ != position) {
        board_.debugger_.debugStop_ = DebugView::DebugStop::None;
        board_.execute(false);
        board_.debugger_.interrupted_.store(false);
        board_.debugger_.placeInterruptedPc();
    }
    r.replaying = false;
    r.stopAt = Reverse::kNone;
    board_.debugger_.debugStop_ = DebugView::DebugStop::None;
}

StopEvent History::resumeBackwards(bool step) {
    StopEvent ev{StopEvent::Kind::HistoryStart};
    if (!reverse_) return ev;
    Reverse& r = *reverse_;
    const uint64_t start = r.marks.begin()->first;
    const uint64_t here = position_;
    if (here <= start) return ev;
    board_.debugger_.interrupted_.store(false);
    if (step) {
        restoreMark(std::prev(r.marks.upper_bound(here - 1))->first);
        runTo(here - 1);
        if (board_.control_.stopped()) return board_.debugger_.resume(false);  // the budget or the timeout ended it
        ev.kind = StopEvent::Kind::Step;
        return ev;
    }
    // Segment by segment backwards: the last breakpoint or watched store before `end`.
    for (uint64_t end = here;;) {
        const uint64_t from = std::prev(r.marks.lower_bound(end))->first;
        restoreMark(from);
        r.searching = true;
        r.hitAt = Reverse::kNone;
        runTo(end);
        r.searching = false;
        if (board_.control_.stopped()) return board_.debugger_.resume(false);
        if (r.hitAt != Reverse::kNone) {
            const uint64_t hitAt = r.hitAt;
            const StopEvent hit = r.hit;
            restoreMark(from);
            runTo(hitAt);
            if (board_.control_.stopped()) return board_.debugger_.resume(false);
            return hit;
        }
        if (from == start) break;
        end = from;
    }
    restoreMark(start);
    return ev;
}

}  // namespace iop
