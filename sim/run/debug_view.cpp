// The board as a debugger sees it (DebugView): what the debugger reads and writes goes through
// the board's CPU, RAM and device models; resuming runs the board's run control.
#include "sim/run/debug_view.h"

#include <fmt/format.h>

#include "sim/cpu/guest_memory.h"
#include "sim/cpu/memory_map.h"
#include "sim/devices/device_page.h"
#include "sim/run/history.h"
#include "sim/run/run_control.h"
#include "sim/run/run_loop.h"

namespace iop {

uint32_t DebugView::readRegister(unsigned n) {
    if (n >= kRegisterCount) return 0;
    const uint32_t value = cpu_.reg(kRegisterIds[n]);
    return n == 16 ? chipCpsr(value) : value;
}

bool DebugView::writeRegister(unsigned n, uint32_t value) {
    if (n >= kRegisterCount) return false;
    if (n == 16 && !isArmv5Mode(value)) return false;
    history_.changedHere();
    if (n == 16) value |= kCpsrBigEndianData;  // without E, Unicorn turns data accesses little-endian
    if (n == 15) value = (value & ~1u) | (cpu_.thumb() ? 1u : 0u);  // Unicorn takes bit 0 as the state to run in
    cpu_.setReg(kRegisterIds[n], value);
    if (n == 16) count_.forgetModes();
    return true;
}

bool DebugView::deviceWord(uint32_t addr, uint32_t& value, const uint32_t* store) {
    std::string error;
    const uint32_t offset = addr - map::kDevicePageBase;
    // A look, not a guest load: reading the timer must not move the floor of its next reading.
    return store ? devices_.store(offset, 4, *store, error) : devices_.peek(offset, 4, value, error);
}

bool DebugView::readMemory(uint32_t addr, std::span<uint8_t> out) {
    if (std::span<uint8_t> s = memory_.span(addr, uint32_t(out.size())); s.data()) {
        std::copy(s.begin(), s.end(), out.begin());
        return true;
    }
    // Device registers, read word by word through their models.
    const uint64_t end = uint64_t(addr) + out.size();
    if (addr < map::kDevicePageBase || end > uint64_t(map::kDevicePageBase) + map::kDevicePageSize) return false;
    for (uint32_t word = addr & ~3u; word < end; word += 4) {
        uint32_t value = 0;
        if (!deviceWord(word, value, nullptr)) return false;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t a = word + i;
            if (a >= addr && a < end) out[a - addr] = uint8_t(value >> (24 - 8 * i));
        }
    }
    return true;
}

bool DebugView::writeMemory(uint32_t addr, std::span<const uint8_t> bytes) {
    history_.changedHere();
    if (std::span<uint8_t> s = memory_.span(addr, uint32_t(bytes.size())); s.data()) {
        std::copy(bytes.begin(), bytes.end(), s.begin());
        // Code may have changed: drop what Unicorn translated from it, look at it again.
        cpu_.codeWritten(addr, uint32_t(bytes.size()));
        return true;
    }
    if (addr < map::kDevicePageBase || addr % 4 != 0 || bytes.size() % 4 != 0 ||
        uint64_t(addr) + bytes.size() > uint64_t(map::kDevicePageBase) + map::kDevicePageSize)
        return false;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t value = loadBe32(bytes.data() + i), unused = 0;
        (void)unused;
        if (!deviceWord(addr + uint32_t(i), unused, &value)) return false;
    }
    return true;
}

void DebugView::hookBreakpoint(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* view = static_cast<DebugView*>(user);
    if (uint32_t(address) == view->skipBreakpoint_) {
        view->skipBreakpoint_ = kNoAddress;
        return;
    }
    if (view->history_.replaying()) return;  // noted by the counting hook when searching
    // The counting hook ran first and counted this instruction, which does not run now.
    view->history_.instructionNotRun();
    view->debugStop_ = DebugStop::Breakpoint;
    view->board_.stopBefore(uint32_t(address));
}

void DebugView::hookWatch(uc_engine*, int type, uint64_t address, int size, int64_t, void* user) {
    auto* view = static_cast<DebugView*>(user);
    if (!view->watchHit(address, unsigned(size), type == UC_MEM_WRITE)) return;
    // The CPU stops with PC on the access, which runs again on resume: it is counted then (and
    // when it begins its block, so is the block).
    view->history_.instructionNotRun();
    view->board_.stopBefore(view->cpu_.pc());
}

