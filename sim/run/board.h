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
#include "sim/analysis/coverage.h"
#include "sim/machine/elf_loader.h"
#include "sim/devices/gpio.h"
#include "sim/kernel/fault_layer.h"
#include "sim/kernel/kernel.h"
#include "sim/cpu/low_ram.h"
#include "sim/kernel/semihost.h"
#include "sim/machine/instruction_count.h"
#include "sim/run/debug_view.h"
#include "sim/run/run_control.h"
#include "sim/devices/timer.h"
#include "sim/io/stop_request.h"
#include "sim/trace.h"

namespace iop {

// Process exit statuses of iopsim (listed in the README).
enum ExitStatus : int {
    kExitOk = 0,            // the pass limit was reached, or the application stopped with status 0
    kExitAppFailed = 1,     // the application stopped in exit (or semihosting exit) with a non-zero status
    kExitUsage = 2,         // bad command line
    // 3 is kExitElfRefused (elf_loader.h): the ELF file was refused
    kExitGuestFault = 4,    // bus fault, unmapped access, undefined instruction, CPU exception
    kExitBudget = 5,        // the instruction budget ran out
    kExitTimeout = 6,       // the wall-clock timeout ran out
    kExitHostError = 7,     // the board could not do its own work (trace file, internal error)
    kExitFailuresReported = 8,  // the run reached its end after the application reported a failure
    // 9 is kExitCampaignGap (campaign.h): a fault the checks should catch went unnoticed
    kExitServiceBroken = 10,  // the --service implementation broke the contract (the run's end was the application's)
    // 11 is kExitBaselineChanged (campaign_baseline.h): a campaign's outcomes differ from its baseline
    kExitFaultNotApplied = 12,  // no failure seen, but a --fault setting never applied: nothing was tested
    kExitSignalBase = 128,  // + the signal's number: ended by SIGINT or SIGTERM
};

// Counting guest instructions for one function (callees included, per call) or between two
// addresses (from reaching start until reaching end, each time).
struct CountSpec {
    std::string label;
    uint32_t start = 0;
    std::optional<uint32_t> end;  // none: count the function at start until it returns
};

struct CountResult {
    std::string label;
    uint64_t calls = 0;
    uint64_t instructions = 0;
};

struct SavedBoard;
class RamHistory;

// Unaligned word and halfword accesses to RAM. The ARM926 has no unaligned support and answers them
// its own way (sim/cpu/unaligned.h, by instruction); Unicorn accesses the unaligned bytes instead.
// Off: Unicorn's way, at full speed (but SWP, which Unicorn cannot make, as the chip). Fault: such an
// access is a guest fault before it runs, naming what the chip would do. Rotate: the run goes on
// with the chip's result. Either check looks at every load and store before it runs (the
// application's passes take about 2.7 times as long: unaligned_bench).
enum class UnalignedMode { Off, Fault, Rotate };

struct BoardConfig {
    UnalignedMode unaligned = UnalignedMode::Off;
    uint64_t passes = 0;           // stop after this many complete passes of doKeyGenTest (0: no limit)
    uint64_t maxInstructions = 0;  // deterministic budget in guest instructions (0: none)
    double timeoutSeconds = 0;     // wall-clock bound (0: none)
    uint32_t timerStart = 0;
    bool wallClockTimer = false;   // pace the timer by the host's clock (runs are then not reproducible)
    ServiceSettings crypto;  // the seed, the fault layer's settings, the implementation (--service)
    std::vector<ReturnOverride> returnOverrides;
    std::optional<CountSpec> count;
    std::shared_ptr<const CoverageMap> coverage;  // record every executed block against it (none: off)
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
    // How the kernel enters _start: its first argument in r0 and its return address in lr, both
    // handed on to main. The return address lies outside the map, so an application that returned
    // to the kernel stops with a clear fault instead of running on.
    uint32_t entryArgument = 1;
    uint32_t entryReturn = 0xFFFF0000;
};

struct Fault {
    std::string message;
    uint32_t pc = 0;
    std::string function;
    int signal = 5;  // as a debugger reports it: 7 bus fault, 11 outside the map, 4 undefined instruction
};

// A fault setting that changed nothing in the run: the call it names was never made.
struct UnappliedFault {
    std::string setting;  // as --fault takes it
    std::string service;  // the service whose calls it counts
    uint64_t calls = 0;   // the calls of that service the run made (that reached it, for the crypto faults)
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
    std::optional<CountResult> count;
    std::shared_ptr<const CoverageRecord> coverage;  // what this board executed (with --coverage)
    uint64_t earlierFailures = 0;  // console failure lines before the saved board this run resumed from
    std::optional<uint64_t> resumedAfter;  // a run from a saved board: the passes complete at the resume
    std::vector<UnappliedFault> unappliedFaults;
    std::string hostError;  // the board's own work failed or was left undone (a saved board): status 7
    int processStatus() const;
    // processStatus, except that a run which would end with 0 after the application reported a
    // failure (failureLines console lines, LEDs lit) ends with kExitFailuresReported.
    int boardStatus(uint64_t failureLines) const;
};

// Everything of a board but its RAM, as checkpoints and saved boards hold it. Checkpoints keep
// Unicorn's whole CPU context besides; a saved board has the registers of the one mode the
// application runs in.
struct BoardState {
    std::array<uint32_t, 18> registers{};  // r0-r15, cpsr, spsr
    GpioBlock::Registers gpio{};
    Timer::State timer;
    FaultLayer::State crypto;
    Kernel::Counts kernelCalls{};
    uint32_t hostErrno = 0;
    uint64_t instructions = 0;
    uint64_t passEntries = 0;
    uint64_t position = 0;
    uint32_t lastBlock = 0, previousBlock = 0, lastBlockInstructions = 0, blockEnd = 0, previousBlockEnd = 0;
    bool lastBlockPass = false, uncounted = true, inExit = false, saved = false;
    std::optional<int32_t> exitStatus;
    StopReason stop = StopReason::None;
    std::optional<Fault> fault;
    std::optional<CountResult> count;
    std::vector<std::pair<uint32_t, uint64_t>> countOpen;
    bool startTraced = false, stopTraced = false;
    uint64_t consoleFailures = 0;
    std::string consoleLine;
};

class Board : public CpuClient, public GuestMemory {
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

