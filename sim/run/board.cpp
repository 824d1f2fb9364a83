#include "sim/run/board.h"

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <sys/mman.h>

#include <fmt/format.h>

#include "sim/run/checkpoint.h"
#include "sim/run/faults.h"
#include "sim/run/fleet.h"
#include "sim/run/output_file.h"
#include "sim/run/saved_board.h"
#include "sim/cpu/memory_map.h"

namespace iop {

namespace {
// The CPSR the kernel enters _start with, as the chip has it: SVC mode (0x13), I and F set.
constexpr uint32_t kEntryCpsr = 0x000000D3;
constexpr uint32_t kSemihostingThumb = 0xDFAB;          // svc 0xAB
constexpr uint32_t kSemihostingArm = 0x0F123456;        // svc 0x123456, condition bits masked off

// Zeroed pages straight from the kernel: a board only pays for the RAM its guest touches.
uint8_t* allocateRam(uint32_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

void freeRam(uint8_t* p) { munmap(p, map::kAppRamSize); }
}  // namespace

const char* stopReasonName(StopReason r) {
    switch (r) {
    case StopReason::None: return "none";
    case StopReason::Exit: return "exit";
    case StopReason::PassLimit: return "pass limit";
    case StopReason::Duration: return "soak duration";
    case StopReason::Budget: return "instruction budget";
    case StopReason::Timeout: return "timeout";
    case StopReason::Fault: return "guest fault";
    case StopReason::SemihostExit: return "semihosting exit";
    case StopReason::Debugger: return "ended by the debugger";
    case StopReason::Signal: return "signal";
    case StopReason::HostError: return "host error";
    }
    return "?";
}

int RunSummary::processStatus() const {
    switch (reason) {
    case StopReason::Exit: return exitStatus.value_or(0) == 0 ? kExitOk : kExitAppFailed;
    case StopReason::SemihostExit: return exitStatus.value_or(1) == 0 ? kExitOk : kExitAppFailed;
    case StopReason::PassLimit:
    case StopReason::Duration: return kExitOk;
    case StopReason::Budget: return kExitBudget;
    case StopReason::Timeout: return kExitTimeout;
    case StopReason::Fault: return kExitGuestFault;
    case StopReason::Debugger: return kExitOk;
    case StopReason::Signal: return kExitSignalBase + signal;
    case StopReason::HostError: return kExitHostError;
    case StopReason::None: return kExitHostError;
    }
    return kExitHostError;
}

int RunSummary::boardStatus(uint64_t failureLines) const {
    if (!hostError.empty()) return kExitHostError;
    int status = processStatus();
    if (status == kExitOk && (failureLines > 0 || leds != 0)) status = kExitFailuresReported;
    // A service that broke its contract is the finding, whatever the application made of it.
    const bool applicationsEnd = status == kExitOk || status == kExitAppFailed || status == kExitFailuresReported;
    if (serviceViolations > 0 && applicationsEnd) return kExitServiceBroken;
    // A run asked to show a fault that never came has tested nothing of it: not a clean pass.
    if (status == kExitOk && !unappliedFaults.empty()) return kExitFaultNotApplied;
    return status;
}

Board::Board(const Image& image, BoardConfig config, Trace& trace)
    : image_(image),
      config_(std::move(config)),
      trace_(trace),
      appRam_(allocateRam(map::kAppRamSize), &freeRam),
      lowRam_(map::kBoundPageBase + map::kBoundPageSize, map::kLowRamSize),
      timer_(config_.timerStart,
             config_.wallClockTimer ? steadyClockTicks() : Timer::TimeSource([this] { return instructions_; })),
      devices_(map::kDevicePageBase) {
    loadInto(image_, std::span<uint8_t>(appRam_.get(), map::kAppRamSize), map::kAppRamBase);
    setWriteDeadline(std::nullopt);  // until this board's --timeout clock starts

    gpio_.setLedListener([this](uint8_t before, uint8_t after) {
        if (trace_.enabled()) trace_.event({{"ev", "led"}, {"from", before}, {"to", after}});
        if (config_.status && !muted_) config_.status(renderLeds(after));
    });
    devices_.attach(map::kTimerAddress - map::kDevicePageBase, 4, timer_);
    devices_.attach(map::kGpioBase - map::kDevicePageBase, map::kGpioEnd - map::kGpioBase, gpio_);

    crypto_ = std::make_unique<FaultLayer>(config_.crypto);
    if (!crypto_->canCheckpoint() &&
        (config_.checkpoints || config_.reverseInterval != 0 || config_.savePass || config_.resume))
        throw std::runtime_error(fmt::format("--service {}: a loaded service's objects cannot be checkpointed or saved",
                                             config_.crypto.library->name()));
    kernel_ = std::make_unique<Kernel>(*this, trace_, *crypto_);
    for (const ReturnOverride& o : config_.returnOverrides) kernel_->addOverride(o);
    outsideStop_ = config_.stopRequest ? config_.stopRequest : &processStopRequest();
    // A trace that cannot be written ends the run: a run whose record is lost is no run to rely on.
    // A write given up because the run had to end anyway (its timeout, a signal) names that stop.
    trace_.setErrorListener([this] {
        if (!takeOutsideStop()) requestStop(StopReason::HostError);
    });
    trace_.setClock([this] { return Trace::Stamp{eventInstructions(), currentPass()}; });
    ConsoleIo console = config_.console;
    console.write = [this](std::string_view text) { consoleWrite(text); };
    semihost_ = std::make_unique<Semihost>(*this, trace_, console, [this] { return instructions_; });
    semihost_->setEndFds(endFds());

    cpu_ = std::make_unique<Cpu>(*this);
    cpu_->mapRam(map::kAppRamBase, appRam_.get(), map::kAppRamSize);
    cpu_->mapDevice("lowram", map::kLowRamBase, map::kBoundPageBase + map::kBoundPageSize, lowRam_);
    cpu_->mapDevice("device", map::kDevicePageBase, map::kDevicePageSize, devices_);

    cpu_->setReg(UC_ARM_REG_R0, config_.entryArgument);
    cpu_->setReg(UC_ARM_REG_LR, config_.entryReturn);
    cpu_->setReg(UC_ARM_REG_SP, map::kAppRamBase + map::kAppRamSize);
    cpu_->setReg(UC_ARM_REG_PC, image_.entry & ~1u);
    // SVC mode, IRQ and FIQ masked, ARM state, flags clear (Unicorn's reset leaves Z set); E and A
    // stay as Unicorn runs on them, invisible to the guest and the debugger (chipCpsr).
    cpu_->setReg(UC_ARM_REG_CPSR, kEntryCpsr | kCpsrBigEndianData | kCpsrAbortMask);
    if (config_.count) count_ = CountResult{config_.count->label, 0, 0};
    // START:END may lie anywhere in a block (blocks begin where branches land, not where a person
    // points): each is an instruction hook of its own, which costs nothing elsewhere.
    if (config_.count && config_.count->end) {
        for (const uint32_t at : std::set<uint32_t>{config_.count->start, *config_.count->end}) {
            uc_hook h;
            if (uc_hook_add(cpu_->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hookCountMark), this, at, at) !=
                UC_ERR_OK)
                throw std::runtime_error(fmt::format("--count: cannot watch 0x{:08x}", at));
        }
    }
    if (config_.coverage) coverage_ = std::make_unique<CoverageRecorder>(config_.coverage);
    if (const Symbol* s = image_.find("doKeyGenTest")) passEntry_ = s->value;
    if (const Symbol* s = image_.find("exit")) {
        exitEntry_ = s->value;
        exitEnd_ = s->value + s->size;
    }
    budget_ = config_.maxInstructions != 0 ? config_.maxInstructions : UINT64_MAX;
    cpu_->addBlockHook(&Board::hookBlock, this);
    if (config_.unaligned != UnalignedMode::Off) checkAlignment();
    if (config_.resume) applySaved(*config_.resume);
    if (config_.checkpoints || config_.reverseInterval != 0)
        ram_ = std::make_unique<RamHistory>(std::vector<std::span<uint8_t>>{
            lowRam_.bytes(), std::span<uint8_t>(appRam_.get(), map::kAppRamSize)});
    if (config_.reverseInterval != 0) {
        reverse_ = std::make_unique<Reverse>();
        reverse_->interval = config_.reverseInterval;
        uc_hook h;
        if (uc_hook_add(cpu_->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hookPosition), this, 1, 0) !=
            UC_ERR_OK)
            throw std::runtime_error("cannot count instructions for running backwards");
        recordCheckpoint();
    }
}

