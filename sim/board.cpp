/*
 * Runs one guest application on an emulated ARM CPU, wiring RAM, timer, GPIO, kernel services and
 * semihosting together and deciding when and why the run ends. The constructor loads the image and
 * sets the entry registers; execute() then re-enters the CPU until a stop reason or a debugger
 * stop is set. While the guest runs, the CPU calls back into the on... methods, which count
 * blocks, serve kernel traps and turn bad accesses into faults. Two kinds of stop are kept apart:
 * stop_ is final and its first reason wins, while debugStop_ is cleared by each resume() that
 * still runs. The block counters are advanced before a block runs, so a debugger stop ahead of it
 * has to take them back.
 */
#include "sim/board.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/mman.h>

#include <fmt/format.h>

#include "sim/faults.h"
#include "sim/memory_map.h"

namespace iop {

namespace {
// The address the kernel hands to _start as its return address: outside the map, so an
// application that returned to the kernel stops with a clear fault instead of running on.
constexpr uint32_t kKernelReturn = 0xFFFF0000;
// The E bit of the CPSR: while it is set, data accesses are big-endian, which is the order
// loadBe32 expects of guest memory.
constexpr uint32_t kCpsrBigEndianData = 1u << 9;
constexpr uint32_t kSemihostingThumb = 0xDFAB;          // svc 0xAB
// The condition lives in the top four bits, so the always-executed form 0xEF123456 masks to
// 0x0F123456 and matches.
constexpr uint32_t kSemihostingArm = 0x0F123456;        // svc 0x123456, condition bits masked off
// The position is the register number used by readRegister, writeRegister and RunSummary: 0 to 15
// are r0 to pc, 16 is the CPSR.
constexpr int kRegisterIds[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                  UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                  UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                  UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC,
                                  UC_ARM_REG_CPSR};

// Zeroed pages straight from the kernel: a board only pays for the RAM its guest touches.
uint8_t* allocateRam(uint32_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not a null pointer, so a null test would miss
    // it.
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

// munmap needs the length of the mapping, and a deleter receives only the pointer. The size here
// must therefore stay the one the constructor passes to allocateRam.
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
    }
    // Reached only by a value outside the enumeration, since the cases above all return.
    return "?";
}

// Maps the stop reason to the host process's exit code. A guest exit passes with status 0 or with
// no status recorded, and any other status becomes kExitAppFailed rather than being handed on.
// Ending by pass limit, soak duration or debugger counts as success; a board that never stopped is
// reported as a host error.
int RunSummary::processStatus() const {
    switch (reason) {
    case StopReason::Exit: return exitStatus.value_or(0) == 0 ? kExitOk : kExitAppFailed;
    case StopReason::SemihostExit: return exitStatus.value_or(0) == 0 ? kExitOk : kExitAppFailed;
    case StopReason::PassLimit:
    case StopReason::Duration: return kExitOk;
    case StopReason::Budget: return kExitBudget;
    case StopReason::Timeout: return kExitTimeout;
    case StopReason::Fault: return kExitGuestFault;
    case StopReason::Debugger: return kExitOk;
    case StopReason::None: return kExitHostError;
    }
    return kExitHostError;
}

// The order of the body matters: the image is loaded before the CPU exists, the devices are
// attached before their page is mapped, and the registers are set once the CPU is there. Without a
// wall clock the timer reads instructions_ through this, so guest time advances with executed
// blocks and does not depend on the host's speed.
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

    gpio_.setLedListener([this](uint8_t before, uint8_t after) {
        if (trace_.enabled()) trace_.event({{"ev", "led"}, {"from", before}, {"to", after}});
        if (config_.status) config_.status(renderLeds(after));
    });
    devices_.attach(map::kTimerAddress - map::kDevicePageBase, 4, timer_);
    devices_.attach(map::kGpioBase - map::kDevicePageBase, map::kGpioEnd - map::kGpioBase, gpio_);

    crypto_ = std::make_unique<CryptoService>(config_.crypto);
    kernel_ = std::make_unique<Kernel>(*this, trace_, *crypto_);
    for (const ReturnOverride& o : config_.returnOverrides) kernel_->addOverride(o);
    semihost_ = std::make_unique<Semihost>(*this, trace_, config_.console, [this] { return instructions_; });

