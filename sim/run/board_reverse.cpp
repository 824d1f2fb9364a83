// Running backwards under a debugger: a hook counts every instruction, a checkpoint is taken
// every interval instructions, and going back means restoring the nearest checkpoint before the
// target and running forward to it again. Re-running what ran before is silent (console, trace,
// lamp rows) until it passes the furthest point reached.
#include <fmt/format.h>

#include "sim/run/board.h"
#include "sim/history/ram_history.h"

namespace iop {

void Board::stopBeforeInstruction(uint32_t address) {
    // The first instruction of a block: the block hook counted it, but it will run on resume.
    if (address == count_.lastBlock() && !count_.uncounted()) uncountBlock();
    cpu_->stop();
}

void Board::hookPosition(uc_engine*, uint64_t address, uint32_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    Reverse& r = *b.reverse_;
    if (b.position_ == r.stopAt) {
        b.debugger_.debugStop_ = DebugView::DebugStop::Target;
        b.stopBeforeInstruction(uint32_t(address));
        return;
    }
    if (b.position_ >= r.nextAt) {
        r.checkpointDue = true;
        b.stopBeforeInstruction(uint32_t(address));
        return;
    }
    if (r.searching && b.debugger_.hasBreakpoint(uint32_t(address))) {
        r.hitAt = b.position_;
        r.hit = StopEvent{StopEvent::Kind::Breakpoint};
    }
    ++b.position_;
    r.playedBefore = r.played;
    if (b.position_ > r.played) {
        r.played = b.position_;
        if (b.muted_) b.setMuted(false);
    }
}

void Board::recordCheckpoint() {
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

void Board::restoreMark(uint64_t position) {
    Reverse& r = *reverse_;
    auto it = r.marks.find(position);
    restore(*it->second);
    r.marks.erase(std::next(it), r.marks.end());  // the RAM history forgot them
    r.nextAt = position_ + r.interval;
    r.checkpointDue = false;
    setMuted(position_ < r.played);
}

void Board::runTo(uint64_t position) {
    Reverse& r = *reverse_;
    if (position_ == position) return;
    r.stopAt = position;
    r.replaying = true;
    // A Ctrl-C while going back does not leave the board half-way: the run goes on to the target.
    while (control_.stop_.load() == StopReason::None && position_ != position) {
        debugger_.debugStop_ = DebugView::DebugStop::None;
        execute(false);
        debugger_.interrupted_.store(false);
        debugger_.placeInterruptedPc();
    }
    r.replaying = false;
    r.stopAt = Reverse::kNone;
    debugger_.debugStop_ = DebugView::DebugStop::None;
}

StopEvent Board::resumeBackwards(bool step) {
    StopEvent ev{StopEvent::Kind::HistoryStart};
    if (!reverse_) return ev;
    Reverse& r = *reverse_;
    const uint64_t start = r.marks.begin()->first;
    const uint64_t here = position_;
    if (here <= start) return ev;
    debugger_.interrupted_.store(false);
    if (step) {
        restoreMark(std::prev(r.marks.upper_bound(here - 1))->first);
        runTo(here - 1);
        if (control_.stop_.load() != StopReason::None) return debugger_.resume(false);  // the budget or the timeout ended it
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
        if (control_.stop_.load() != StopReason::None) return debugger_.resume(false);
        if (r.hitAt != Reverse::kNone) {
            const uint64_t hitAt = r.hitAt;
            const StopEvent hit = r.hit;
            restoreMark(from);
            runTo(hitAt);
            if (control_.stop_.load() != StopReason::None) return debugger_.resume(false);
            return hit;
        }
        if (from == start) break;
        end = from;
    }
    restoreMark(start);
    return ev;
}

}  // namespace iop