// Every instruction in RAM gets a code hook, where the CPU looks at its accesses before it runs.
void Board::checkAlignment() {
    uc_hook h;
    const uint64_t end = uint64_t(map::kAppRamBase) + map::kAppRamSize - 1;
    uc_hook_add(cpu_->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hookInstruction), this, map::kAppRamBase,
                end);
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
    eventPc_ = pc;
    const bool unaligned = cpu_->unalignedAccess(pc, size, perform, outcome, why);
    eventPc_ = kNoAddress;
    if (!unaligned) return false;
    if (outcome == Cpu::AccessOutcome::Done) {
        // PC moved on: the rest of the block runs as a block of its own and is counted there.
        takeBackFrom(pc + size);
        return true;
    }
    afterRefusedAccess(outcome, pc, why, 7);
    return true;
}

// The trace outlives the board (its owner closes it afterwards, and a failure may show only then):
// neither its listener nor its clock may reach a board that is gone.
Board::~Board() {
    trace_.setClock({});
    trace_.setErrorListener(nullptr);
    stopWatchdog();
}

// An event's instruction count: what ran before the instruction that made it (a trap word, a host
// call, a device access, a fault). Blocks are counted whole as they start, so the rest of the
// block is taken off; elsewhere (start, stop) it is the count itself.
uint64_t Board::eventInstructions() {
    const uint32_t at = eventPc_;
    if (at == kNoAddress || at < lastBlock_ || at >= blockEnd_) return instructions_;
    return instructions_ - lastBlockInstructions_ + (at - lastBlock_) / (thumbBlock(lastBlock_) ? 2 : 4);
}