    cpu_ = std::make_unique<Cpu>(*this);
    cpu_->mapRam(map::kAppRamBase, appRam_.get(), map::kAppRamSize);
    cpu_->mapDevice("lowram", map::kLowRamBase, map::kBoundPageBase + map::kBoundPageSize, lowRam_);
    cpu_->mapDevice("device", map::kDevicePageBase, map::kDevicePageSize, devices_);
    // The kernel's stubs, found by name: their trap words are served on the fast path.
    uint32_t stubsBegin = 0xFFFFFFFF, stubsEnd = 0;
    for (const ServiceInfo& service : kServices)
        if (const Symbol* s = image_.find(service.name)) {
            // The window grows to the smallest range that holds the stubs found, so it may also
            // cover other code between them. Serving is still decided word by word in serveTrap.
            stubsBegin = std::min(stubsBegin, s->value);
            stubsEnd = std::max(stubsEnd, s->value + s->size);
        }
    cpu_->addTrapWindow(stubsBegin, stubsEnd);

    // The kernel enters the application at its entry point with its first argument (0) and a
    // return address outside the map.
    cpu_->setReg(UC_ARM_REG_R0, 0);
    cpu_->setReg(UC_ARM_REG_LR, kKernelReturn);
    // The stack grows downwards, so sp starts one past the last byte of RAM and the first push
    // lands just below it.
    cpu_->setReg(UC_ARM_REG_SP, map::kAppRamBase + map::kAppRamSize);
    cpu_->setReg(UC_ARM_REG_PC, image_.entry & ~1u);
    // Having a value in count_ is what makes onBlock call countBlock; without a count in the
    // configuration it stays empty.
    if (config_.count) count_ = CountResult{config_.count->label, 0, 0};
    if (const Symbol* s = image_.find("doKeyGenTest")) passEntry_ = s->value;
    if (const Symbol* s = image_.find("exit")) {
        exitEntry_ = s->value;
        exitEnd_ = s->value + s->size;
    }
    // ARM-state code (start-up, trap stubs) counts 4 bytes an instruction, Thumb code 2.
    for (const Symbol& s : image_.symbols) {
        if (s.type != Symbol::Type::Function || s.thumb || s.size == 0) continue;
        // Functions that touch are merged to keep the list short for isArm, which scans it for
        // blocks. For example 0x100 to 0x110 followed by 0x110 to 0x130 becomes one range, 0x100
        // to 0x130. Only the last range is compared, so symbols out of address order simply stay
        // separate.
        if (!armRanges_.empty() && armRanges_.back().second == s.value)
            armRanges_.back().second = s.value + s.size;
        else
            armRanges_.push_back({s.value, s.value + s.size});
    }
}

// The watchdog thread uses this board, so it must be joined before the members are destroyed;
// destroying a joinable std::thread would also terminate the process.
Board::~Board() { stopWatchdog(); }

// Host view of guest memory. The whole range has to lie in one of the two RAMs; an empty span
// tells the caller it does not, and device registers are not reachable this way.
std::span<uint8_t> Board::span(uint32_t addr, uint32_t len) {
    if (map::inLowRam(addr, len)) return lowRam_.bytes().subspan(addr - map::kLowRamBase, len);
    if (map::inAppRam(addr, len)) return {appRam_.get() + (addr - map::kAppRamBase), len};
    return {};
}

std::string Board::functionAt(uint32_t addr) const {
    const Symbol* s = image_.containing(addr);
    return s ? s->name : "?";
}

bool Board::isArm(uint32_t addr) const {
    for (const auto& [lo, hi] : armRanges_)
        if (addr >= lo && addr < hi) return true;
    return false;
}

// The first reason to arrive is kept: the exchange succeeds only while stop_ is still None, so a
// timeout that comes after a fault does not replace it. This is called from the watchdog thread as
// well as from the CPU's callbacks, hence the atomic exchange.
void Board::requestStop(StopReason reason) {
    StopReason expected = StopReason::None;
    stop_.compare_exchange_strong(expected, reason);
    cpu_->stop();
}