    // Name of the function holding addr, for reports ("?" when the symbol table has none).
    std::string functionAt(uint32_t addr) const;

    // Checkpoints (BoardConfig::checkpoints): the whole board, taken and restored between runs.
    // Restoring one forgets those taken after it.
    struct Checkpoint;
    std::shared_ptr<const Checkpoint> checkpoint();
    bool restore(const Checkpoint& c);
    // Bytes of RAM copies the checkpoints hold, and the pages the latest one copied.
    size_t checkpointBytes() const;
    size_t lastCheckpointPages() const;

    // Saved boards: the state, and every RAM page that is not all zeros.
    BoardState state() const;
    void forEachRamPage(const std::function<void(uint32_t address, std::span<const uint8_t> bytes)>& f);

    // Instructions executed, exactly (kept when running backwards is on; otherwise 0).
    uint64_t position() const { return position_; }

private:
    friend class DebugView;
    StopEvent resumeBackwards(bool step);

    // CpuClient
    bool onUndefined(uint32_t pc) override;
    void onSupervisorCall(uint32_t pcAfter) override;
    void onException(uint32_t number, uint32_t pc) override;
    void onDeviceAccess(const char* region, Access kind, uint32_t address, unsigned width, uint32_t value,
                        uint32_t pc) override;
    void onBusFault(const std::string& message, uint32_t address, uint32_t pc) override;
    void onUnmapped(Access kind, bool fetch, uint32_t address, unsigned width, uint32_t pc) override;
    bool stopBeforeStore(uint32_t address, unsigned width) override;