std::span<uint8_t> Board::span(uint32_t addr, uint32_t len) {
    if (map::inLowRam(addr, len)) return lowRam_.bytes().subspan(addr - map::kLowRamBase, len);
    if (map::inAppRam(addr, len)) return {appRam_.get() + (addr - map::kAppRamBase), len};
    return {};
}

std::span<uint8_t> Board::writable(uint32_t addr, uint32_t len) {
    return map::wordWritable(addr, len) ? span(addr, len) : std::span<uint8_t>{};
}

std::string Board::functionAt(uint32_t addr) const {
    const Symbol* s = image_.containing(addr);
    return s ? s->name : "?";
}

// The instruction set of a block, from the CPU state as it starts. Reading CPSR costs as much as
// the rest of the block hook, so the state is read once for each block address and kept (a debugger
// writing CPSR clears what was kept): code that enters one address in both states is not counted
// exactly, and no code of a real program does.
bool Board::thumbBlock(uint32_t address) {
    uint32_t& e = modes_[(address >> 1) & (modes_.size() - 1)];
    if ((e & ~1u) != address) e = address | (cpu_->thumb() ? 1u : 0u);
    return e & 1u;
}

void Board::forgetModes() { modes_.fill(kNoMode); }

// The block now running, and the one before (a debugger stop before a block takes it back).
inline void Board::followBlock(uint32_t address, uint32_t size) {
    previousBlock_ = lastBlock_;
    lastBlock_ = address;
    previousBlockEnd_ = blockEnd_;
    blockEnd_ = address + size;
}