// Keeps the first fault, since later ones may only be its consequences. A repeated call traces
// that first message and function again, with the new pc.
void Board::fault(std::string message, uint32_t pc, int signal) {
    if (!fault_) fault_ = Fault{std::move(message), pc, functionAt(pc), signal};
    if (trace_.enabled())
        trace_.event({{"ev", "fault"}, {"message", fault_->message}, {"pc", pc}, {"function", fault_->function}});
    requestStop(StopReason::Fault);
}

// Works on before, the total ahead of this block, so the block at the start address is included
// and the one at the end address is not. Entered at 1000 and left at 1250, a count adds 250. Open
// counts form a stack, so a recursive call is closed innermost first, and its instructions also
// fall within the outer call's.
void Board::countBlock(uint32_t address, uint64_t before) {
    const CountSpec& spec = *config_.count;
    // Closing comes before opening: a block that ends one count and begins the next must do both,
    // in that order.
    if (!countOpen_.empty() && address == countOpen_.back().first) {
        count_->instructions += before - countOpen_.back().second;
        ++count_->calls;
        countOpen_.pop_back();
    }
    if (address == spec.start) {
        if (spec.end) {
            // In a range count, reaching the start again before the end does not restart or nest
            // the count.
            if (countOpen_.empty()) countOpen_.push_back({*spec.end, before});
        } else {
            // On entry lr holds the return address, with bit 0 set for a Thumb caller. Block
            // addresses are even, so the bit has to go before the two are compared.
            countOpen_.push_back({cpu_->reg(UC_ARM_REG_LR) & ~1u, before});
        }
    }
}

// Called ahead of a block's execution, and counts the block whole: 12 bytes are 3 instructions in
// ARM state and 6 in Thumb. All the run's own limits are tested here, so they take effect at block
// boundaries.
void Board::onBlock(uint32_t address, uint32_t size) {
    const uint64_t before = instructions_;
    lastBlockInstructions_ = isArm(address) ? size / 4 : size / 2;
    instructions_ += lastBlockInstructions_;
    if (count_) countBlock(address, before);
    lastBlockPass_ = address == passEntry_;
    if (lastBlockPass_) {
        const uint64_t entries = passEntries_.fetch_add(1, std::memory_order_relaxed) + 1;
        // A pass is known to be complete when the next one begins. With passes set to 3, the
        // fourth entry stops the run; 0 means no limit.
        if (entries > config_.passes && config_.passes != 0) requestStop(StopReason::PassLimit);
        else if (entries > 1 && stopAtPass_.load(std::memory_order_relaxed)) requestStop(StopReason::Duration);
    } else if (address == exitEntry_) {
        // The status is exit's first argument, so it must be read at the entry block, before the
        // function reuses r0.
        exitStatus_ = int32_t(cpu_->reg(UC_ARM_REG_R0));
        inExit_ = true;
    } else if (inExit_ && address == lastBlock_ && address >= exitEntry_ && address < exitEnd_) {
        requestStop(StopReason::Exit);  // spinning in exit's final loop
    }
    // One step of history, enough for uncountBlock to take back the latest block and no more.
    previousBlock_ = lastBlock_;
    lastBlock_ = address;
    if (config_.maxInstructions != 0 && instructions_ >= config_.maxInstructions) requestStop(StopReason::Budget);
    // Comes last because uncountBlock restores lastBlock_ and the counters from the values stored
    // above. The flag itself is left set for execute(), which turns it into
    // DebugStop::Interrupted.
    if (interrupted_.load(std::memory_order_relaxed)) {
        interruptedAt_ = address;
        uncountBlock();
        cpu_->stop();
    }
}

// A debugger stop before a block's first instruction: the block did not run, so it is counted
// again (once) when the run resumes there. Take back what counting it did.
void Board::uncountBlock() {
    instructions_ -= lastBlockInstructions_;
    if (lastBlockPass_) passEntries_.fetch_sub(1, std::memory_order_relaxed);
    lastBlock_ = previousBlock_;
    // Zero makes a second call before the next block take back no further instructions or passes.
    lastBlockInstructions_ = 0;
    lastBlockPass_ = false;
}

bool Board::onUndefined(uint32_t pc) { return serveTrap(pc); }