// Whether an access of size bytes at address hits a watched range: true when the CPU is to stop
// before it (debugStop_ and watchHit_ say so); a search backwards notes it instead.
bool DebugView::watchHit(uint64_t address, unsigned size, bool store) {
    for (const auto& [range, hook] : watchpoints_) {
        const auto [begin, len, kind] = range;
        if (address >= uint64_t(begin) + len || address + size <= begin) continue;
        if (kind != WatchKind::Access && (kind == WatchKind::Write) != store) continue;
        const uint32_t hit = std::max(uint32_t(address), begin);  // inside the watched range, as GDB matches it
        if (history_.replaying()) {
            StopEvent noted{StopEvent::Kind::Watchpoint};
            noted.address = hit;
            noted.watch = kind;
            history_.noteHit(noted);
            return false;
        }
        debugStop_ = DebugStop::Watchpoint;
        watchHit_ = hit;
        watchHitKind_ = kind;
        return true;
    }
    return false;
}

bool DebugView::addBreakpoint(uint32_t addr) {
    addr &= ~1u;
    if (breakpoints_.count(addr)) return true;
    uc_hook h;
    if (!cpu_.hookCode(addr, addr, &hookBreakpoint, this, h)) return false;
    breakpoints_[addr] = h;
    cpu_.dropTranslations(addr, uint64_t(addr) + 4);
    return true;
}

bool DebugView::removeBreakpoint(uint32_t addr) {
    addr &= ~1u;
    auto it = breakpoints_.find(addr);
    if (it == breakpoints_.end()) return false;
    cpu_.removeHook(it->second);
    breakpoints_.erase(it);
    cpu_.dropTranslations(addr, uint64_t(addr) + 4);
    return true;
}

// Unicorn writes the PC back only as a block ends or before a code hook: a memory hook that stops
// the CPU mid-block would leave it on the block's start, and the instructions before the access
// would run twice. While any watchpoint is set, a code hook on every instruction of application
// RAM (where code runs) keeps the PC on the accessing instruction; with none, nothing is hooked.
void DebugView::hookExactPc(uc_engine*, uint64_t, uint32_t, void*) {}

void DebugView::exactPc(bool on) {
    if (on == (exactPcHook_ != 0)) return;
    if (on) {
        uc_hook h;
        if (!cpu_.hookCode(map::kAppRamBase, uint64_t(map::kAppRamBase) + map::kAppRamSize - 1, &hookExactPc, this, h))
            return;
        exactPcHook_ = h;
    } else {
        cpu_.removeHook(exactPcHook_);
        exactPcHook_ = 0;
    }
    // Blocks translated before carry the hook, or lack it, as they were made.
    cpu_.dropTranslations(map::kAppRamBase, uint64_t(map::kAppRamBase) + map::kAppRamSize);
}

bool DebugView::addWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    if (len == 0 || watchpoints_.count({addr, len, kind})) return len != 0;
    // Unicorn bounds a hook by the access's first byte: a wider access that begins up to 7 bytes
    // below still touches the range.
    const int types = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                      : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                                : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h;
    if (!cpu_.hookMemory(types, addr < 7 ? 0 : addr - 7, uint64_t(addr) + len - 1, &hookWatch, this, h)) return false;
    watchpoints_[{addr, len, kind}] = h;
    exactPc(true);
    return true;
}

bool DebugView::removeWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    auto it = watchpoints_.find({addr, len, kind});
    if (it == watchpoints_.end()) return false;
    cpu_.removeHook(it->second);
    watchpoints_.erase(it);
    if (watchpoints_.empty()) exactPc(false);
    return true;
}

void DebugView::interrupt() {
    // Unicorn stopped from another thread can land inside a trap being served and serve it twice:
    // the CPU's own thread stops at its next block (onBlock).
    interrupted_.store(true);
}

// Held by a limit: the budget runs on once extended; a timeout or the soak's end is for good.
bool DebugView::stillHeld(StopEvent& ev) {
    const StopReason r = control_.reason();
    if (!limits_.holdAtLimits) return false;
    if (control_.liftBudgetStop(count_.instructions())) return false;
    if (r == StopReason::Budget)
        ev.note = fmt::format("iopsim: the instruction budget is spent ({} instructions ran); `monitor budget N` "
                              "gives N more",
                              count_.instructions());
    else if (r == StopReason::Timeout)
        ev.note = fmt::format("iopsim: the --timeout of {} s has passed: the board runs no further (detach or kill "
                              "ends the run)",
                              limits_.timeoutSeconds);
    else if (r == StopReason::Duration)
        ev.note = "iopsim: the soak's --duration has passed: the board runs no further (detach or kill ends the run)";
    else
        return false;
    return true;
}