// Most blocks need nothing but counting; they take this path without a further call.
void Board::hookBlock(uc_engine*, uint64_t address64, uint32_t size, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t address = uint32_t(address64);
    const uint32_t n = b.thumbBlock(address) ? size / 2 : size / 4;
    const bool plain = !b.resumeInside_ && !b.count_ && !b.coverage_ && !b.inExit_ && !b.savePending_ &&
                       address != b.passEntry_ && address != b.exitEntry_ &&
                       b.instructions_ + n <= b.budget_ && !b.timeout_.raised() && !b.outsideStop_->raised() &&
                       !b.interrupted_.load(std::memory_order_relaxed);
    if (!plain) [[unlikely]] {
        b.onBlock(address, size);
        return;
    }
    b.uncounted_ = false;
    b.lastBlockInstructions_ = n;
    b.instructions_ += n;
    b.lastBlockPass_ = false;
    b.followBlock(address, size);
}

void Board::requestStop(StopReason reason) {
    StopReason expected = StopReason::None;
    stop_.compare_exchange_strong(expected, reason);
    if (cpu_) cpu_->stop();
}

void Board::fault(std::string message, uint32_t pc, int signal) {
    if (!fault_) fault_ = Fault{std::move(message), pc, functionAt(pc), signal};
    if (trace_.enabled()) {
        const uint32_t outer = std::exchange(eventPc_, pc);
        trace_.event({{"ev", "fault"}, {"message", fault_->message}, {"pc", pc}, {"function", fault_->function}});
        eventPc_ = outer;
    }
    requestStop(StopReason::Fault);
}

// A function per call: entered by a call and left by its return, both of which begin blocks.
void Board::countBlock(uint32_t address, uint64_t before) {
    const CountSpec& spec = *config_.count;
    if (spec.end) return;  // START:END: countMark
    if (!countOpen_.empty() && address == countOpen_.back().first) {
        count_->instructions += before - countOpen_.back().second;
        ++count_->calls;
        countOpen_.pop_back();
    }
    if (address == spec.start) countOpen_.push_back({cpu_->reg(UC_ARM_REG_LR) & ~1u, before});
}

void Board::hookCountMark(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<Board*>(user)->countMark(uint32_t(address));
}

// About to execute the instruction at START or END: what ran before it is the block's
// instructions up to it, on top of what ran before the block.
void Board::countMark(uint32_t at) {
    const uint64_t before =
        instructions_ - lastBlockInstructions_ + (at - lastBlock_) / (thumbBlock(lastBlock_) ? 2 : 4);
    const CountSpec& spec = *config_.count;
    if (!countOpen_.empty() && at == countOpen_.back().first) {
        count_->instructions += before - countOpen_.back().second;
        ++count_->calls;
        countOpen_.pop_back();
    }
    if (at == spec.start && countOpen_.empty()) countOpen_.push_back({*spec.end, before});
}