bool Board::onTrapWindow(uint32_t pc) {
    // A single step takes the undefined-instruction path, which ends the step where it should.
    if (stepping_) return false;
    // This hook runs before any breakpoint's: a breakpoint on the trap word must stop first.
    if (!breakpoints_.empty() && breakpoints_.count(pc)) {
        // Standing on the breakpoint after a resume: the skip is used up here, once, just as
        // hookBreakpoint does for ordinary instructions.
        if (pc != skipBreakpoint_) return false;
        skipBreakpoint_ = kNoAddress;
    }
    return serveTrap(pc);
}

// Serves the kernel call encoded in the ARM word at pc. False means the word is not a trap and the
// caller should treat it as an ordinary instruction; true means it was dealt with, even when that
// ended in a fault.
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
    // At least the four register arguments are always collected, also for a number findService
    // does not know. A service of 6 words takes args 0 to 3 from r0 to r3 and args 4 and 5 from
    // the 8 bytes at sp.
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
    const int32_t result = kernel_->call(call);
    cpu_->setReg(UC_ARM_REG_R0, uint32_t(result));
    // Resumes behind the 4-byte trap word, so the stub continues with the result in r0.
    cpu_->setReg(UC_ARM_REG_PC, pc + 4);
    return true;
}

// The CPU reports the address after the svc, so the instruction is found 2 bytes back in Thumb
// state and 4 in ARM state. Its bytes are put together in big-endian order by hand.
void Board::onSupervisorCall(uint32_t pcAfter) {
    const bool thumb = cpu_->thumb();
    std::span<uint8_t> insn = span(pcAfter - (thumb ? 2 : 4), thumb ? 2 : 4);
    bool semihosting = false;
    if (!insn.empty()) {
        semihosting = thumb ? (uint32_t(insn[0]) << 8 | insn[1]) == kSemihostingThumb
                            : (loadBe32(insn.data()) & 0x0FFFFFFF) == kSemihostingArm;
    }
    if (!semihosting) {
        fault("supervisor call that is not a semihosting call (the kernel takes no svc)", pcAfter - (thumb ? 2 : 4), 4);
        return;
    }
    const Semihost::Result r = semihost_->call(cpu_->reg(UC_ARM_REG_R0), cpu_->reg(UC_ARM_REG_R1));
    cpu_->setReg(UC_ARM_REG_R0, r.r0);
    if (r.exitRequested) {
        exitStatus_ = int32_t(r.exitCode);
        requestStop(StopReason::SemihostExit);
    }
}

