// The virtual board: the CPU, RAM, the device page (timer, GPIO), the kernel with its crypto
// service and the semihosting host, put together around one loaded application image, with the
// run control (pass limit, instruction budget, wall-clock timeout, the stop in exit).
#pragma once
#include <atomic>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/devices/device_page.h"
#include "sim/analysis/console_tap.h"
#include "sim/analysis/observers.h"
#include "sim/machine/elf_loader.h"
#include "sim/machine/guest_ram.h"
#include "sim/devices/gpio.h"
#include "sim/kernel/fault_layer.h"
#include "sim/kernel/kernel.h"
#include "sim/cpu/low_ram.h"
#include "sim/kernel/semihost.h"
#include "sim/machine/instruction_count.h"
#include "sim/run/debug_view.h"
#include "sim/run/history.h"
#include "sim/run/run_control.h"
#include "sim/run/run_loop.h"
#include "sim/devices/timer.h"
#include "sim/io/exit_status.h"
#include "sim/io/stop_request.h"

namespace iop {

class Trace;

struct SavedBoard;

// Unaligned word and halfword accesses to RAM. The ARM926 has no unaligned support and answers them
// its own way (sim/cpu/unaligned.h, by instruction); Unicorn accesses the unaligned bytes instead.
// Off: Unicorn's way, at full speed (but SWP, which Unicorn cannot make, as the chip). Fault: such an
// access is a guest fault before it runs, naming what the chip would do. Rotate: the run goes on
// with the chip's result. Either check looks at every load and store before it runs (the
// application's passes take about 4.6 times as long: unaligned_bench).
enum class UnalignedMode { Off, Fault, Rotate };

struct BoardConfig {
    UnalignedMode unaligned = UnalignedMode::Off;
    uint64_t passes = 0;           // stop after this many complete passes of doKeyGenTest (0: no limit)
    uint64_t maxInstructions = 0;  // deterministic budget in guest instructions (0: none)
    double timeoutSeconds = 0;     // wall-clock bound (0: none)
    uint32_t timerStart = 0;
    bool wallClockTimer = false;   // pace the timer by the host's clock (runs are then not reproducible)
    ServiceSettings crypto;  // the seed, the built-in's settings, the implementation (--service)
    FaultSettings faults;    // --fault, and the monitor's `fault` as the run goes
    std::optional<CountSpec> count;
    std::shared_ptr<const CoverageMap> coverage;  // record every executed block against it (none: off)
    std::shared_ptr<const ProfileMap> profile;    // profile the run against it (none: off)
    ConsoleIo console;
    std::function<void(const std::string&)> status;  // lamp rows and other notes for a person (stderr)
    // Checkpoints: the RAM is write-tracked so that checkpoint() copies only the pages that changed.
    bool checkpoints = false;
    // Running backwards under a debugger: a checkpoint every this many instructions (0: off).
    uint64_t reverseInterval = 0;
    // Write the board to savePath as doKeyGenTest is entered after savePass complete passes.
    std::optional<uint64_t> savePass;
    std::string savePath;
    std::string elfSha256;  // the ELF's, for the saved board to name
    // Start from a saved board (readSavedBoard checked it against this ELF and these settings).
    std::shared_ptr<const SavedBoard> resume;
    // Ends the run at the next block when raised (nullptr: the process's, raised by SIGINT/SIGTERM).
    StopRequest* stopRequest = nullptr;
    // Under a debugger: the budget, the timeout and the soak's end stop the board where it is, for
    // a look (DebugTarget's Held); the run goes on once the budget is extended.
    bool holdAtLimits = false;
    // How the kernel enters _start: its first argument in r0 and its return address in lr, both
    // handed on to main. The return address lies outside the map, so an application that returned
    // to the kernel stops with a clear fault instead of running on.
    uint32_t entryArgument = 1;
    uint32_t entryReturn = 0xFFFF0000;
};

struct RunSummary {
    StopReason reason = StopReason::None;
    std::optional<int32_t> exitStatus;  // the status the application passed to exit
    int signal = 0;                     // StopReason::Signal: the signal's number
    std::optional<uint32_t> semihostReason;  // StopReason::SemihostExit: the ADP_Stopped_* reason given
    uint64_t passes = 0;
    uint64_t instructions = 0;
    uint8_t leds = 0;
    uint32_t liveObjects = 0;
    uint64_t serviceViolations = 0;  // breaches of the crypto service's contract, the first named
    std::string firstViolation;
    std::optional<Fault> fault;
    std::array<uint32_t, 17> registers{};  // r0-r15, cpsr at the stop
    std::string function;                  // the function holding the PC at the stop ("?": none)
    std::optional<CountResult> count;
    std::shared_ptr<const CoverageRecord> coverage;  // what this board executed (with --coverage)
    std::shared_ptr<const Profile> profile;          // where its instructions went (with --profile)
    uint64_t earlierFailures = 0;  // console failure lines before the saved board this run resumed from
    std::optional<uint64_t> resumedAfter;  // a run from a saved board: the passes complete at the resume
    std::vector<UnappliedFault> unappliedFaults;
    std::string hostError;  // the board's own work failed or was left undone (a saved board): status 7
    int processStatus() const;
    // processStatus, except that a run which would end with 0 after the application reported a
    // failure (failureLines console lines, LEDs lit) ends with kExitFailuresReported.
    int boardStatus(uint64_t failureLines) const;
};

// Everything of a board but its RAM, part by part, as checkpoints and saved boards hold it.
// Checkpoints keep Unicorn's whole CPU context besides; a saved board has the registers of the one
// mode the application runs in.
struct BoardState {
    std::array<uint32_t, 18> registers{};  // r0-r15, cpsr, spsr
    GpioBlock::Registers gpio{};
    Timer::State timer;
    FaultLayer::State crypto;
    Kernel::Counts kernelCalls{};
    uint32_t hostErrno = 0;  // the semihosting host's
    InstructionCount::State count;
    RunControl::State control;
    History::State history;
    std::optional<FunctionCount::State> functionCount;  // with a count of a function (--count)
    ConsoleTap::State console;
    // The board's own: the board written at --save-at's pass, the trace's start and stop events made.
    bool saved = false, startTraced = false, stopTraced = false;
};

class Board : public CpuClient, public GuestMemory, private RunLoop {
public:
    Board(const Image& image, BoardConfig config, Trace& trace);
    ~Board() override;