void Board::onBlock(uint32_t address, uint32_t size) {
    const unsigned width = thumbBlock(address) ? 2 : 4;
    if (resumeInside_) {
        // The rest of a block the debugger stopped inside: only what lies past its end is new.
        if (address > lastBlock_ && address < blockEnd_) {
            const uint32_t end = address + size;
            const uint32_t extra = end > blockEnd_ ? (end - blockEnd_) / width : 0;
            if (crossesBudget(address, blockEnd_, extra, width)) return;
            resumeInside_ = false;
            uncounted_ = false;
            instructions_ += extra;
            lastBlockInstructions_ += extra;
            blockEnd_ = std::max(blockEnd_, end);
            return;
        }
        resumeInside_ = false;
    }
    if (instructions_ >= budget_) {
        // The block before ended on the budget: this one does not run, and is not counted.
        pauseAt_ = address;
        requestStop(StopReason::Budget);
        return;
    }
    // An ARM instruction is 4 bytes, a Thumb one 2 (ARMv5 Thumb has no 32-bit instructions: bl is
    // a pair of two).
    if (crossesBudget(address, address, size / width, width)) return;
    uncounted_ = false;
    const uint64_t before = instructions_;
    lastBlockInstructions_ = size / width;
    instructions_ += lastBlockInstructions_;
    if (count_) countBlock(address, before);
    if (coverage_) coverage_->block(address, size);
    lastBlockPass_ = address == passEntry_;
    if (lastBlockPass_) {
        const uint64_t entries = passEntries_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (config_.savePass && entries == *config_.savePass + 1 && !saved_) savePending_ = true;
        else if (entries > config_.passes && config_.passes != 0) requestStop(StopReason::PassLimit);
        else if (entries > 1 && stopAtPass_.load(std::memory_order_relaxed)) requestStop(StopReason::Duration);
    } else if (inExit_ && address == lastBlock_ && address >= exitEntry_ && address < exitEnd_) {
        requestStop(StopReason::Exit);  // spinning in exit's final loop, which may be its first block
    } else if (address == exitEntry_) {
        exitStatus_ = int32_t(cpu_->reg(UC_ARM_REG_R0));
        inExit_ = true;
    }
    followBlock(address, size);
    if (savePending_) {
        pauseAt_ = address;  // the board is written as it is before this block
        uncountBlock();
        cpu_->stop();
        return;
    }
    // A timeout or a signal stops the CPU from its own thread: Unicorn stopped from another one can
    // miss the stop while a trap or host call is being served, and run on.
    if (timeout_.raised() | outsideStop_->raised()) [[unlikely]]
        takeOutsideStop();
    if (interrupted_.load(std::memory_order_relaxed)) {
        interruptedAt_ = address;
        uncountBlock();
        cpu_->stop();
    }
}

// The budget ends inside the instructions a block is about to count (count of them, from `from`):
// the CPU stops before the block, and a code hook at the instruction the budget ends before
// (translated into the block as it runs again) stops the run there, so a budget is exact. (The
// block hook runs before the block's first instruction, and a stop there keeps it from running.)
bool Board::crossesBudget(uint32_t address, uint32_t from, uint32_t count, unsigned width) {
    if (budgetAt_ != kNoAddress || instructions_ >= budget_ || instructions_ + count <= budget_) return false;
    // The board counts a Thumb bl pair as the two instructions it is on ARMv5; the CPU runs it as
    // one (when it lies in one page), so a budget that ends between its halves ends after both:
    // at the block's end when the pair ends it, as a bl does.
    uint32_t at = from;
    for (uint64_t left = budget_ - instructions_; left > 0;) {
        std::span<uint8_t> h = span(at, 2);
        const bool pair =
            width == 2 && !h.empty() && h[0] >> 3 == 0x1E && at % cpu_->pageSize() < cpu_->pageSize() - 3;
        at += pair ? 4 : width;
        left -= pair && left >= 2 ? 2 : 1;
    }
    if (at >= from + count * width) return false;
    budgetAt_ = at;
    pauseAt_ = address;
    cpu_->stop();
    return true;
}

void Board::hookBudget(uc_engine*, uint64_t address, uint32_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    const uint32_t at = uint32_t(address);
    if (at < b.lastBlock_ || at >= b.blockEnd_) return;
    const unsigned width = b.thumbBlock(b.lastBlock_) ? 2 : 4;
    const uint64_t before = b.instructions_ - b.lastBlockInstructions_ + (at - b.lastBlock_) / width;
    if (before < b.budget_) return;
    if (Reverse* r = b.reverse_.get()) {
        // The counting hook ran first and counted this instruction, which does not run.
        --b.position_;
        r->played = r->playedBefore;
    }
    b.takeBackFrom(at);
    b.requestStop(StopReason::Budget);
}

