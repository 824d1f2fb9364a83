// Checkpoints and running backwards under a debugger. Running backwards: a hook
// counts every instruction, a checkpoint is taken every interval instructions, and going back
// means restoring the nearest checkpoint before the target and running forward to it again.
// Re-running what ran before is silent (console, trace, lamp rows) until it passes the furthest
// point reached.
#include <fmt/format.h>

#include "sim/run/history.h"

#include "sim/analysis/console_tap.h"
#include "sim/cpu/memory_map.h"
#include "sim/run/board.h"

namespace iop {

History::~History() = default;

void History::track(std::vector<std::span<uint8_t>> ram, uint64_t interval) {
    ram_ = std::make_unique<RamHistory>(std::move(ram));
    if (interval == 0) return;
    reverse_ = std::make_unique<Reverse>();
    reverse_->interval = interval;
    uc_hook h;
    if (!cpu_.hookCode(1, 0, &hookPosition, this, h))
        throw std::runtime_error("cannot count instructions for running backwards");
    recordCheckpoint();
}

std::shared_ptr<const History::Checkpoint> History::checkpoint() {
    if (!ram_) throw std::logic_error("checkpoints are off for this board (BoardConfig::checkpoints)");
    auto c = std::make_shared<Checkpoint>();
    c->cpu = cpu_.saveContext();
    c->state = board_.state();
    c->mark = ram_->record();
    return c;
}

bool History::restore(const Checkpoint& c) {
    std::vector<std::pair<size_t, uint32_t>> rewritten;
    if (!ram_ || !ram_->restore(c.mark, &rewritten)) return false;
    cpu_.restoreContext(c.cpu);
    // Code in a rewritten page may have changed back: what Unicorn translated from it must not run
    // again, and it is looked at again before it runs. (Flushing the whole cache instead would throw
    // away every block translated.) Code runs from application RAM only; low RAM is a device.
    for (const auto& [range, page] : rewritten) {
        if (range != 1) continue;
        cpu_.codeWritten(map::kAppRamBase + page * uint32_t(kPageSize), uint32_t(kPageSize));
    }
    board_.setState(c.state);
    return true;
}

void History::hookPosition(uc_engine*, uint64_t address, uint32_t, void* user) {
    History& h = *static_cast<History*>(user);
    Reverse& r = *h.reverse_;
    if (h.position_ == r.stopAt) {
        h.debugger_.reachedTarget();
        h.board_.stopBefore(uint32_t(address));
        return;
    }
    if (h.position_ >= r.nextAt) {
        r.checkpointDue = true;
        h.board_.stopBefore(uint32_t(address));
        return;
    }
    if (r.searching && h.debugger_.hasBreakpoint(uint32_t(address))) h.noteHit(StopEvent{StopEvent::Kind::Breakpoint});
    ++h.position_;
    r.playedBefore = r.played;
    if (h.position_ > r.played) {
        r.played = h.position_;
        if (h.console_.muted()) h.console_.setMuted(false);
    }
}

void History::instructionNotRun() {
    if (!reverse_) return;
    --position_;
    reverse_->played = reverse_->playedBefore;
}

void History::changedHere() {
    if (reverse_) reverse_->played = position_;
}

bool History::replaying() const { return reverse_ && reverse_->replaying; }

void History::stopAtNext() { reverse_->stopAt = position_ + 1; }

void History::clearStopAt() { reverse_->stopAt = Reverse::kNone; }

// Noted where a forward run stops for it (for a watched store, just after it: GDB steps back over
// the store itself).
void History::noteHit(const StopEvent& hit) {
    if (!reverse_->searching) return;
    reverse_->hitAt = position_;
    reverse_->hit = hit;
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

bool History::checkpointIfDue() {
    if (!reverse_ || !reverse_->checkpointDue) return false;
    reverse_->checkpointDue = false;
    recordCheckpoint();
    return true;
}

void History::restoreMark(uint64_t position) {
    Reverse& r = *reverse_;
    auto it = r.marks.find(position);
    restore(*it->second);
    r.marks.erase(std::next(it), r.marks.end());  // the RAM history forgot them
    r.nextAt = position_ + r.interval;
    r.checkpointDue = false;
    console_.setMuted(position_ < r.played);
}

void History::runTo(uint64_t position) {
    Reverse& r = *reverse_;
    if (position_ == position) return;
    r.stopAt = position;
    r.replaying = true;
    // A Ctrl-C while going back does not leave the board half-way: the run goes on to the target.
    while (!control_.stopped() && position_ != position) {
        debugger_.forgetDebugStop();
        board_.execute(false);
        debugger_.settleInterrupt();
    }
    r.replaying = false;
    r.stopAt = Reverse::kNone;
    debugger_.forgetDebugStop();
}

StopEvent History::resumeBackwards(bool step) {
    StopEvent ev{StopEvent::Kind::HistoryStart};
    if (!reverse_) return ev;
    Reverse& r = *reverse_;
    const uint64_t start = r.marks.begin()->first;
    const uint64_t here = position_;
    if (here <= start) return ev;
    debugger_.dropInterrupt();
    if (step) {
        restoreMark(std::prev(r.marks.upper_bound(here - 1))->first);
        runTo(here - 1);
        if (control_.stopped()) return debugger_.resume(false);  // the budget or the timeout ended it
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
        if (control_.stopped()) return debugger_.resume(false);
        if (r.hitAt != Reverse::kNone) {
            const uint64_t hitAt = r.hitAt;
            const StopEvent hit = r.hit;
            restoreMark(from);
            runTo(hitAt);
            if (control_.stopped()) return debugger_.resume(false);
            return hit;
        }
        if (from == start) break;
        end = from;
    }
    restoreMark(start);
    return ev;
}

}  // namespace iop