    // Runs to the stop and reports it.
    RunSummary run();
    // The report of the stop so far (after resume() under a debugger).
    RunSummary summary();

    // The debugger's view of the board: registers, memory, breakpoints, watchpoints, stepping.
    DebugView& debugger() { return debugger_; }
    // Readable once the run must end whatever the debugger does (timeout, signal).
    std::vector<int> endFds() const;
    // Starts the --timeout clock (the first run or resume does it otherwise): under a debugger it
    // runs from the moment the board waits for the connection.
    void startWatchdog();

    // Safe from any thread: complete passes so far, the pass the board is in (from 1; 0 before the
    // first), and a request to stop at the next pass start.
    uint64_t passesDone() const { return control_.passesDone(); }
    uint64_t currentPass() const { return control_.currentPass(); }
    void stopAtNextPass() { control_.stopAtNextPass(); }

    // GuestMemory
    std::span<uint8_t> span(uint32_t addr, uint32_t len) override;
    std::span<uint8_t> writable(uint32_t addr, uint32_t len) override;
    void hostWrites(uint32_t addr, uint32_t len) override;

    // Name of the function holding addr, for reports ("?" when the symbol table has none).
    std::string functionAt(uint32_t addr) const;

    // Checkpoints (BoardConfig::checkpoints): the whole board, taken and restored between runs.
    // Restoring one forgets those taken after it.
    using Checkpoint = History::Checkpoint;
    std::shared_ptr<const Checkpoint> checkpoint() { return history_.checkpoint(); }
    bool restore(const Checkpoint& c) { return history_.restore(c); }
    // Bytes of RAM copies the checkpoints hold, and the pages the latest one copied.
    size_t checkpointBytes() const { return history_.checkpointBytes(); }
    size_t lastCheckpointPages() const { return history_.lastCheckpointPages(); }

    // Saved boards: the state, and every RAM page that is not all zeros.
    BoardState state() const override;
    void forEachRamPage(const std::function<void(uint32_t address, std::span<const uint8_t> bytes)>& f);

    // Instructions executed, exactly (kept when running backwards is on; otherwise 0).
    uint64_t position() const { return history_.position(); }

    // The budget: n more instructions from where the board is (a budget of n from now when there
    // was none); a board held by its spent budget may run on. The instructions left (none: no budget).
    void extendBudget(uint64_t n);
    std::optional<uint64_t> budgetLeft() const;