void Board::onException(uint32_t number, uint32_t pc) {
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

void Board::onUnmapped(Access kind, bool fetch, uint32_t address, unsigned width, uint32_t pc) {
    // A return may carry the Thumb bit, so bit 0 is ignored in recognising the kernel's return
    // address.
    if (fetch && (address & ~1u) == kKernelReturn) {
        fault("the application returned to the kernel", pc, 11);
        return;
    }
    const char* what = fetch ? "instruction fetch" : kind == Access::Load ? "load" : "store";
    fault(fmt::format("{}-bit {} at 0x{:08x}, outside the memory map", width * 8, what, address), pc, 11);
}

// Started once per board, so the limit covers the whole session in real time, including pauses in
// a debugger between resumes. A limit of zero or less means no watchdog.
void Board::startWatchdog() {
    if (watchdogStarted_ || config_.timeoutSeconds <= 0) return;
    watchdogStarted_ = true;
    watchdog_ = std::thread([this] {
        std::unique_lock lock(watchdogLock_);
        // wait_for returns the predicate's value: false only when the time ran out without
        // stopWatchdog having been called.
        if (!watchdogCv_.wait_for(lock, std::chrono::duration<double>(config_.timeoutSeconds),
                                  [this] { return watchdogDone_; }))
            requestStop(StopReason::Timeout);
    });
}

void Board::stopWatchdog() {
    {
        // The flag is set under the lock so that the thread cannot test it, miss the notification
        // and then sleep through its full timeout.
        std::lock_guard lock(watchdogLock_);
        watchdogDone_ = true;
    }
    watchdogCv_.notify_all();
    // The joinable test allows repeated calls, as when summary() is followed by the destructor,
    // and boards that never had a watchdog.
    if (watchdog_.joinable()) watchdog_.join();
}

void Board::traceStart() {
    if (startTraced_ || !trace_.enabled()) return;
    startTraced_ = true;
    // The settings that make this run what it is, so a trace says how to reproduce it.
    trace_.event({{"ev", "start"},
                  {"entry", image_.entry},
                  {"seed", config_.crypto.seed},
                  {"timerStart", config_.timerStart},
                  {"passes", config_.passes},
                  {"maxInstructions", config_.maxInstructions},
                  {"faults", describeFaults(config_)}});
}

// Runs until stop_ or debugStop_ is set, or for one instruction when stepping. The caller must
// have cleared debugStop_, or the loop is not entered.
void Board::execute(bool step) {
    traceStart();
    startWatchdog();
    stepping_ = step;
    while (stop_.load() == StopReason::None && debugStop_ == DebugStop::None) {
        // Taking and clearing the flag in one operation catches an interrupt that came before the
        // run as well as one onBlock acted on, which brings the loop back here.
        if (interrupted_.exchange(false)) {
            debugStop_ = DebugStop::Interrupted;
            break;
        }
        const uc_err err = cpu_->run(cpu_->pc(), cpu_->thumb(), step ? 1 : 0);
        // A callback's stop reason takes precedence over the error code the CPU returns alongside
        // it.
        if (stop_.load() != StopReason::None) break;
        if (err != UC_ERR_OK) {
            if (!fault_) {
                const uint32_t at = cpu_->pc();
                std::span<uint8_t> insn = span(at, cpu_->thumb() ? 2 : 4);
                if (err == UC_ERR_INSN_INVALID && !insn.empty())
                    fault(fmt::format("undefined instruction 0x{:0{}x} ({} state), not a trap word",
                                      insn.size() == 4 ? loadBe32(insn.data()) : uint32_t(insn[0]) << 8 | insn[1],
                                      insn.size() * 2, cpu_->thumb() ? "Thumb" : "ARM"),
                          at, 4);
                else
                    fault(fmt::format("CPU stopped: {}", uc_strerror(err)), at, 5);
            }
            break;
        }
        if (step) {
            // A breakpoint or watchpoint hit during the step is the more telling reason and is
            // kept.
            if (debugStop_ == DebugStop::None) debugStop_ = DebugStop::Step;
            break;
        }
        // Otherwise back from a trap (Unicorn returns after each one): re-enter where the kernel resumes.
    }
}

RunSummary Board::run() {
    execute(false);
    return summary();
}

// Joins the watchdog first, so that the reason cannot change while the results are gathered. The
// stop event is traced once, however often this is called.
RunSummary Board::summary() {
    stopWatchdog();
    RunSummary s;
    s.reason = stop_.load();
    s.exitStatus = exitStatus_;
    s.passes = passesDone();
    // The entry that tripped the limit began a pass that is not run, so the configured number is
    // reported.
    if (s.reason == StopReason::PassLimit) s.passes = config_.passes;
    s.instructions = instructions_;
    s.leds = gpio_.leds();
    s.liveObjects = crypto_->liveObjects();
    s.fault = fault_;
    s.count = count_;
    for (int i = 0; i < 17; ++i) s.registers[i] = cpu_->reg(kRegisterIds[i]);
    if (trace_.enabled() && !stopTraced_) {
        stopTraced_ = true;
        nlohmann::ordered_json ev{{"ev", "stop"}, {"reason", stopReasonName(s.reason)}, {"passes", s.passes},
                                  {"instructions", s.instructions}};
        if (s.exitStatus) ev["status"] = *s.exitStatus;
        trace_.event(ev);
    }
    return s;
}

// --- The debugger's view ---

uint32_t Board::readRegister(unsigned n) {
    if (n >= kRegisterCount) return 0;
    return cpu_->reg(kRegisterIds[n]);
}

void Board::writeRegister(unsigned n, uint32_t value) {
    if (n >= kRegisterCount) return;
    if (n == 16) value |= kCpsrBigEndianData;  // without E, Unicorn turns data accesses little-endian
    if (n == 15) value = (value & ~1u) | (cpu_->thumb() ? 1u : 0u);  // Unicorn takes bit 0 as the state to run in
    cpu_->setReg(kRegisterIds[n], value);
}

// One aligned word to or from the device models; a null store means load into value. Addresses
// below the page wrap to large offsets, so callers check the range first.
bool Board::deviceWord(uint32_t addr, uint32_t& value, const uint32_t* store) {
    std::string error;
    const uint32_t offset = addr - map::kDevicePageBase;
    return store ? devices_.store(offset, 4, *store, error) : devices_.load(offset, 4, value, error);
}

bool Board::readMemory(uint32_t addr, std::span<uint8_t> out) {
    // Tests the pointer rather than the size, so a view of zero bytes inside RAM is not mistaken
    // for one outside.
    if (std::span<uint8_t> s = span(addr, uint32_t(out.size())); s.data()) {
        std::copy(s.begin(), s.end(), out.begin());
        return true;
    }
    // Device registers, read word by word through their models.
    const uint64_t end = uint64_t(addr) + out.size();
    if (addr < map::kDevicePageBase || end > uint64_t(map::kDevicePageBase) + map::kDevicePageSize) return false;
    for (uint32_t word = addr & ~3u; word < end; word += 4) {
        uint32_t value = 0;
        if (!deviceWord(word, value, nullptr)) return false;
        // Devices are read in whole words and the wanted bytes picked out, highest first. Two
        // bytes from offset 1 read the word at 0 and take value >> 16 and value >> 8.
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t a = word + i;
            if (a >= addr && a < end) out[a - addr] = uint8_t(value >> (24 - 8 * i));
        }
    }
    return true;
}

