#include "sim/run/board.h"
#include "sim/trace.h"

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>


#include <fmt/format.h>

#include "sim/history/ram_history.h"
#include "sim/io/output_file.h"
#include "sim/run/saved_board.h"
#include "sim/cpu/memory_map.h"

namespace iop {

namespace {
// The CPSR the kernel enters _start with, as the chip has it: SVC mode (0x13), I and F set.
constexpr uint32_t kEntryCpsr = 0x000000D3;
constexpr uint32_t kSemihostingThumb = 0xDFAB;          // svc 0xAB
constexpr uint32_t kSemihostingArm = 0x0F123456;        // svc 0x123456, condition bits masked off

}  // namespace

Board::Board(const Image& image, BoardConfig config, Trace& trace)
    : image_(image),
      config_(std::move(config)),
      trace_(trace),
      timer_(config_.timerStart,
             config_.wallClockTimer ? steadyClockTicks() : Timer::TimeSource([this] { return count_.instructions(); })),
      devices_(map::kDevicePageBase),
      cpu_(std::make_unique<Cpu>(*this)),
      count_(*cpu_),
      console_(config_.console.write, trace_),
      control_(config_.timeoutSeconds, config_.stopRequest ? *config_.stopRequest : processStopRequest()) {
    loadInto(image_, ram_.app(), map::kAppRamBase);
    setWriteDeadline(std::nullopt);  // until this board's --timeout clock starts

    gpio_.setLedListener([this](uint8_t before, uint8_t after) {
        if (trace_.enabled()) trace_.event({{"ev", "led"}, {"from", before}, {"to", after}});
        if (config_.status && !console_.muted()) config_.status(renderLeds(after));
    });
    devices_.attach(map::kTimerAddress - map::kDevicePageBase, 4, timer_);
    devices_.attach(map::kGpioBase - map::kDevicePageBase, map::kGpioEnd - map::kGpioBase, gpio_);

    crypto_ = std::make_unique<FaultLayer>(config_.crypto, config_.faults.crypto());
    if (!crypto_->canCheckpoint() &&
        (config_.checkpoints || config_.reverseInterval != 0 || config_.savePass || config_.resume))
        throw std::runtime_error(fmt::format("--service {}: a loaded service's objects cannot be checkpointed or saved",
                                             config_.crypto.library->name()));
    kernel_ = std::make_unique<Kernel>(*this, trace_, *crypto_);
    for (const ReturnOverride& o : config_.faults.returnOverrides()) kernel_->addOverride(o);
    // A trace that cannot be written ends the run: a run whose record is lost is no run to rely on.
    // A write given up because the run had to end anyway (its timeout, a signal) names that stop.
    trace_.setErrorListener([this] {
        if (!takeOutsideStop()) requestStop(StopReason::HostError);
    });
    trace_.setClock([this] { return Trace::Stamp{count_.eventInstructions(), currentPass()}; });
    ConsoleIo console = config_.console;
    console.write = [this](std::string_view text) { console_.write(text); };
    semihost_ = std::make_unique<Semihost>(*this, trace_, console, [this] { return count_.instructions(); });
    semihost_->setEndFds(endFds());

    cpu_->mapRam(map::kAppRamBase, ram_.app().data(), map::kAppRamSize);
    cpu_->mapDevice("lowram", map::kLowRamBase, map::kBoundPageBase + map::kBoundPageSize, ram_.low());
    cpu_->mapDevice("device", map::kDevicePageBase, map::kDevicePageSize, devices_);

    cpu_->setReg(UC_ARM_REG_R0, config_.entryArgument);
    cpu_->setReg(UC_ARM_REG_LR, config_.entryReturn);
    cpu_->setReg(UC_ARM_REG_SP, map::kAppRamBase + map::kAppRamSize);
    cpu_->setReg(UC_ARM_REG_PC, image_.entry & ~1u);
    // SVC mode, IRQ and FIQ masked, ARM state, flags clear (Unicorn's reset leaves Z set); E and A
    // stay as Unicorn runs on them, invisible to the guest and the debugger (chipCpsr).
    cpu_->setReg(UC_ARM_REG_CPSR, kEntryCpsr | kCpsrBigEndianData | kCpsrAbortMask);
    if (config_.count) observers_.setCount(std::make_unique<FunctionCount>(*config_.count, *cpu_, count_));
    if (config_.coverage) observers_.setCoverage(std::make_unique<CoverageRecorder>(config_.coverage));
    if (config_.profile) observers_.setProfile(std::make_unique<Profiler>(config_.profile, *cpu_, count_));
    if (const Symbol* s = image_.find("doKeyGenTest")) control_.setPassEntry(s->value);
    if (const Symbol* s = image_.find("exit")) control_.setExit(s->value, s->value + s->size);
    control_.setBudget(config_.maxInstructions);
    updateBlockLimit();
    cpu_->addBlockHook(&Board::hookBlock, this);
    // Before any other code hook, so that what stops there finds the pass (or exit) entered.
    if (control_.passEntry() != kNoAddress) cpu_->addCodeHook(control_.passEntry(), &Board::hookPassEntry, this);
    if (control_.exitEntry() != kNoAddress) cpu_->addCodeHook(control_.exitEntry(), &Board::hookExitEntry, this);
    if (config_.unaligned != UnalignedMode::Off) checkAlignment();
    if (config_.resume) applySaved(*config_.resume);
    if (config_.checkpoints || config_.reverseInterval != 0)
        history_.track({ram_.low().bytes(), ram_.app()}, config_.reverseInterval);
}


// The trace outlives the board (its owner closes it afterwards, and a failure may show only then):
// neither its listener nor its clock may reach a board that is gone.
Board::~Board() {
    trace_.setClock({});
    trace_.setErrorListener(nullptr);
    control_.stopWatchdog();
}

std::span<uint8_t> Board::span(uint32_t addr, uint32_t len) {
    return ram_.span(addr, len);
}

std::span<uint8_t> Board::writable(uint32_t addr, uint32_t len) {
    if (!map::wordWritable(addr, len)) return {};
    hostWrites(addr, len);
    return span(addr, len);
}

void Board::hostWrites(uint32_t addr, uint32_t len) { cpu_->codeWritten(addr, len); }

std::string Board::functionAt(uint32_t addr) const {
    const Symbol* s = image_.containing(addr);
    return s ? s->name : "?";
}

// Most blocks need nothing but counting: they take this path, which calls nothing (the full
// path, onBlock, is a jump). The budget and every other reason a block needs more are one
// comparison in countPlain; the stops raised from other threads are a flag each.
void Board::hookBlock(uc_engine*, uint64_t address64, uint32_t size, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t address = uint32_t(address64);
    if (b.control_.outsideRaised() || b.debugger_.interruptRequested() || !b.count_.countPlain(address, size))
        [[unlikely]] {
        b.onBlock(address, size);
        return;
    }
    b.control_.blockCounted();
}

// Every block takes onBlock while a count of calls or coverage needs each one, and once the run is
// in exit (its final loop ends the run); otherwise only a block that would reach the budget does.
void Board::updateBlockLimit() {
    const uint64_t budget = control_.budget();
    // A count of calls and coverage see every block (a count START:END has code hooks of its own).
    const bool everyBlock = observers_.coverage() || (observers_.count() && config_.count && !config_.count->end);
    const bool profiled = observers_.profile() != nullptr;  // follows every call and return
    count_.setLimit(everyBlock || profiled || control_.inExit() ? 0 : budget == UINT64_MAX ? budget : budget + 1);
}

// doKeyGenTest's first instruction, its block counted already: a pass begins. A stop here keeps
// the instruction from running, as a stop before its block would.
void Board::hookPassEntry(uc_engine*, uint64_t address, uint32_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint64_t entries = b.control_.passEntered();
    const BoardConfig& config = b.config_;
    if (config.savePass && entries == *config.savePass + 1 && !b.saved_) {
        b.savePending_ = true;
        b.pauseAt_ = uint32_t(address);  // the board is written as it is before this block
        b.uncountBlock();
        b.cpu_->stop();
    } else if (entries > config.passes && config.passes != 0) {
        b.requestStop(StopReason::PassLimit);
    } else if (entries > 1 && b.control_.stopAtPassRequested()) {
        b.requestStop(StopReason::Duration);
    }
}

// exit's first instruction: the status it was called with. From here on every block takes
// onBlock, which ends the run as exit spins in its final loop.
void Board::hookExitEntry(uc_engine*, uint64_t, uint32_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    b.control_.exitEntered(int32_t(b.cpu_->reg(UC_ARM_REG_R0)));
    b.updateBlockLimit();
}

void Board::requestStop(StopReason reason) {
    control_.request(reason);
    if (cpu_) cpu_->stop();
}

void Board::fault(std::string message, uint32_t pc, int signal) {
    const Fault& f = control_.noteFault(Fault{std::move(message), pc, functionAt(pc), signal});
    if (trace_.enabled()) {
        const auto date = count_.datedAt(pc);
        trace_.event({{"ev", "fault"}, {"message", f.message}, {"pc", traceAddress(pc)}, {"function", f.function}});
    }
    requestStop(StopReason::Fault);
}

void Board::onBlock(uint32_t address, uint32_t size) {
    const unsigned width = count_.thumbBlock(address) ? 2 : 4;
    if (count_.resumingInside()) {
        // The rest of a block the debugger stopped inside: only what lies past its end is new.
        if (count_.inside(address)) {
            const uint32_t extra = count_.pastEnd(address + size, width);
            if (crossesBudget(address, count_.blockEnd(), extra, width)) return;
            count_.extend(address + size, extra);
            return;
        }
        count_.endResume();
    }
    if (count_.instructions() >= control_.budget()) {
        // The block before ended on the budget: this one does not run, and is not counted.
        pauseAt_ = address;
        requestStop(StopReason::Budget);
        return;
    }
    // An ARM instruction is 4 bytes, a Thumb one 2 (ARMv5 Thumb has no 32-bit instructions: bl is
    // a pair of two).
    if (crossesBudget(address, address, size / width, width)) return;
    const uint64_t before = count_.instructions();
    count_.count(size / width);
    observers_.block(address, size, before);
    control_.blockCounted();
    if (control_.spinsInExit(address, count_.lastBlock())) requestStop(StopReason::Exit);
    count_.follow(address, size);
    // A timeout or a signal stops the CPU from its own thread: Unicorn stopped from another one can
    // miss the stop while a trap or host call is being served, and run on.
    if (control_.outsideRaised()) [[unlikely]]
        takeOutsideStop();
    if (debugger_.interruptRequested()) {
        debugger_.interruptedBefore(address);
        uncountBlock();
        cpu_->stop();
    }
}

// The budget ends inside the instructions a block is about to count (count of them, from `from`):
// the CPU stops before the block, and a code hook at the instruction the budget ends before
// (translated into the block as it runs again) stops the run there, so a budget is exact. (The
// block hook runs before the block's first instruction, and a stop there keeps it from running.)
bool Board::crossesBudget(uint32_t address, uint32_t from, uint32_t count, unsigned width) {
    const uint64_t done = count_.instructions();
    const uint64_t budget = control_.budget();
    if (control_.budgetAt() != kNoAddress || done >= budget || done + count <= budget) return false;
    // The board counts a Thumb bl pair as the two instructions it is on ARMv5; the CPU runs it as
    // one (when it lies in one page), so a budget that ends between its halves ends after both:
    // at the block's end when the pair ends it, as a bl does.
    uint32_t at = from;
    for (uint64_t left = budget - done; left > 0;) {
        std::span<uint8_t> h = span(at, 2);
        const bool pair =
            width == 2 && !h.empty() && h[0] >> 3 == 0x1E && at % cpu_->pageSize() < cpu_->pageSize() - 3;
        at += pair ? 4 : width;
        left -= pair && left >= 2 ? 2 : 1;
    }
    if (at >= from + count * width) return false;
    control_.setBudgetAt(at);
    pauseAt_ = address;
    cpu_->stop();
    return true;
}

void Board::hookBudget(uc_engine*, uint64_t address, uint32_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t at = uint32_t(address);
    InstructionCount& k = b.count_;
    if (at < k.lastBlock() || at >= k.blockEnd()) return;
    const unsigned width = k.thumbBlock(k.lastBlock()) ? 2 : 4;
    const uint64_t before = k.instructions() - k.lastBlockInstructions() + (at - k.lastBlock()) / width;
    if (before < b.control_.budget()) return;
    // The counting hook ran first and counted this instruction, which does not run.
    b.history_.instructionNotRun();
    k.takeBackFrom(at);
    b.requestStop(StopReason::Budget);
}

void Board::uncountBlock() {
    if (count_.lastBlockInstructions() != 0) observers_.undo();
    count_.uncount();
    control_.blockUncounted();
}

// Once taken back, the block is not taken back again. (A second uncount would change nothing
// anyway: it takes back no instructions and leaves the block before as it was; the guard says so.)
bool Board::uncountBlockAt(uint32_t pc) {
    if (pc != count_.lastBlock() || count_.uncounted()) return false;
    uncountBlock();
    return true;
}

void Board::stopBefore(uint32_t pc) {
    uncountBlockAt(pc);
    cpu_->stop();
}

bool Board::onUndefined(uint32_t pc) {
    if (serveTrap(pc)) return true;
    if (cpu_->runThumbBlPrefix(pc)) {
        // Counted with the halfword after it as one pair; that halfword runs in a block of its own.
        count_.takeBackFrom(pc + 2);
        return true;
    }
    if (!control_.fault()) {
        const bool thumb = cpu_->thumb();
        std::span<uint8_t> insn = span(pc, thumb ? 2 : 4);
        if (insn.empty())
            fault("undefined instruction outside RAM", pc, 4);
        else
            fault(fmt::format("undefined instruction 0x{:0{}x} ({} state), not a trap word",
                              thumb ? uint32_t(insn[0]) << 8 | insn[1] : loadBe32(insn.data()), insn.size() * 2,
                              thumb ? "Thumb" : "ARM"),
                  pc, 4);
    }
    // Found by the CPU's watch rather than by Unicorn, it may sit inside a block that runs on past it.
    count_.takeBackFrom(pc + (cpu_->thumb() ? 2 : 4));
    return false;
}

bool Board::serveTrap(uint32_t pc) {
    if (cpu_->thumb()) return false;
    std::span<uint8_t> w = span(pc, 4);
    if (w.empty()) return false;
    const std::optional<uint32_t> number = decodeTrapWord(loadBe32(w.data()));
    if (!number) return false;

    KernelCall call;
    call.number = *number;
    call.pc = pc;
    const ServiceInfo* info = findService(*number);
    call.argc = info && info->words > 4 ? info->words : 4;
    for (unsigned i = 0; i < 4; ++i) call.args[i] = cpu_->reg(UC_ARM_REG_R0 + i);
    if (call.argc > 4) {
        // Arguments five onwards lie on the caller's stack, the fifth at sp.
        std::span<uint8_t> stack = span(cpu_->reg(UC_ARM_REG_SP), 4 * (call.argc - 4));
        if (stack.empty()) {
            fault(fmt::format("{}: stack arguments at sp=0x{:08x} lie outside RAM", info->name,
                              cpu_->reg(UC_ARM_REG_SP)),
                  pc, 11);
            return true;
        }
        for (unsigned i = 4; i < call.argc; ++i) call.args[i] = loadBe32(stack.data() + 4 * (i - 4));
    }
    observers_.hostCall(pc, HostCallKind::Kernel, call.number);
    const int32_t result = [&] {
        const auto date = count_.datedAt(pc);
        return kernel_->call(call);
    }();
    cpu_->setReg(UC_ARM_REG_R0, uint32_t(result));
    cpu_->setReg(UC_ARM_REG_PC, pc + 4);
    return true;
}

void Board::onSupervisorCall(uint32_t pcAfter) {
    const bool thumb = cpu_->thumb();
    std::span<uint8_t> insn = span(pcAfter - (thumb ? 2 : 4), thumb ? 2 : 4);
    bool semihosting = false;
    if (!insn.empty()) {
        semihosting = thumb ? (uint32_t(insn[0]) << 8 | insn[1]) == kSemihostingThumb
                            : (loadBe32(insn.data()) & 0x0FFFFFFF) == kSemihostingArm;
    }
    if (!semihosting) {
        // The report's registers and the debugger's PC are the SVC's own address, as the chip's LR_svc
        // and SPSR would give it, not Unicorn's PC past it.
        const uint32_t at = pcAfter - (thumb ? 2 : 4);
        cpu_->setReg(UC_ARM_REG_PC, at | (thumb ? 1u : 0u));
        fault("supervisor call that is not a semihosting call (the kernel takes no svc)", at, 4);
        return;
    }
    observers_.hostCall(pcAfter - (thumb ? 2 : 4), HostCallKind::Semihosting, cpu_->reg(UC_ARM_REG_R0));
    const Semihost::Result r = [&] {
        const auto date = count_.datedAt(pcAfter - (thumb ? 2 : 4));
        return semihost_->call(cpu_->reg(UC_ARM_REG_R0), cpu_->reg(UC_ARM_REG_R1));
    }();
    cpu_->setReg(UC_ARM_REG_R0, r.r0);
    if (r.exitRequested) {
        control_.semihostExited(r.exitStatus, r.exitReason);
        requestStop(StopReason::SemihostExit);
    }
}

void Board::onException(uint32_t number, uint32_t pc) {
    // Unicorn raises a data abort for an unaligned SWP, which the chip makes: unless --unaligned
    // fault asks for a stop, the CPU makes it as the chip does.
    constexpr uint32_t kDataAbort = 4;
    if (number == kDataAbort && unalignedAccess(pc, cpu_->thumb() ? 2 : 4, config_.unaligned != UnalignedMode::Fault))
        return;
    fault(fmt::format("CPU exception {} (the board installs no vectors)", number), pc, 5);
}

void Board::onDeviceAccess(const char* region, Access kind, uint32_t address, unsigned width, uint32_t value,
                           uint32_t pc) {
    observers_.deviceAccess(pc);
    if (!trace_.enabled()) return;
    trace_.event({{"ev", "mmio"},
                  {"region", region},
                  {"op", kind == Access::Load ? "load" : "store"},
                  {"addr", traceAddress(address)},
                  {"width", width},
                  {"value", value},
                  {"pc", traceAddress(pc)}});
}

void Board::onBusFault(const std::string& message, uint32_t, uint32_t pc) { fault("bus fault: " + message, pc, 7); }

// The CPU's fetch from a page outside RAM, which it stopped before: a fault at once.
void Board::onFetchRefused(uint32_t pc) {
    if ((pc & ~1u) == (config_.entryReturn & ~1u))
        fault("the application returned to the kernel", pc, 11);
    else
        fault(fmt::format("{}-bit instruction fetch at 0x{:08x}, outside application RAM", cpu_->thumb() ? 16 : 32, pc),
              pc, 11);
}

// The block stays counted as it started: the run goes on after a device access as a re-entry
// inside it, or stops as below.
void Board::onAccessNotMade(Cpu::AccessOutcome outcome, uint32_t pc, const std::string& why) {
    afterRefusedAccess(outcome, pc, "the board cannot perform this access: " + why, 4);
}

// A load or store the CPU did not complete: a fault (refused: why, with signal) or a stop before it.
void Board::afterRefusedAccess(Cpu::AccessOutcome outcome, uint32_t pc, const std::string& why, int signal) {
    switch (outcome) {
    case Cpu::AccessOutcome::Done: return;
    case Cpu::AccessOutcome::Stopped:
        // Stopped before the instruction, as at a breakpoint: it runs on resume and is counted then.
        history_.instructionNotRun();
        if (!uncountBlockAt(pc)) count_.takeBackFrom(pc);
        cpu_->stop();
        return;
    case Cpu::AccessOutcome::Refused: fault(why, pc, signal); break;
    case Cpu::AccessOutcome::Faulted: break;
    }
    // The instructions from pc on did not run; a data abort leaves the registers as they were.
    count_.takeBackFrom(pc);
}

// An access the CPU is about to make for a refused one: a watchpoint stops the CPU before it, as
// the memory hooks (hookWatch) do for accesses to RAM.
bool Board::stopBeforeAccess(uint32_t address, unsigned width, bool store) {
    return debugger_.stopsAccess(address, width, store);
}

// The CPU stopped before an instruction whose effect the board does not model.
void Board::onUnmodelled(const std::string& what, uint32_t pc) {
    fault(what, pc, 4);
    count_.takeBackFrom(pc);
}

void Board::onUnmapped(Access kind, bool fetch, uint32_t address, unsigned width, uint32_t pc) {
    if (fetch && (address & ~1u) == (config_.entryReturn & ~1u)) {
        fault("the application returned to the kernel", pc, 11);
        return;
    }
    const char* what = fetch ? "instruction fetch" : kind == Access::Load ? "load" : "store";
    // An unaligned access at the end of RAM, made as Unicorn makes it, runs past it.
    if (map::inAppRam(address, 1) && !map::inAppRam(address, width)) {
        fault(fmt::format("unaligned {}-bit {} at 0x{:08x} runs past the end of application RAM (Unicorn's bytes; "
                          "the ARM926 would use the aligned {} at 0x{:08x}, as --unaligned rotate does)",
                          width * 8, what, address, width == 4 ? "word" : "halfword", address & ~(width - 1)),
              pc, 11);
        return;
    }
    fault(fmt::format("{}-bit {} at 0x{:08x}, outside the memory map", width * 8, what, address), pc, 11);
}

void Board::startWatchdog() { control_.startWatchdog(); }

bool Board::takeOutsideStop() {
    if (!control_.takeOutsideStop()) return false;
    cpu_->stop();
    return true;
}

std::vector<int> Board::endFds() const { return control_.endFds(); }

void Board::traceStart() {
    if (startTraced_ || !trace_.enabled()) return;
    startTraced_ = true;
    // The settings that make this run what it is, so a trace says how to reproduce it.
    nlohmann::ordered_json ev{{"ev", "start"},
                              {"format", kTraceFormat},
                              {"entry", traceAddress(image_.entry)},
                              // Hex text: a JSON number loses 64-bit values above 2^53 in most readers (jq).
                              {"seed", fmt::format("0x{:x}", config_.crypto.seed)},
                              {"timerStart", config_.timerStart},
                              {"passes", config_.passes},
                              {"maxInstructions", config_.maxInstructions},
                              {"faults", config_.faults.describe()}};
    if (config_.unaligned != UnalignedMode::Off)
        ev["unaligned"] = config_.unaligned == UnalignedMode::Fault ? "fault" : "rotate";
    // A run from a saved board: the events that follow are those of the whole run from there on.
    if (config_.resume) ev["resumed"] = {{"passes", control_.currentPass()}, {"instructions", count_.instructions()}};
    trace_.event(ev);
}

void Board::execute(bool step) {
    traceStart();
    startWatchdog();
    while (!control_.stopped() && !debugger_.debugStopped()) {
        if (takeOutsideStop()) break;
        if (debugger_.takeInterrupt()) break;
        count_.startRun();
        const uc_err err = cpu_->run(cpu_->pc(), cpu_->thumb(), step ? 1 : 0);
        if (pausedForBoard()) continue;
        if (control_.stopped()) break;
        if (err != UC_ERR_OK) {
            if (!control_.fault()) fault(fmt::format("CPU stopped: {}", uc_strerror(err)), cpu_->pc(), 5);
            break;
        }
        if (step) {
            debugger_.stepEnded();
            break;
        }
        // Otherwise the CPU stopped for a reason already answered (an interrupt request that came as
        // it stopped): go on where it is.
    }
}

RunSummary Board::run() {
    execute(false);
    return summary();
}

}  // namespace iop