    // What a debugger's monitor looks at and changes between runs (board_monitor.cpp). None of it
    // runs an instruction.
    uint8_t leds() const { return gpio_.leds(); }
    uint64_t instructions() const { return count_.instructions(); }
    uint32_t liveObjects() const { return crypto_->liveObjects(); }
    StopReason stopReason() const { return control_.reason(); }
    // Handle 4 and the objects the application holds, each with its kind (never a key's bytes).
    std::vector<std::pair<uint32_t, std::string>> objectList();
    // A --fault setting from now on; refused when malformed, repeated, or naming a call made already.
    bool addFault(const std::string& spec, std::string& error);
    std::vector<std::string> faultSettings() const;
    // A saved board, as --save-at writes one, of the board as it is now.
    bool saveTo(const std::string& path, std::string& error);
    // With running backwards: a checkpoint at the position now.
    bool checkpointHere(std::string& error);
    // Counts FUNCTION's instructions per call from now on (none counted before).
    bool countFunction(const std::string& name, std::string& error);
    std::optional<CountResult> countSoFar() const {
        if (const FunctionCount* c = observers_.count()) return c->result();
        return std::nullopt;
    }
    // The guest profile so far (none without --profile), and starting it again from here.
    std::optional<Profile> profileSoFar() const {
        if (const Profiler* p = observers_.profile()) return p->snapshot(count_.instructions());
        return std::nullopt;
    }
    bool resetProfile() {
        Profiler* p = observers_.profile();
        if (p) p->reset();
        return p != nullptr;
    }

private:
    // CpuClient
    bool onUndefined(uint32_t pc) override;
    void onSupervisorCall(uint32_t pcAfter) override;
    void onException(uint32_t number, uint32_t pc) override;
    void onDeviceAccess(const char* region, Access kind, uint32_t address, unsigned width, uint32_t value,
                        uint32_t pc) override;
    void onBusFault(const std::string& message, uint32_t address, uint32_t pc) override;
    void onUnmapped(Access kind, bool fetch, uint32_t address, unsigned width, uint32_t pc) override;
    bool stopBeforeAccess(uint32_t address, unsigned width, bool store) override;
    void onFetchRefused(uint32_t pc) override;
    void onAccessNotMade(Cpu::AccessOutcome outcome, uint32_t pc, const std::string& why) override;
    void onUnmodelled(const std::string& what, uint32_t pc) override;

    // RunLoop: what the debugger's view and the history ask of the board.
    void execute(bool step) override;
    bool uncountBlockAt(uint32_t pc) override;
    void stopBefore(uint32_t pc) override;
    void requestStop(StopReason reason) override;
    // The board's state for checkpoints and saved boards (board_checkpoint.cpp).
    void setState(const BoardState& s) override;

    bool serveTrap(uint32_t pc);
    void fault(std::string message, uint32_t pc, int signal);
    void traceStart();
    bool takeOutsideStop();
    bool crossesBudget(uint32_t address, uint32_t from, uint32_t count, unsigned width);
    static void hookBudget(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hookBlock(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hookPassEntry(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hookExitEntry(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void updateBlockLimit();
    static void hookInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void checkAlignment();
    bool unalignedAccess(uint32_t pc, unsigned size, bool perform);
    void afterRefusedAccess(Cpu::AccessOutcome outcome, uint32_t pc, const std::string& why, int signal);
    [[gnu::noinline]] void onBlock(uint32_t address, uint32_t size);
    // A stop before a block's first instruction: the block did not run, so it is counted again
    // (once) when the run resumes there. Takes back what counting it did.
    void uncountBlock();

    void applySaved(const SavedBoard& saved);
    bool pausedForBoard();
    void writeSavedBoard();

    const Image& image_;
    BoardConfig config_;
    Trace& trace_;

    GuestRam ram_;
    GpioBlock gpio_;
    Timer timer_;
    DevicePage devices_;
    std::unique_ptr<FaultLayer> crypto_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<Semihost> semihost_;
    std::unique_ptr<Cpu> cpu_;
    InstructionCount count_;
    ConsoleTap console_;

    RunControl control_;
    // The board's own pauses before a block: a saved board to write.
    uint32_t pauseAt_ = 0xFFFFFFFF;
    bool savePending_ = false;  // the pass --save-at names was entered: the board is written before its block
    bool saved_ = false;
    std::string hostError_;     // why the board's own work failed (writing the saved board)
    Observers observers_;  // coverage, the count per function: called by the block hook when attached

    DebugView debugger_{*this,    *cpu_,    *this,    devices_,
                        count_,   control_, history_, {config_.holdAtLimits, config_.timeoutSeconds}};
    History history_{*this, *cpu_, control_, console_, debugger_};

    bool stopTraced_ = false;
    bool startTraced_ = false;
};

struct History::Checkpoint {
    uint64_t mark = 0;  // its RAM in the page history
    Cpu::Context cpu;
    BoardState state;
};

}  // namespace iop