bool Board::writeMemory(uint32_t addr, std::span<const uint8_t> bytes) {
    if (std::span<uint8_t> s = span(addr, uint32_t(bytes.size())); s.data()) {
        std::copy(bytes.begin(), bytes.end(), s.begin());
        // Code may have changed: drop what Unicorn translated from it.
        uc_ctl_remove_cache(cpu_->engine(), addr, uint64_t(addr) + bytes.size());
        return true;
    }
    // Device registers are written only as whole aligned words; a narrower write would need a read
    // of the rest of the word first.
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

void Board::hookBreakpoint(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* board = static_cast<Board*>(user);
    if (uint32_t(address) == board->skipBreakpoint_) {
        board->skipBreakpoint_ = kNoAddress;
        return;
    }
    board->debugStop_ = DebugStop::Breakpoint;
    // If the breakpoint is on the block's first instruction, onBlock has already counted a block
    // that has not run.
    if (uint32_t(address) == board->lastBlock_) board->uncountBlock();
    board->cpu_->stop();
}

void Board::hookWatch(uc_engine*, int, uint64_t address, int size, int64_t, void* user) {
    auto* board = static_cast<Board*>(user);
    for (const auto& [range, hook] : board->watchpoints_) {
        const auto [begin, len] = range;
        // Skips ranges the store does not overlap, which the widened hook also reports. For a
        // watch on 4 bytes at 0x1004, a 4-byte store at 0x1000 ends just below and is passed over,
        // while an 8-byte one hits and is reported at 0x1004.
        if (address >= uint64_t(begin) + len || address + uint64_t(size) <= begin) continue;
        board->debugStop_ = DebugStop::Watchpoint;
        board->watchHit_ = std::max(uint32_t(address), begin);  // inside the watched range, as GDB matches it
        board->cpu_->stop();
        return;
    }
}

bool Board::addBreakpoint(uint32_t addr) {
    addr &= ~1u;
    if (breakpoints_.count(addr)) return true;
    uc_hook h;
    if (uc_hook_add(cpu_->engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hookBreakpoint), this, addr, addr) !=
        UC_ERR_OK)
        return false;
    breakpoints_[addr] = h;
    // Hooks are built into translated code, so a block translated earlier has to be dropped before
    // the new one can fire.
    uc_ctl_remove_cache(cpu_->engine(), addr, uint64_t(addr) + 4);
    return true;
}

bool Board::removeBreakpoint(uint32_t addr) {
    addr &= ~1u;
    auto it = breakpoints_.find(addr);
    if (it == breakpoints_.end()) return false;
    uc_hook_del(cpu_->engine(), it->second);
    breakpoints_.erase(it);
    uc_ctl_remove_cache(cpu_->engine(), addr, uint64_t(addr) + 4);
    return true;
}