StopEvent DebugView::resume(bool step) {
    StopEvent ev;
    stillHeld(ev);
    if (control_.reason() == StopReason::None) {
        debugStop_ = DebugStop::None;
        const uint32_t pc = cpu_.pc();
        if (breakpoints_.count(pc)) skipBreakpoint_ = pc;  // leave the breakpoint we are standing on
        // Unicorn counts instructions only in blocks translated while counting: a block cached by an
        // earlier free run would execute whole. Running backwards on, the hook that counts every
        // instruction ends a step instead (and Unicorn's own count, dropped again by the next free
        // run, would flush every translation each time).
        const bool counted = step && history_.reversible();
        if (step && !counted) cpu_.dropTranslations(pc, uint64_t(pc) + 4);
        if (counted) history_.stopAtNext();
        board_.execute(step && !counted);
        skipBreakpoint_ = kNoAddress;
        if (counted) {
            history_.clearStopAt();
            if (debugStop_ == DebugStop::Target) debugStop_ = DebugStop::Step;
        }
        // A counted step ends as the next block begins: that block was counted but has not run.
        if (step && !counted && debugStop_ == DebugStop::Step && control_.reason() == StopReason::None)
            board_.uncountBlockAt(cpu_.pc());
        placeInterruptedPc();
        interrupted_.store(false);  // one that came as the CPU stopped for another reason is answered by this stop
    }
    switch (control_.reason()) {
    case StopReason::None:
        break;
    case StopReason::Exit:
    case StopReason::SemihostExit:
        ev.kind = StopEvent::Kind::Exited;
        // A semihosting exit for any reason but ApplicationExit has no status: the program failed.
        ev.status = control_.exitStatus().value_or(control_.reason() == StopReason::SemihostExit ? 1 : 0);
        return ev;
    case StopReason::PassLimit:
        ev.kind = StopEvent::Kind::Exited;
        return ev;
    case StopReason::Duration:
        ev.kind = limits_.holdAtLimits ? StopEvent::Kind::Held : StopEvent::Kind::Exited;
        ev.signal = 14;  // SIGALRM
        return ev;
    case StopReason::Fault:
        ev.kind = StopEvent::Kind::Faulted;
        ev.signal = control_.fault() ? control_.fault()->signal : 5;
        return ev;
    case StopReason::Budget:
        ev.kind = limits_.holdAtLimits ? StopEvent::Kind::Held : StopEvent::Kind::Ended;
        ev.signal = 24;  // SIGXCPU
        return ev;
    case StopReason::Timeout:
        ev.kind = limits_.holdAtLimits ? StopEvent::Kind::Held : StopEvent::Kind::Ended;
        ev.signal = 14;  // SIGALRM
        return ev;
    case StopReason::Debugger:
        ev.kind = StopEvent::Kind::Ended;
        ev.signal = 9;  // SIGKILL
        return ev;
    case StopReason::Signal:
        ev.kind = StopEvent::Kind::Ended;
        ev.signal = control_.signal();
        return ev;
    case StopReason::HostError:
        ev.kind = StopEvent::Kind::Ended;
        ev.signal = 6;  // SIGABRT: the board gave up
        return ev;
    }
    switch (debugStop_) {
    case DebugStop::Breakpoint: ev.kind = StopEvent::Kind::Breakpoint; break;
    case DebugStop::Watchpoint:
        ev.kind = StopEvent::Kind::Watchpoint;
        ev.address = watchHit_;
        ev.watch = watchHitKind_;
        break;
    case DebugStop::Interrupted:
        ev.kind = StopEvent::Kind::Interrupted;
        ev.signal = 2;
        break;
    case DebugStop::Step:
    case DebugStop::Target:
    case DebugStop::None: ev.kind = StopEvent::Kind::Step; break;
    }
    return ev;
}

void DebugView::endByDebugger() { board_.requestStop(StopReason::Debugger); }

bool DebugView::takeInterrupt() {
    if (!interrupted_.exchange(false)) return false;
    debugStop_ = DebugStop::Interrupted;
    return true;
}

// A timeout that held the board for the debugger has been told: the session goes on after it.
std::vector<int> DebugView::endFds() const {
    if (limits_.holdAtLimits && control_.reason() == StopReason::Timeout) return {control_.signalFd()};
    return control_.endFds();
}

bool DebugView::canRunBackwards() const { return history_.reversible(); }

StopEvent DebugView::resumeBackwards(bool step) { return history_.resumeBackwards(step); }

void DebugView::placeInterruptedPc() {
    if (interruptedAt_ == kNoAddress) return;
    cpu_.setReg(UC_ARM_REG_PC, interruptedAt_ | (cpu_.thumb() ? 1u : 0u));
    interruptedAt_ = kNoAddress;
}

}  // namespace iop