    bool serveTrap(uint32_t pc);
    void serveRefusal(const Cpu::Refusal& refusal);
    void requestStop(StopReason reason);
    void fault(std::string message, uint32_t pc, int signal);
    void execute(bool step);
    void traceStart();
    bool takeOutsideStop();
    bool deviceWord(uint32_t addr, uint32_t& value, const uint32_t* store);
    static void hookCountMark(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void countMark(uint32_t at);
    bool crossesBudget(uint32_t address, uint32_t from, uint32_t count, unsigned width);
    static void hookBudget(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hookBlock(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    static void hookInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void checkAlignment();
    bool unalignedAccess(uint32_t pc, unsigned size, bool perform);
    void afterRefusedAccess(Cpu::AccessOutcome outcome, uint32_t pc, const std::string& why, int signal);
    [[gnu::noinline]] void onBlock(uint32_t address, uint32_t size);
    void countBlock(uint32_t address, uint64_t before);
    void uncountBlock();

    // Checkpoints, saved boards and running backwards (board_checkpoint.cpp, board_reverse.cpp).
    struct Reverse;
    void setState(const BoardState& s);
    void applySaved(const SavedBoard& saved);
    void consoleWrite(std::string_view text);
    void setMuted(bool muted);
    bool pausedForBoard();
    void writeSavedBoard();
    void stopBeforeInstruction(uint32_t address);
    static void hookPosition(uc_engine* uc, uint64_t address, uint32_t size, void* user);
    void recordCheckpoint();
    void restoreMark(uint64_t position);
    void runTo(uint64_t position);

    const Image& image_;
    BoardConfig config_;
    Trace& trace_;

    std::unique_ptr<uint8_t, void (*)(uint8_t*)> appRam_;
    LowRam lowRam_;
    GpioBlock gpio_;
    Timer timer_;
    DevicePage devices_;
    std::unique_ptr<FaultLayer> crypto_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<Semihost> semihost_;
    std::unique_ptr<Cpu> cpu_;
    InstructionCount count_;

    RunControl control_;
    // The board's own pauses before a block: a saved board to write.
    uint32_t pauseAt_ = 0xFFFFFFFF;
    bool savePending_ = false;
    bool saved_ = false;
    uint64_t consoleFailures_ = 0;
    std::string consoleLine_;
    uint64_t earlierFailures_ = 0;
    std::string hostError_;  // why the board's own work failed (writing the saved board)
    bool muted_ = false;
    std::unique_ptr<RamHistory> ram_;
    uint64_t position_ = 0;
    std::unique_ptr<Reverse> reverse_;
    std::optional<Fault> fault_;
    std::optional<CountResult> functionCount_;
    std::unique_ptr<CoverageRecorder> coverage_;

    DebugView debugger_{*this};

    bool stopTraced_ = false;
    bool startTraced_ = false;
    std::vector<std::pair<uint32_t, uint64_t>> countOpen_;  // (where it ends, instructions at start)
};

struct Board::Checkpoint {
    struct ContextFree {
        void operator()(uc_context* c) const { uc_context_free(c); }
    };
    uint64_t mark = 0;  // its RAM in the page history
    std::unique_ptr<uc_context, ContextFree> cpu;
    BoardState state;
};

// Running backwards: checkpoints by position, and what the hook that counts every instruction does.
struct Board::Reverse {
    static constexpr uint64_t kNone = ~uint64_t(0);
    static constexpr size_t kMaxMarks = 256;  // beyond, every other older checkpoint is dropped
    uint64_t interval = 0;
    std::map<uint64_t, std::shared_ptr<const Checkpoint>> marks;
    uint64_t nextAt = 0;       // the position of the next checkpoint
    uint64_t played = 0;       // the furthest position ever reached: up to it, re-runs are silent
    uint64_t playedBefore = 0; // played before the instruction the hook last counted
    uint64_t stopAt = kNone;   // runTo's target
    bool checkpointDue = false;
    bool replaying = false;    // runTo: breakpoints and watchpoints do not stop the run
    bool searching = false;    // ... and are noted
    uint64_t hitAt = kNone;    // the last one noted
    StopEvent hit;
};

}  // namespace iop