bool Board::addWatchpoint(uint32_t addr, uint32_t len) {
    // Adding the same range twice succeeds without a second hook; an empty range is refused.
    if (len == 0 || watchpoints_.count({addr, len})) return len != 0;
    // Unicorn bounds a hook by the access's first byte: a wider store that begins up to 7 bytes below
    // still writes the range.
    uc_hook h;
    if (uc_hook_add(cpu_->engine(), &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&hookWatch), this,
                    addr < 7 ? 0 : addr - 7, uint64_t(addr) + len - 1) != UC_ERR_OK)
        return false;
    watchpoints_[{addr, len}] = h;
    return true;
}

bool Board::removeWatchpoint(uint32_t addr, uint32_t len) {
    auto it = watchpoints_.find({addr, len});
    if (it == watchpoints_.end()) return false;
    uc_hook_del(cpu_->engine(), it->second);
    watchpoints_.erase(it);
    return true;
}

void Board::interrupt() {
    // Unicorn stopped from another thread can land inside a trap being served and serve it twice:
    // the CPU's own thread stops at its next block (onBlock).
    interrupted_.store(true);
}

// Continues or steps, then describes why the guest stopped. Once stop_ is set it stays, so further
// calls run nothing and report the same end again.
StopEvent Board::resume(bool step) {
    StopEvent ev;
    if (stop_.load() == StopReason::None) {
        debugStop_ = DebugStop::None;
        const uint32_t pc = cpu_->pc();
        if (breakpoints_.count(pc)) skipBreakpoint_ = pc;  // leave the breakpoint we are standing on
        // Unicorn counts instructions only in blocks translated while counting: a block cached by an
        // earlier free run would execute whole.
        if (step) uc_ctl_remove_cache(cpu_->engine(), pc, uint64_t(pc) + 4);
        execute(step);
        // Cleared even if the skip was not used, or a later pass over that breakpoint would be
        // missed.
        skipBreakpoint_ = kNoAddress;
        // A counted step ends as the next block begins: that block was counted but has not run.
        if (step && debugStop_ == DebugStop::Step && stop_.load() == StopReason::None && lastBlock_ == cpu_->pc())
            uncountBlock();
        if (interruptedAt_ != kNoAddress) {
            // Unicorn writes PC back only when a block exits: stopped before a block, it shows an earlier one's.
            cpu_->setReg(UC_ARM_REG_PC, interruptedAt_ | (cpu_->thumb() ? 1u : 0u));
            interruptedAt_ = kNoAddress;
        }
        interrupted_.store(false);  // one that came as the CPU stopped for another reason is answered by this stop
    }
    switch (stop_.load()) {
    case StopReason::None:
        break;
    case StopReason::Exit:
    case StopReason::SemihostExit:
        ev.kind = StopEvent::Kind::Exited;
        ev.status = exitStatus_.value_or(0);
        return ev;
    case StopReason::PassLimit:
    case StopReason::Duration:
        ev.kind = StopEvent::Kind::Exited;
        return ev;
    case StopReason::Fault:
        ev.kind = StopEvent::Kind::Faulted;
        ev.signal = fault_ ? fault_->signal : 5;
        return ev;
    case StopReason::Budget:
        ev.kind = StopEvent::Kind::Ended;
        ev.signal = 24;  // SIGXCPU
        return ev;
    case StopReason::Timeout:
        ev.kind = StopEvent::Kind::Ended;
        ev.signal = 14;  // SIGALRM
        return ev;
    case StopReason::Debugger:
        ev.kind = StopEvent::Kind::Ended;
        ev.signal = 9;  // SIGKILL
        return ev;
    }
    // Reached only while stop_ is None: a final stop outranks a debugger stop made in the same
    // run.
    switch (debugStop_) {
    case DebugStop::Breakpoint: ev.kind = StopEvent::Kind::Breakpoint; break;
    case DebugStop::Watchpoint:
        ev.kind = StopEvent::Kind::Watchpoint;
        ev.address = watchHit_;
        break;
    case DebugStop::Interrupted:
        ev.kind = StopEvent::Kind::Interrupted;
        ev.signal = 2;
        break;
    case DebugStop::Step:
    case DebugStop::None: ev.kind = StopEvent::Kind::Step; break;
    }
    return ev;
}

void Board::endByDebugger() { requestStop(StopReason::Debugger); }

}  // namespace iop