// A debugger stop before a block's first instruction: the block did not run, so it is counted
// again (once) when the run resumes there. Take back what counting it did.
void Board::uncountBlock() {
    instructions_ -= lastBlockInstructions_;
    if (coverage_ && lastBlockInstructions_ != 0) coverage_->undoLast();
    if (lastBlockPass_) passEntries_.fetch_sub(1, std::memory_order_relaxed);
    lastBlock_ = previousBlock_;
    blockEnd_ = previousBlockEnd_;
    lastBlockInstructions_ = 0;
    lastBlockPass_ = false;
    uncounted_ = true;
}

bool Board::onUndefined(uint32_t pc) {
    if (serveTrap(pc)) return true;
    if (cpu_->runThumbBlPrefix(pc)) {
        // Counted with the halfword after it as one pair; that halfword runs in a block of its own.
        takeBackFrom(pc + 2);
        return true;
    }
    if (!fault_) {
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
    eventPc_ = pc;
    const int32_t result = kernel_->call(call);
    eventPc_ = kNoAddress;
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
    eventPc_ = pcAfter - (thumb ? 2 : 4);
    const Semihost::Result r = semihost_->call(cpu_->reg(UC_ARM_REG_R0), cpu_->reg(UC_ARM_REG_R1));
    eventPc_ = kNoAddress;
    cpu_->setReg(UC_ARM_REG_R0, r.r0);
    if (r.exitRequested) {
        exitStatus_ = r.exitStatus;
        semihostExit_ = r.exitReason;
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
    if (!trace_.enabled()) return;
    trace_.event({{"ev", "mmio"},
                  {"region", region},
                  {"op", kind == Access::Load ? "load" : "store"},
                  {"addr", address},
                  {"width", width},
                  {"value", value},
                  {"pc", pc}});
}

void Board::onBusFault(const std::string& message, uint32_t, uint32_t pc) { fault("bus fault: " + message, pc, 7); }

// A fault at pc: the block was counted whole as it started, but the instructions from pc on never ran.
void Board::takeBackFrom(uint32_t pc) {
    if (pc < lastBlock_ || pc >= blockEnd_) return;
    const uint32_t rest = (blockEnd_ - pc) / (thumbBlock(lastBlock_) ? 2 : 4);
    instructions_ -= rest;
    lastBlockInstructions_ -= rest;
    blockEnd_ = pc;
}

// The TLB refused a page outside RAM: the CPU stopped exactly at the instruction, before it ran.
// A fetch is a fault at once; a load or store the CPU performs itself, so the device answers it
// (or refuses it, a bus fault) and an unmapped address is reported, both at this PC. The block
// stays counted as it started: the run goes on after the instruction as a re-entry inside it.
void Board::serveRefusal(const Cpu::Refusal& refusal) {
    const uint32_t pc = cpu_->pc();
    const bool thumb = cpu_->thumb();
    if (refusal.type == UC_MEM_FETCH) {
        if ((pc & ~1u) == (config_.entryReturn & ~1u))
            fault("the application returned to the kernel", pc, 11);
        else
            fault(fmt::format("{}-bit instruction fetch at 0x{:08x}, outside application RAM", thumb ? 16 : 32, pc), pc,
                  11);
        return;
    }
    std::string why;
    // The device's trace events, and a bus fault's, are dated at this instruction.
    eventPc_ = pc;
    const Cpu::AccessOutcome outcome = cpu_->performAccess(pc, thumb, why);
    eventPc_ = kNoAddress;
    if (outcome == Cpu::AccessOutcome::Done) return;
    afterRefusedAccess(outcome, pc, "the board cannot perform this access: " + why, 4);
}

// A load or store the CPU did not complete: a fault (refused: why, with signal) or a stop before it.
void Board::afterRefusedAccess(Cpu::AccessOutcome outcome, uint32_t pc, const std::string& why, int signal) {
    switch (outcome) {
    case Cpu::AccessOutcome::Done: return;
    case Cpu::AccessOutcome::Stopped:
        // Stopped before the instruction, as at a breakpoint: it runs on resume and is counted then.
        if (reverse_) {
            --position_;
            reverse_->played = reverse_->playedBefore;
        }
        if (pc == lastBlock_ && !uncounted_) uncountBlock();
        else takeBackFrom(pc);
        cpu_->stop();
        return;
    case Cpu::AccessOutcome::Refused: fault(why, pc, signal); break;
    case Cpu::AccessOutcome::Faulted: break;
    }
    // The instructions from pc on did not run; a data abort leaves the registers as they were.
    takeBackFrom(pc);
}

// A store the CPU is about to make for a refused access: a watchpoint stops the CPU before it, as
// the memory hook (hookWatch) does for stores to RAM.
bool Board::stopBeforeStore(uint32_t address, unsigned width) { return watchHit(address, width); }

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

void Board::startWatchdog() {
    if (watchdogStarted_ || config_.timeoutSeconds <= 0) return;
    watchdogStarted_ = true;
    // A reader that takes nothing must not hold this thread's writes (console, trace) past it.
    setWriteDeadline(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(config_.timeoutSeconds)));
    watchdog_ = std::thread([this] {
        std::unique_lock lock(watchdogLock_);
        if (!watchdogCv_.wait_for(lock, std::chrono::duration<double>(config_.timeoutSeconds),
                                  [this] { return watchdogDone_; }))
            timeout_.raise(SIGALRM);
    });
}

// A signal wins over a timeout that came with it: the person asked for the stop.
bool Board::takeOutsideStop() {
    if (const int why = outsideStop_->raised()) {
        StopReason expected = StopReason::None;
        if (why == kStopOutputFailed) stop_.compare_exchange_strong(expected, StopReason::HostError);
        else if (stop_.compare_exchange_strong(expected, StopReason::Signal)) signal_ = why;
    } else if (timeout_.raised()) {
        StopReason expected = StopReason::None;
        stop_.compare_exchange_strong(expected, StopReason::Timeout);
    } else {
        return false;
    }
    cpu_->stop();
    return true;
}

std::vector<int> Board::endFds() const { return {timeout_.fd(), outsideStop_->fd()}; }

void Board::stopWatchdog() {
    {
        std::lock_guard lock(watchdogLock_);
        watchdogDone_ = true;
    }
    watchdogCv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
}

void Board::traceStart() {
    if (startTraced_ || !trace_.enabled()) return;
    startTraced_ = true;
    // The settings that make this run what it is, so a trace says how to reproduce it.
    nlohmann::ordered_json ev{{"ev", "start"},
                              {"entry", image_.entry},
                              // Hex text: a JSON number loses 64-bit values above 2^53 in most readers (jq).
                              {"seed", fmt::format("0x{:x}", config_.crypto.seed)},
                              {"timerStart", config_.timerStart},
                              {"passes", config_.passes},
                              {"maxInstructions", config_.maxInstructions},
                              {"faults", describeFaults(config_)}};
    if (config_.unaligned != UnalignedMode::Off)
        ev["unaligned"] = config_.unaligned == UnalignedMode::Fault ? "fault" : "rotate";
    // A run from a saved board: the events that follow are those of the whole run from there on.
    if (config_.resume) ev["resumed"] = {{"passes", passEntries_.load()}, {"instructions", instructions_}};
    trace_.event(ev);
}

void Board::execute(bool step) {
    traceStart();
    startWatchdog();
    while (stop_.load() == StopReason::None && debugStop_ == DebugStop::None) {
        if (takeOutsideStop()) break;
        if (interrupted_.exchange(false)) {
            debugStop_ = DebugStop::Interrupted;
            break;
        }
        resumeInside_ = !uncounted_;
        uc_err err = cpu_->run(cpu_->pc(), cpu_->thumb(), step ? 1 : 0);
        if (pausedForBoard()) continue;
        if (stop_.load() != StopReason::None) break;
        if (err == UC_ERR_EXCEPTION) {
            if (const std::optional<Cpu::Refusal> refusal = cpu_->takeRefusal()) {
                serveRefusal(*refusal);
                if (stop_.load() != StopReason::None) break;
                err = UC_ERR_OK;
            }
        }
        if (err != UC_ERR_OK) {
            if (!fault_) fault(fmt::format("CPU stopped: {}", uc_strerror(err)), cpu_->pc(), 5);
            break;
        }
        if (step) {
            if (debugStop_ == DebugStop::None) debugStop_ = DebugStop::Step;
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

RunSummary Board::summary() {
    stopWatchdog();
    takeOutsideStop();  // one that came while nothing ran (a debugger waiting, a stop before the first block)
    RunSummary s;
    s.reason = stop_.load();
    s.signal = signal_;
    s.semihostReason = semihostExit_;
    s.exitStatus = exitStatus_;
    s.passes = passesDone();
    // Stopped before doKeyGenTest's first instruction (a breakpoint there, a saved board): the pass
    // before it is complete, though this entry is not counted yet.
    if (uncounted_ && (cpu_->pc() & ~1u) == passEntry_) s.passes = passEntries_.load();
    if (s.reason == StopReason::PassLimit) s.passes = config_.passes;
    s.instructions = instructions_;
    s.leds = gpio_.leds();
    s.liveObjects = crypto_->liveObjects();
    const std::string leak = crypto_->instance().checkObjects();
    s.serviceViolations = crypto_->instance().violations();
    s.firstViolation = crypto_->instance().firstViolation();
    s.fault = fault_;
    s.count = count_;
    if (coverage_) s.coverage = std::make_shared<const CoverageRecord>(coverage_->record());
    s.earlierFailures = earlierFailures_;
    if (config_.resume) s.resumedAfter = config_.resume->state.passEntries;
    const FaultLayer::State crypto = crypto_->state();
    s.unappliedFaults = unappliedFaults(config_, kernel_->counts(), crypto.encryptCalls, crypto.sharedKeyCalls);
    s.hostError = hostError_;
    // A board to save at a pass the run never reached: the file the person asked for is missing.
    // A run the person ended (a signal, the debugger's kill) keeps that stop's status.
    if (config_.savePass && !saved_ && s.hostError.empty() && s.reason != StopReason::Signal &&
        s.reason != StopReason::Debugger) {
        s.hostError = fmt::format("--save-at {} {}: never reached, no board written: the run stopped after {} "
                                  "complete passes ({})",
                                  *config_.savePass, config_.savePath, s.passes, stopReasonName(s.reason));
    }
    for (int i = 0; i < 17; ++i) s.registers[i] = readRegister(unsigned(i));
    if (trace_.enabled() && !stopTraced_) {
        stopTraced_ = true;
        if (!leak.empty()) trace_.event({{"ev", "violation"}, {"text", leak}});
        nlohmann::ordered_json ev{{"ev", "stop"}, {"reason", stopReasonName(s.reason)}, {"passes", s.passes},
                                  {"instructions", s.instructions}};
        if (s.exitStatus) ev["status"] = *s.exitStatus;
        if (s.reason == StopReason::Signal) ev["signal"] = s.signal;
        if (!s.unappliedFaults.empty()) {
            nlohmann::ordered_json unapplied = nlohmann::ordered_json::array();
            for (const UnappliedFault& f : s.unappliedFaults)
                unapplied.push_back({{"setting", f.setting}, {"service", f.service}, {"calls", f.calls}});
            ev["unappliedFaults"] = unapplied;
        }
        if (s.semihostReason) {
            const char* name = exitReasonName(*s.semihostReason);
            ev["exitReason"] = name ? std::string(name) : fmt::format("0x{:x}", *s.semihostReason);
        }
        // What the run's summary says of it, so a trace alone tells how the run ended.
        const uint64_t failures = consoleFailures_ + (isFailureLine(consoleLine_) ? 1 : 0);
        ev["boardStatus"] = s.boardStatus(failures);
        ev["failureLines"] = failures;
        ev["leds"] = s.leds;
        trace_.event(std::move(ev));
    }
    return s;
}

}  // namespace iop
