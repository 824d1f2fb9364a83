// The board from Python (import iopsim): a thin layer over Board's public verbs. Every setting is
// passed through the command line's own parser (parseCommandLine), so a value iopsim refuses is
// refused here with the very same line. Runs release the GIL; Ctrl-C stops the board at its next
// block and leaves it usable.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "sim/analysis/console_checks.h"
#include "sim/command_line.h"
#include "sim/cpu/memory_map.h"
#include "sim/io/input_file.h"
#include "sim/io/number.h"
#include "sim/machine/elf_loader.h"
#include "sim/report/campaign_baseline.h"
#include "sim/modes/campaign.h"
#include "sim/modes/fleet.h"
#include "sim/run/board.h"
#include "sim/run/saved_board.h"
#include "sim/trace.h"

namespace py = pybind11;

namespace {

// Raised for every refusal: the text is the command line's, without its "iopsim: " prefix.
py::handle gRefused;

// Sets the Python error first and then throws, because error_already_set picks up the pending
// error when it is constructed. Both steps need the GIL, so a refusal has to happen outside the
// stretches where a run has released it.
[[noreturn]] void refuse(const std::string& text) {
    PyErr_SetString(gRefused.ptr(), text.c_str());
    throw py::error_already_set();
}

// Text from the guest or its ELF, which need not be UTF-8: undecodable bytes become U+FFFD.
py::str text(const std::string& s) {
    // PyUnicode_DecodeUTF8 returns a new reference, which reinterpret_steal takes over without
    // raising the count again. With "replace" a bad byte is no error, so null here means a failure
    // such as lack of memory.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// An int argument (bool is no number here), as the command line's text of it.
std::string intText(const char* name, const py::handle& value) {
    // Python's bool is a subclass of int, so True would pass PyLong_Check and be written as the
    // text "True"; it has to be turned away by name.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::type_error(fmt::format("{}: an int is accepted, not {}", name, Py_TYPE(value.ptr())->tp_name));
    // The number stays text, with no conversion to a C++ integer here. A negative or huge int
    // therefore reaches the option parser whole and is judged by its range rules instead of being
    // truncated on the way.
    return py::str(value);
}

// A path or other string argument; no NUL inside (the C library would cut the name there).
std::string pathText(const char* name, const py::handle& value) {
    py::object s = py::reinterpret_borrow<py::object>(value);
    if (!PyUnicode_Check(value.ptr())) {
        // Accepts objects with __fspath__, such as pathlib.Path. PyOS_FSPath also lets bytes
        // through, which is why its result is checked for str once more below.
        PyObject* p = PyOS_FSPath(value.ptr());
        if (!p) {
            // The error PyOS_FSPath left is dropped, so that the TypeError raised next, which
            // names the argument, is the one the caller sees.
            PyErr_Clear();
            throw py::type_error(fmt::format("{}: a str or path is accepted, not {}", name, Py_TYPE(value.ptr())->tp_name));
        }
        // PyOS_FSPath gave a new reference: stealing hands its release to s, whereas borrowing
        // would leak one reference per call.
        s = py::reinterpret_steal<py::object>(p);
        if (!PyUnicode_Check(s.ptr()))
            throw py::type_error(fmt::format("{}: a str or path is accepted, not bytes", name));
    }
    const std::string out = s.cast<std::string>();
    if (out.find('\0') != std::string::npos) throw py::value_error(fmt::format("{}: embedded null character", name));
    return out;
}

// Takes True and False themselves, not truthy values: 1 or "no" raises TypeError instead of
// silently switching a setting on.
bool boolArg(const char* name, const py::handle& value) {
    if (!PyBool_Check(value.ptr()))
        throw py::type_error(fmt::format("{}: a bool is accepted, not {}", name, Py_TYPE(value.ptr())->tp_name));
    return value.ptr() == Py_True;
}

// Parses options as iopsim's command line would (the ELF last, after "--"); refuses with its line.
iop::CommandLine parseOptions(std::vector<std::string> args, const std::string& elf) {
    // The "--" ends the options, so an ELF whose name starts with a dash is still taken as the
    // file. args is a by-value copy, and the caller's list stays without these two entries.
    args.push_back("--");
    args.push_back(elf);
    iop::ParsedCommandLine parsed = iop::parseCommandLine(args);
    // No options means the parser ended with a message instead. The error text is preferred, and
    // the normal output serves when there is no error text.
    if (!parsed.options) {
        std::string line = parsed.err.empty() ? parsed.out : parsed.err;
        // Cuts the eight characters of "iopsim: " and then the trailing newlines, so the exception
        // text is the bare line.
        if (line.starts_with("iopsim: ")) line.erase(0, 8);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        refuse(line);
    }
    return std::move(*parsed.options);
}

// The options of Board() and campaign(), in iopsim's spelling; None leaves an option out.
void addOption(std::vector<std::string>& args, const char* option, const std::string& value) {
    // Option and value become one argument: "--seed" with "7" appends "--seed=7".
    args.push_back(fmt::format("{}={}", option, value));
}

// Builds the argument list that parseOptions checks. Types are checked here, since they are gone
// once a value is text; ranges and spellings are left to the parser.
std::vector<std::string> boardOptions(const py::object& seed, const py::object& faults, const py::object& service,
                                      const py::object& unaligned, const py::object& timerStart,
                                      const py::object& resultCache, bool wallClockTimer, const py::object& trace) {
    std::vector<std::string> args;
    if (!seed.is_none()) addOption(args, "--seed", intText("seed", seed));
    if (!timerStart.is_none()) addOption(args, "--timer-start", intText("timer_start", timerStart));
    // A str is itself a sequence, so a single setting passed without a list would be walked letter
    // by letter, each letter becoming a --fault of its own. It is refused before the loop; a value
    // that can't be iterated at all makes py::iter raise.
    if (PyUnicode_Check(faults.ptr()) || PyBytes_Check(faults.ptr()))
        throw py::type_error("faults: a sequence of settings (str) is accepted, not one str");
    for (const py::handle f : py::iter(faults)) {
        if (!PyUnicode_Check(f.ptr()))
            throw py::type_error(fmt::format("faults: each setting a str, not {}", Py_TYPE(f.ptr())->tp_name));
        addOption(args, "--fault", pathText("faults", f));
    }
    if (!service.is_none()) addOption(args, "--service", pathText("service", service));
    if (!unaligned.is_none()) addOption(args, "--unaligned", pathText("unaligned", unaligned));
    // Three states: None adds no option and leaves the choice to iopsim's default, while True and
    // False state "on" or "off" outright.
    if (!resultCache.is_none()) {
        if (!PyBool_Check(resultCache.ptr()))
            throw py::type_error(fmt::format("result_cache: a bool is accepted, not {}", Py_TYPE(resultCache.ptr())->tp_name));
        addOption(args, "--result-cache", resultCache.cast<bool>() ? "on" : "off");
    }
    if (wallClockTimer) args.push_back("--wall-clock-timer");
    if (!trace.is_none()) addOption(args, "--trace", pathText("trace", trace));
    return args;
}

// Ctrl-C while boards run: our handler stands in for Python's and interrupts every running board
// at its next block; afterwards Python's own handler is given the signal (KeyboardInterrupt).
struct Interruptible {
    // Raised by the handler before it calls interrupt(), so the flag is already visible when the
    // run stops because of it. SigintGuard clears it at the start of a run, and deliver takes it
    // at the end.
    std::atomic<bool> sigint{false};
    // Called from a signal handler, so an implementation must not throw, allocate or wait for a
    // lock that the interrupted thread might hold.
    virtual void interrupt() noexcept = 0;
    virtual ~Interruptible() = default;
};

// A fixed array of atomics lets the signal handler find the runs without a lock or an allocation.
// An empty slot holds null.
constexpr size_t kSlots = 64;
std::atomic<Interruptible*> gRunning[kSlots];
// Guards gHandlerUsers and gPythonHandler, which change together as the first run installs the
// handler and the last one removes it. The handler itself must not take this lock: it could
// interrupt the very thread that holds it.
std::mutex gHandlerLock;
unsigned gHandlerUsers = 0;
struct sigaction gPythonHandler;

// Does no more than atomic loads and stores and the interrupt() calls, as little else is allowed
// in a signal handler. One Ctrl-C marks every registered run, whichever thread the signal lands
// on.
void onSigint(int) {
    for (auto& slot : gRunning)
        if (Interruptible* r = slot.load()) {
            r->sigint.store(true);
            r->interrupt();
        }
}

// Installed for the life of a run; the signal that came is handed to Python at the end.
class SigintGuard {
public:
    // Registers the run in a slot before installing the handler, so a signal that comes right
    // after installation already finds it. With several runs at once only the first installs; the
    // others just raise the user count.
    explicit SigintGuard(Interruptible& r) : r_(r) {
        // Forgets a signal flagged in an earlier run of the same object, which would otherwise be
        // reported as this one's.
        r_.sigint.store(false);
        for (size_t i = 0; i < kSlots && slot_ == kSlots; ++i) {
            // A failed exchange stores the slot's current owner in this variable, so it must be
            // null again for the next slot.
            Interruptible* none = nullptr;
            if (gRunning[i].compare_exchange_strong(none, &r_)) slot_ = i;
        }
        std::lock_guard g(gHandlerLock);
        if (gHandlerUsers++ == 0) {
            struct sigaction ours{};
            ours.sa_handler = onSigint;
            sigemptyset(&ours.sa_mask);
            sigaction(SIGINT, &ours, &gPythonHandler);
            // If the process was ignoring SIGINT, as a background job may, that setting is put
            // straight back and Ctrl-C keeps having no effect on the run.
            if (gPythonHandler.sa_handler == SIG_IGN) sigaction(SIGINT, &gPythonHandler, nullptr);
        }
    }
    ~SigintGuard() {
        // slot_ still equal to kSlots means that no slot was taken, so there is none to clear.
        // Otherwise the run is taken out before the handler may be removed, and later signals no
        // longer reach it.
        if (slot_ < kSlots) gRunning[slot_].store(nullptr);
        std::lock_guard g(gHandlerLock);
        // The last run to end gives Python its handler back; while others are still running, ours
        // has to stay in place for them.
        if (--gHandlerUsers == 0) sigaction(SIGINT, &gPythonHandler, nullptr);
    }
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;
    // With the GIL held: the Ctrl-C that came, as Python's handler takes it (KeyboardInterrupt).
    static void deliver(Interruptible& r) {
        // exchange reads and clears in one step, so a signal is handed on once, even if deliver is
        // called again for the same object.
        if (!r.sigint.exchange(false)) return;
        // Tells Python that SIGINT has arrived, as its own handler would have done.
        // PyErr_CheckSignals then runs the Python-level handler, normally raising
        // KeyboardInterrupt. Off the main thread it returns 0 and the signal stays pending for the
        // main thread; a handler that doesn't raise also lets the caller go on and return its
        // result.
        PyErr_SetInterruptEx(SIGINT);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

private:
    Interruptible& r_;
    size_t slot_ = kSlots;
};

// Interrupts at a deadline (run's timeout), unless cancelled first.
class Deadline {
public:
    // Starts a thread that sleeps until the time is up or the destructor cancels it. Zero or
    // negative seconds mean no limit: no thread is started and expired() stays false. expire runs
    // on that thread, without the GIL and with lock_ held, so it must not call expired() or touch
    // Python.
    Deadline(double seconds, std::function<void()> expire) {
        if (seconds <= 0) return;
        thread_ = std::thread([this, seconds, expire = std::move(expire)] {
            std::unique_lock l(lock_);
            // The predicate covers both a spurious wake-up and a cancellation that came before the
            // wait began. wait_for gives false only when the time has passed and cancelled_ is
            // still unset.
            if (!cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return cancelled_; })) {
                // Set before expire() stops the board, and under the lock, so the run that stops
                // as a result is certain to read true from expired().
                expired_ = true;
                expire();
            }
        });
    }
    // Cancels, wakes and joins the thread. The lock is released before the join because the
    // waiting thread must take it again to leave wait_for; holding it here would deadlock. Without
    // the join, destroying a joinable std::thread would end the process.
    ~Deadline() {
        {
            std::lock_guard g(lock_);
            cancelled_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool expired() {
        std::lock_guard g(lock_);
        return expired_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool cancelled_ = false, expired_ = false;
    std::thread thread_;
};

// Made in consoleWrite when a line's newline arrives. Pass and iteration come from ConsoleChecks,
// which places the line by its text together with the board's current pass.
struct ConsoleLine {
    std::string text;
    uint64_t pass = 0;
    std::optional<uint32_t> iteration;
};

struct PyFault {
    std::string message;
    uint32_t pc = 0;
    std::string function;
};

// A run's end as Python sees it: a copy, which outlives the board.
struct Summary {
    std::string stop;  // stopReasonName, or "until" / "interrupted" for a run the binding ended
    std::optional<int> status;  // iopsim's exit status for the run so far (None: it has not ended)
    // The value the guest gave to exit, empty if it did not call it; status above is iopsim's
    // verdict on the whole run and can differ from it.
    std::optional<int32_t> exitStatus;
    uint64_t passes = 0, instructions = 0, failureLines = 0;
    uint8_t leds = 0;
    uint32_t liveObjects = 0;
    std::optional<PyFault> fault;
    std::vector<std::string> unappliedFaults;
    // Pairs in a vector keep the order r0 to cpsr, and the Python property fills its dict in that
    // order. PyBoard::registers goes through a std::map and comes out sorted by name, with cpsr
    // first and r10 before r2.
    std::vector<std::pair<std::string, uint32_t>> registers;
    std::string function;
    uint64_t serviceViolations = 0;
    std::string firstViolation;
    std::string hostError;
};

// The index is the debugger's register number, so the order must not change: 15 is the pc that
// run() reads and 16 the cpsr.
const char* const kRegisterNames[17] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
                                        "r9", "r10", "r11", "r12", "sp", "lr", "pc", "cpsr"};

// failures is passed in because the console lines are counted by PyBoard, not by the board's own
// summary. It feeds both failureLines and the exit status.
Summary toSummary(const iop::RunSummary& s, uint64_t failures) {
    Summary out;
    out.stop = iop::stopReasonName(s.reason);
    // A board that has not ended has no verdict yet, so status stays empty and shows as None in
    // Python.
    if (s.reason != iop::StopReason::None) out.status = s.boardStatus(failures);
    out.exitStatus = s.exitStatus;
    out.passes = s.passes;
    out.instructions = s.instructions;
    out.failureLines = failures;
    out.leds = s.leds;
    out.liveObjects = s.liveObjects;
    if (s.fault) out.fault = PyFault{s.fault->message, s.fault->pc, s.fault->function};
    for (const iop::UnappliedFault& f : s.unappliedFaults) out.unappliedFaults.push_back(f.setting);
    for (int i = 0; i < 17; ++i) out.registers.emplace_back(kRegisterNames[i], s.registers[i]);
    out.function = s.function;
    out.serviceViolations = s.serviceViolations;
    out.firstViolation = s.firstViolation;
    out.hostError = s.hostError;
    return out;
}

class PyBoard;

// A checkpoint holds its board's page history: it restores only on that board, and is dropped
// when the board closes.
struct PyCheckpoint {
    std::shared_ptr<const iop::Board::Checkpoint> checkpoint;
    // Used for comparison in restore and not dereferenced, so a checkpoint kept after its board is
    // gone does no harm by holding it.
    const PyBoard* owner = nullptr;
};

class PyBoard : public Interruptible {
public:
    // Works from cheap checks to costly steps: parse the settings, load the ELF, read the saved
    // state, open the trace, and only then build the board. A refusal at one step leaves the later
    // ones undone; a saved state that doesn't fit, for instance, is refused before the trace file
    // is opened.
    PyBoard(const std::string& elf, std::vector<std::string> options, bool checkpoints, const std::string& resume)
        : options_(std::move(options)) {
        // --resume goes into a copy. options_ keeps the plain settings, which save() parses again
        // together with --save-at.
        std::vector<std::string> args = options_;
        if (!resume.empty()) addOption(args, "--resume", resume);
        iop::CommandLine cl = parseOptions(args, elf);
        // The raw bytes are kept as well: the error text is made from them, and so is the digest
        // that ties a saved board to its ELF.
        iop::LoadResult loaded = iop::loadElfFile(elf, &elfBytes_);
        if (const auto* err = std::get_if<iop::LoadError>(&loaded))
            refuse(fmt::format("{}: {}", elf, iop::loadErrorText(*err, elfBytes_)));
        image_ = std::make_unique<iop::Image>(std::move(std::get<iop::Image>(loaded)));
        elf_ = elf;
        iop::BoardConfig config = std::move(cl.config);
        // Must be set before savedBoardKey is called below, since the digest is part of what a
        // saved state is matched against.
        config.elfSha256 = iop::sha256Hex(elfBytes_);
        if (!resume.empty()) {
            // Passes are counted by entries to doKeyGenTest, so a resumed run can't go on with its
            // count if the symbol table lacks that name.
            if (!image_->find("doKeyGenTest"))
                refuse(fmt::format("--resume {}: {} has no doKeyGenTest symbol (stripped?), so passes cannot be "
                                   "counted; accepted: an ELF with its symbol table",
                                   resume, elf));
            std::string error;
            config.resume = iop::readSavedBoard(resume, iop::savedBoardKey(config.elfSha256, config), error);
            if (!config.resume) refuse("--resume " + error);
        }
        if (!cl.fleet.tracePath.empty() && !trace_.openFile(cl.fleet.tracePath))
            refuse(fmt::format("--trace {}: cannot be opened for writing: {}", cl.fleet.tracePath,
                               std::strerror(errno)));
        config.console.inputFd = -1;
        // The callback captures this, so the object must stay at one address while the board
        // lives. It runs on the thread that drives the board, with the GIL released during a run,
        // and therefore must touch C++ data only.
        config.console.write = [this](std::string_view t) { consoleWrite(t); };
        config.status = nullptr;
        config.stopRequest = &stop_;
        // Budgets and breakpoints hold the board where it is, so that it can run on.
        config.holdAtLimits = true;
        config.checkpoints = checkpoints;
        checkpoints_ = checkpoints;
        try {
            board_ = std::make_unique<iop::Board>(*image_, std::move(config), trace_);
        } catch (const std::exception& e) {
            refuse(e.what());
        }
        // In ARM ELF files bit 0 of a function symbol marks Thumb code and is not part of the
        // address. It is cleared so that the value can be compared with the pc. Without the symbol
        // passEntry_ stays kNoAddress, and run() refuses a pass limit.
        if (const iop::Symbol* s = image_->find("doKeyGenTest")) passEntry_ = s->value & ~1u;
    }

    // Never while it runs: the run holds a reference to it.
    ~PyBoard() override {
        // The board was built with a reference to trace_, so it goes first and the trace file is
        // closed after it.
        board_.reset();
        trace_.close();
    }

    void close() {
        // Freeing the board would pull it out from under the thread inside run(). The caller has
        // to interrupt the run and wait for it before closing.
        if (running_) throw std::runtime_error("the board is running (in another thread)");
        board_.reset();
        trace_.close();
    }
    bool closed() const { return !board_; }

    void interrupt() noexcept override {
        // Goes to board_ directly and not through board(), which throws while a run is on, the
        // very time this is needed. After close() it does nothing.
        if (board_) board_->debugger().interrupt();
    }

    Summary run(const py::object& passes, const py::object& maxInstructions, const py::object& timeout,
                const py::object& until) {
        // Throws if the board is closed or another thread is running it. run() releases the GIL,
        // so a second Python thread can get here in the middle of a run.
        iop::Board& b = board();
        // The limits are checked as iopsim checks --passes, --max-instructions and --timeout.
        std::vector<std::string> args;
        if (!passes.is_none()) addOption(args, "--passes", intText("passes", passes));
        if (!maxInstructions.is_none()) addOption(args, "--max-instructions", intText("max_instructions", maxInstructions));
        if (!timeout.is_none()) {
            // Accepts float and int but not bool, which would otherwise count as 0 or 1 second.
            if (!PyFloat_Check(timeout.ptr()) && (!PyLong_Check(timeout.ptr()) || PyBool_Check(timeout.ptr())))
                throw py::type_error(fmt::format("timeout: a number of seconds is accepted, not {}",
                                                 Py_TYPE(timeout.ptr())->tp_name));
            addOption(args, "--timeout", py::str(timeout));
        }
        // Nothing on the board has changed up to here, nor does it until the checks on until and
        // passes below are done, so a refused call leaves it as it was.
        const iop::CommandLine limits = parseOptions(args, elf_);
        uint32_t untilAt = iop::kNoAddress;
        if (!until.is_none()) {
            const std::string name = pathText("until", until);
            const iop::Symbol* s = image_->find(name);
            // A data symbol of the right name is refused too, as execution would not reach it and
            // the run would not stop there.
            if (!s || s->type != iop::Symbol::Type::Function)
                refuse(fmt::format("until {}: no function of that name in the ELF's symbol table", name));
            untilAt = s->value & ~1u;
        }
        const uint64_t passCount = limits.config.passes;
        if (passCount != 0 && passEntry_ == iop::kNoAddress)
            refuse(fmt::format("--passes {}: {} has no doKeyGenTest symbol (stripped?), so passes cannot be counted; "
                               "accepted: an ELF with its symbol table, or --max-instructions / --timeout instead",
                               passCount, elf_));

        // A budget of n more instructions, or none (a budget left by an earlier run is lifted).
        if (limits.config.maxInstructions != 0) b.extendBudget(limits.config.maxInstructions);
        else if (b.budgetLeft()) b.extendBudget(UINT64_MAX);

        iop::DebugView& d = b.debugger();
        // A pass ends as doKeyGenTest is entered again; before the first pass the first entry
        // completes none.
        const uint32_t pc = d.readRegister(15) & ~1u;
        // Counts the entries to doKeyGenTest still to come. On a fresh board passes=2 gives 3: the
        // first entry starts pass 1, the second ends it and the third ends pass 2, bringing the
        // count to 0. If the board already stands at the entry or has begun its passes, the count
        // is plainly 2.
        uint64_t entriesLeft = passCount == 0 ? 0 : passCount + (b.currentPass() == 0 && pc != passEntry_ ? 1 : 0);
        const bool passBreak = (passCount != 0 || untilAt == passEntry_) && d.addBreakpoint(passEntry_);
        // When until names doKeyGenTest itself, the pass breakpoint already covers the address, so
        // no second one is set or removed for it.
        const bool untilBreak = untilAt != iop::kNoAddress && untilAt != passEntry_ && d.addBreakpoint(untilAt);
        // Stops decided in this loop are unknown to the board, whose summary gives only its own
        // reason. The choice is kept here and laid over that summary after the run.
        enum class Why { Board, PassLimit, Until, Interrupted, Timeout } why = Why::Board;
        // Set while the GIL is still held, so another Python thread that gets its turn once the
        // GIL is released already sees the board as busy.
        running_ = true;
        {
            // The order of these three matters, as they are undone in reverse: the GIL is taken
            // back first, then the deadline thread is cancelled and joined, and last the signal
            // handler is removed. Outside this block Python calls are allowed again.
            SigintGuard sigint(*this);
            Deadline deadline(limits.config.timeoutSeconds, [this] { interrupt(); });
            py::gil_scoped_release unlocked;
            for (;;) {
                const iop::StopEvent ev = d.resume(false);
                if (ev.kind == iop::StopEvent::Kind::Breakpoint) {
                    const uint32_t at = d.readRegister(15) & ~1u;
                    // Checked before the pass limit, so a stop that meets both is reported as
                    // "until".
                    if (at == untilAt) {
                        why = Why::Until;
                        break;
                    }
                    // passCount is tested before the decrement because entriesLeft is unsigned and
                    // 0 without a pass limit; decrementing it then would wrap round. An entry that
                    // doesn't bring the count to 0 falls through to continue, and the board runs
                    // on.
                    if (at == passEntry_ && passCount != 0 && --entriesLeft == 0) {
                        why = Why::PassLimit;
                        break;
                    }
                    continue;
                }
                if (ev.kind == iop::StopEvent::Kind::Interrupted)
                    why = deadline.expired() ? Why::Timeout : Why::Interrupted;
                break;
            }
        }
        running_ = false;
        if (passBreak) d.removeBreakpoint(passEntry_);
        if (untilBreak) d.removeBreakpoint(untilAt);
        // May throw KeyboardInterrupt, so it comes after running_ is cleared and the breakpoints
        // are removed: the board can then be run again. lastSummary_ keeps the earlier run's
        // result in that case.
        SigintGuard::deliver(*this);

        iop::RunSummary s = b.summary();
        // The reason has to be changed before toSummary, which derives the exit status from it.
        // "until" and "interrupted" further down replace only the text, and the status still
        // follows the board's own reason.
        if (why == Why::PassLimit) s.reason = iop::StopReason::PassLimit;
        if (why == Why::Timeout) s.reason = iop::StopReason::Timeout;
        // failures() covers the lines this object received; earlierFailures adds those the board's
        // summary carries from before.
        Summary out = toSummary(s, failures() + s.earlierFailures);
        if (why == Why::Until) out.stop = "until";
        if (why == Why::Interrupted) out.stop = "interrupted";
        lastSummary_ = out;
        return out;
    }

    Summary summary() {
        // Shows the board's own reason for stopping. A pass limit, timeout or until that run()
        // laid over its result does not appear here; last_summary has that.
        iop::RunSummary s = board().summary();
        return toSummary(s, failures() + s.earlierFailures);
    }

    std::vector<ConsoleLine> console() const {
        notRunning();
        if (!board_) return lines_;
        std::vector<ConsoleLine> out = lines_;
        // The unfinished line is added to the copy, not to lines_, where it will go when its
        // newline comes. It has no iteration, since ConsoleChecks is given whole lines only.
        if (!partial_.empty()) out.push_back({partial_, board_ ? board_->currentPass() : 0, std::nullopt});
        return out;
    }
    std::string consoleText() const {
        notRunning();
        std::string out;
        for (const ConsoleLine& l : lines_) out += l.text + "\n";
        return out + partial_;
    }

    uint8_t leds() { return board().leds(); }
    std::map<std::string, uint32_t> registers() {
        std::map<std::string, uint32_t> out;
        for (unsigned i = 0; i < 17; ++i) out[kRegisterNames[i]] = board().debugger().readRegister(i);
        return out;
    }

    py::bytes read(const py::object& address, const py::object& length) {
        const uint32_t at = addressOf(address);
        const std::string t = intText("length", length);
        uint64_t n = 0;
        // parseUnsigned reports failure for text it can't take as an unsigned number, which is how
        // a negative length is refused instead of becoming a huge one.
        if (!iop::parseUnsigned(t, iop::NumberForm::DecimalOrHex, UINT64_MAX, n)) refuse(fmt::format("read length {}: accepted: 0 or more bytes", t));
        // Checked before the buffer is allocated, so an absurd length can't exhaust the host's
        // memory. The 64-bit sum doesn't wrap: address 0xfffffff0 with length 16 gives exactly
        // 0x100000000 and passes, while length 17 is refused.
        if (n > iop::map::kAppRamSize || uint64_t(at) + n > 0x100000000ull)
            refuse(fmt::format("read 0x{:08x} length {}: more than the memory map holds there", at, n));
        std::string out(n, '\0');
        if (!board().debugger().readMemory(at, std::span(reinterpret_cast<uint8_t*>(out.data()), n)))
            refuse(fmt::format("read 0x{:08x} length {}: outside the memory map", at, n));
        return py::bytes(out);
    }

    void write(const py::object& address, const py::bytes& data) {
        const uint32_t at = addressOf(address);
        const std::string bytes = data;
        // The end of the range is checked first, and || then skips the write, so a block that
        // would run past the top of the 32-bit address space never reaches the debugger.
        if (uint64_t(at) + bytes.size() > 0x100000000ull ||
            !board().debugger().writeMemory(at, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
            refuse(fmt::format("write 0x{:08x} length {}: outside the memory map (device registers: whole words)", at,
                               bytes.size()));
    }

    uint32_t symbol(const py::object& nameArg) {
        // Called for its checks alone: image_ outlives close(), so without this line a closed
        // board would still answer.
        board();
        const std::string name = pathText("name", nameArg);
        const iop::Symbol* s = image_->find(name);
        if (!s) throw py::key_error(fmt::format("{}: no such symbol in the ELF's symbol table", name));
        // The value as the symbol table has it. Bit 0 is not cleared, unlike in run(), so a Thumb
        // function's address comes out odd.
        return s->value;
    }
    std::string functionAt(const py::object& address) { return board().functionAt(addressOf(address)); }

    void addFault(const py::object& specArg) {
        const std::string spec = pathText("spec", specArg);
        std::string error;
        if (!board().addFault(spec, error)) refuse(fmt::format("--fault {}: {}", spec, error));
    }
    std::vector<std::string> faults() { return board().faultSettings(); }
    std::vector<std::pair<uint32_t, std::string>> objects() { return board().objectList(); }
    uint64_t passes() { return board().passesDone(); }
    uint64_t instructions() { return board().instructions(); }

    void save(const py::object& pathArg) {
        iop::Board& b = board();
        const std::string path = pathText("path", pathArg);
        // What iopsim refuses with --save-at (a wall-clock timer, a loaded service), refused alike.
        std::vector<std::string> args = options_;
        // options_ holds the settings from construction, without --resume. The parse result is
        // dropped: the call is made for its refusal, and the state is written by saveTo below.
        args.insert(args.end(), {"--save-at", "0", path});
        parseOptions(args, elf_);
        std::string error;
        // A failed write is a RuntimeError and not Refused, because the request itself was
        // acceptable.
        if (!b.saveTo(path, error)) throw std::runtime_error(error);
    }

    PyCheckpoint checkpoint() {
        iop::Board& b = board();
        if (!checkpoints_) refuse("checkpoint: accepted only on a board made with checkpoints=True");
        // Records this board as the owner, which restore() compares before it hands the state to
        // the board.
        return {b.checkpoint(), this};
    }
    void restore(const PyCheckpoint& c) {
        iop::Board& b = board();
        // The owner is compared first, so a checkpoint's page history is not applied to a board it
        // doesn't belong to. An empty checkpoint is refused with the same text.
        if (c.owner != this || !c.checkpoint) refuse("restore: a checkpoint of another board");
        if (!b.restore(*c.checkpoint)) refuse("restore: a checkpoint forgotten since (one taken before it was restored)");
        // The console shows what the board printed up to the checkpoint's moment no longer: the
        // lines are the record of what ran, kept.
    }

private:
    // The console grows and the board changes while it runs, on the thread that runs it.
    void notRunning() const {
        if (running_) throw std::runtime_error("the board is running (in another thread)");
    }
    // The gate for methods that need the board: it throws ValueError once the board is closed and
    // RuntimeError while it runs, so the reference it returns is to an idle board. interrupt() and
    // close() don't go through it.
    iop::Board& board() {
        if (!board_) throw py::value_error("the board is closed");
        notRunning();
        return *board_;
    }
    // Passes the int on as text with 0xffffffff as the limit, so a value over 32 bits is refused
    // before the cast could cut it down to some other address.
    static uint32_t addressOf(const py::object& address) {
        const std::string t = intText("address", address);
        uint64_t v = 0;
        if (!iop::parseUnsigned(t, iop::NumberForm::DecimalOrHex, 0xFFFFFFFFull, v))
            throw py::value_error(fmt::format("address {}: accepted: 0 to 0xffffffff", t));
        return uint32_t(v);
    }
    // Adds the unfinished line if it already reads as a failure, as when the guest stops before
    // printing the newline. It is not stored in failures_, so the line is not counted twice when
    // it is completed.
    uint64_t failures() const { return failures_ + (iop::isFailureLine(partial_) ? 1 : 0); }
    // Takes text in pieces of any size: characters gather in partial_ until a newline completes
    // the line, so one call may finish several lines or none.
    void consoleWrite(std::string_view t) {
        for (char c : t) {
            if (c != '\n') {
                partial_.push_back(c);
                continue;
            }
            if (iop::isFailureLine(partial_)) ++failures_;
            // board_ is still null while the Board constructor runs, so a line printed during that
            // time is placed in pass 0.
            const iop::LinePlace place = checks_.line(partial_, board_ ? board_->currentPass() : 0);
            lines_.push_back({std::move(partial_), place.pass, place.iteration});
            // After the move the string's content is unspecified; clear() makes it empty for the
            // next line.
            partial_.clear();
        }
    }

public:
    std::optional<Summary> lastSummary_;  // the last run's, for reports once the board is gone

private:
    std::vector<std::string> options_;
    std::string elf_;
    std::vector<uint8_t> elfBytes_;
    std::unique_ptr<iop::Image> image_;
    iop::Trace trace_;
    // The board's configuration holds a pointer to this, so it must live at least as long as
    // board_.
    iop::StopRequest stop_;
    // Null after close(). Declared after the image, the trace and the stop request it was built
    // with, so that it is destroyed before them, also when the constructor throws.
    std::unique_ptr<iop::Board> board_;
    bool checkpoints_ = false;
    // Atomic because it is written around a run and read from other Python threads in the
    // meantime.
    std::atomic<bool> running_{false};
    uint32_t passEntry_ = iop::kNoAddress;
    std::vector<ConsoleLine> lines_;
    std::string partial_;
    iop::ConsoleChecks checks_;
    // Failure lines that are complete; failures() adds the unfinished one.
    uint64_t failures_ = 0;
};

// A campaign's rows, its status and its JSON lines (as --campaign-json writes them).
struct CampaignRowView {
    std::string setting, outcome, where, expected, detail, baseline, error;
    // Empty for a row that has an error or whose board did not come to an end.
    std::optional<int> status;
};
struct CampaignView {
    std::vector<CampaignRowView> rows;
    int status = 0;
    std::string json;
    std::vector<std::tuple<std::string, std::string, std::string>> changes;
};

struct CampaignStop : Interruptible {
    iop::StopRequest stop;
    // A campaign runs many boards, so the stop goes to the one request they are all configured
    // with and not to a single board's debugger.
    void interrupt() noexcept override { stop.raise(SIGINT); }
};

// Reads a whole file of at most max bytes and refuses in the form "option path: what reason", so
// the message names the option that the path came from.
std::string readInput(const char* option, const std::string& path, uint64_t max, const char* what) {
    const iop::InputFile file = iop::readInputFile(path, max);
    if (const auto* e = std::get_if<iop::InputFileError>(&file)) refuse(fmt::format("{} {}: {} {}", option, path, what, e->reason));
    const std::vector<uint8_t>& bytes = std::get<std::vector<uint8_t>>(file);
    return std::string(bytes.begin(), bytes.end());
}

// Checks and reads everything first, runs the boards with the GIL released, then copies the
// results into plain values for Python. A bad set or baseline file is therefore refused before the
// campaign's work begins.
CampaignView campaign(const py::object& elfArg, const py::object& set, const py::object& threads,
                      const py::object& baseline, const py::object& passes, const py::object& seed,
                      const py::object& service, const py::object& timerStart) {
    const std::string elf = pathText("elf", elfArg);
    // Settings that campaign() doesn't offer are passed as None, an empty tuple or false, which
    // adds no option for them.
    std::vector<std::string> args = boardOptions(seed, py::tuple(), service, py::none(), timerStart, py::none(), false,
                                                 py::none());
    args.push_back(set.is_none() ? "--campaign" : "--campaign=" + pathText("set", set));
    if (!threads.is_none()) addOption(args, "--threads", intText("threads", threads));
    if (!baseline.is_none()) addOption(args, "--campaign-baseline", pathText("baseline", baseline));
    if (!passes.is_none()) addOption(args, "--passes", intText("passes", passes));
    iop::CommandLine cl = parseOptions(args, elf);
    std::vector<uint8_t> bytes;
    iop::LoadResult loaded = iop::loadElfFile(elf, &bytes);
    if (const auto* err = std::get_if<iop::LoadError>(&loaded)) refuse(fmt::format("{}: {}", elf, iop::loadErrorText(*err, bytes)));
    const iop::Image& image = std::get<iop::Image>(loaded);

    iop::CampaignOptions options;
    // Without a pass count the parsed value is 0, and each board then runs one pass.
    options.passes = cl.config.passes ? cl.config.passes : 1;
    options.threads = cl.threads;
    if (!cl.campaignSet.empty()) {
        std::istringstream in(readInput("--campaign", cl.campaignSet, iop::kMaxCampaignSetSize, "the set file"));
        std::vector<iop::CampaignFault> faults;
        std::string error;
        if (!iop::readCampaignSet(in, faults, error)) refuse(fmt::format("--campaign {}: {}", cl.campaignSet, error));
        options.set = std::move(faults);
    }
    std::optional<std::vector<iop::BaselineRow>> expected;
    if (!cl.campaignBaseline.empty()) {
        std::istringstream in(readInput("--campaign-baseline", cl.campaignBaseline, 64u << 20, "the file"));
        std::string error;
        // Makes the optional non-empty before the rows are read into it. Its being set is what
        // later says that a baseline was given, even if the file holds no rows.
        expected.emplace();
        if (!iop::readCampaignBaseline(in, *expected, error))
            refuse(fmt::format("--campaign-baseline {}: {}", cl.campaignBaseline, error));
    }
    CampaignStop stop;
    cl.config.stopRequest = &stop.stop;
    cl.config.status = nullptr;
    iop::CampaignResult result;
    {
        // As in PyBoard::run, the block's end takes the GIL back before the handler is removed,
        // and deliver follows only after that.
        SigintGuard sigint(stop);
        py::gil_scoped_release unlocked;
        result = iop::runCampaign(image, cl.config, options, stderr);
    }
    // On Ctrl-C the KeyboardInterrupt leaves from here, and the rows finished so far are not
    // returned.
    SigintGuard::deliver(stop);
    if (!result.error.empty()) throw std::runtime_error("--campaign: " + result.error);

    CampaignView view;
    view.status = iop::campaignStatus(result);
    std::optional<iop::BaselineComparison> comparison;
    if (expected) {
        comparison = iop::compareWithBaseline(result, *expected);
        // With a baseline the status answers whether outcomes changed: faults that go unnoticed
        // now as they did before still give kExitOk. A host error takes precedence, since a
        // comparison of such results would prove little.
        if (view.status != iop::kExitHostError) view.status = comparison->same() ? iop::kExitOk : iop::kExitBaselineChanged;
        for (const iop::BaselineChange& c : comparison->changes) view.changes.emplace_back(c.setting, c.expected, c.now);
    }
    for (size_t i = 0; i < result.rows.size(); ++i) {
        const iop::CampaignRow& r = result.rows[i];
        CampaignRowView v{r.setting, iop::rowOutcomeName(r), r.where, r.expected, r.outcomeText(), "", r.error, {}};
        // The comparison's expected outcomes run parallel to the result's rows, so the same index
        // serves both.
        if (comparison) v.baseline = comparison->expected[i];
        if (r.error.empty() && r.summary.reason != iop::StopReason::None) v.status = r.summary.boardStatus(0);
        view.rows.push_back(std::move(v));
    }
    std::ostringstream json;
    iop::writeCampaignJson(result, json);
    view.json = json.str();
    return view;
}

}  // namespace

PYBIND11_MODULE(_iopsim, m) {
    m.doc() = "The virtual board iopsim from Python: boards, faults, campaigns and the board's state.";
    // Derived from ValueError, so Python code that catches ValueError also catches refusals. The
    // global keeps the reference that refuse() uses for as long as the process runs.
    gRefused = PyErr_NewExceptionWithDoc("iopsim.Refused", "A setting or request iopsim refuses; the text is iopsim's line.",
                                         PyExc_ValueError, nullptr);
    m.add_object("Refused", gRefused);

    // The text goes through text() and not def_readonly, because pybind11 converts a std::string
    // as strict UTF-8 and would raise on odd bytes printed by the guest.
    py::class_<ConsoleLine>(m, "ConsoleLine", "One line of the application's console.")
        .def_property_readonly("text", [](const ConsoleLine& l) { return text(l.text); }, "the line, without its newline")
        .def_readonly("pass_number", &ConsoleLine::pass, "the pass it was printed in (0: before the first)")
        .def_readonly("iteration", &ConsoleLine::iteration, "the check's iteration, where the line gives one")
        .def_property_readonly("failure", [](const ConsoleLine& l) { return iop::isFailureLine(l.text); },
                               "whether the line reports a failure (the summary's failure lines)")
        .def("__str__", [](const ConsoleLine& l) { return text(l.text); })
        .def("__repr__", [](const ConsoleLine& l) {
            // Formatted by Python's str.format, since !r quotes and escapes the text as Python
            // does; fmt has no such conversion.
            return py::str("ConsoleLine({!r}, pass_number={}, iteration={})").format(text(l.text), l.pass, l.iteration);
        });

    py::class_<PyFault>(m, "Fault", "The guest fault that stopped the board.")
        .def_property_readonly("message", [](const PyFault& f) { return text(f.message); })
        .def_readonly("pc", &PyFault::pc)
        .def_property_readonly("function", [](const PyFault& f) { return text(f.function); })
        .def("__repr__", [](const PyFault& f) {
            return py::str("Fault({!r}, pc=0x{:08x}, function={!r})").format(text(f.message), f.pc, text(f.function));
        });

    py::class_<Summary>(m, "Summary", "Where a run stopped and what the board showed, as iopsim's summary says it.")
        .def_readonly("stop", &Summary::stop,
                      "why the run stopped: 'exit', 'pass limit', 'instruction budget', 'timeout', 'guest fault', "
                      "..., or 'until' (the function was reached) and 'interrupted'")
        .def_readonly("status", &Summary::status, "iopsim's exit status for this run (None: it has not ended)")
        .def_property_readonly("status_meaning",
                               [](const Summary& s) -> std::optional<std::string> {
                                   if (!s.status) return std::nullopt;
                                   return iop::exitStatusMeaning(*s.status);
                               })
        .def_readonly("exit_status", &Summary::exitStatus, "the status the application passed to exit")
        .def_readonly("passes", &Summary::passes, "complete passes (from the start of a saved run)")
        .def_readonly("instructions", &Summary::instructions)
        .def_readonly("failure_lines", &Summary::failureLines, "console lines that report a failure")
        .def_readonly("leds", &Summary::leds)
        .def_readonly("live_objects", &Summary::liveObjects, "crypto objects the application holds")
        .def_readonly("fault", &Summary::fault)
        .def_readonly("unapplied_faults", &Summary::unappliedFaults, "fault settings whose call never came")
        .def_property_readonly("registers",
                               [](const Summary& s) {
                                   // A Python dict keeps insertion order, so the registers appear
                                   // from r0 to cpsr.
                                   py::dict d;
                                   for (const auto& [name, value] : s.registers) d[py::str(name)] = value;
                                   return d;
                               })
        .def_property_readonly("function", [](const Summary& s) { return text(s.function); },
                               "the function holding the PC at the stop ('?': none)")
        .def_readonly("service_violations", &Summary::serviceViolations)
        .def_readonly("first_violation", &Summary::firstViolation)
        .def_readonly("host_error", &Summary::hostError)
        .def("__repr__", [](const Summary& s) {
            return fmt::format("Summary(stop='{}', status={}, passes={}, failure_lines={}, instructions={}, leds=0x{:02x}, "
                               "live_objects={})",
                               s.stop, s.status ? std::to_string(*s.status) : "None", s.passes, s.failureLines,
                               s.instructions, s.leds, s.liveObjects);
        });

    py::class_<PyCheckpoint>(m, "Checkpoint", "The whole board at one moment (Board.checkpoint()).");

    // Of the methods bound here, run is the one that releases the GIL. That is what lets another
    // Python thread call interrupt while a run is under way.
    py::class_<PyBoard>(m, "Board", R"(A virtual board running one application ELF.

The settings mean what iopsim's options of the same name mean, and a value iopsim refuses is
refused with iopsim's line (iopsim.Refused, a ValueError):
  seed (--seed), faults (--fault, each), service (--service), unaligned (--unaligned),
  timer_start (--timer-start), result_cache (--result-cache on/off), wall_clock_timer,
  trace (--trace FILE); checkpoints=True keeps checkpoints (Board.checkpoint()).)")
        .def(py::init([](const py::object& elf, const py::object& seed, const py::object& faults,
                         const py::object& service, const py::object& unaligned, const py::object& timerStart,
                         const py::object& resultCache, const py::object& wallClockTimer, const py::object& trace,
                         const py::object& checkpoints) {
                 // The empty last argument means no saved state: the constructor adds --resume
                 // only for a non-empty path.
                 return std::make_unique<PyBoard>(
                     pathText("elf", elf),
                     boardOptions(seed, faults, service, unaligned, timerStart, resultCache,
                                  boolArg("wall_clock_timer", wallClockTimer), trace),
                     boolArg("checkpoints", checkpoints), "");
             }),
             py::arg("elf"), py::kw_only(), py::arg("seed") = py::none(), py::arg("faults") = py::tuple(),
             py::arg("service") = py::none(), py::arg("unaligned") = py::none(), py::arg("timer_start") = py::none(),
             py::arg("result_cache") = py::none(), py::arg("wall_clock_timer") = false, py::arg("trace") = py::none(),
             py::arg("checkpoints") = false)
        .def_static(
            "resume",
            [](const py::object& path, const py::object& elf, const py::object& seed, const py::object& faults,
               const py::object& timerStart, const py::object& trace) {
                // service, unaligned and result_cache are not offered for a resumed board and go
                // in as None. Checkpoints are off as well, so checkpoint() on such a board is
                // refused.
                return std::make_unique<PyBoard>(
                    pathText("elf", elf),
                    boardOptions(seed, faults, py::none(), py::none(), timerStart, py::none(), false, trace), false,
                    pathText("path", path));
            },
            py::arg("path"), py::arg("elf"), py::kw_only(), py::arg("seed") = py::none(), py::arg("faults") = py::tuple(),
            py::arg("timer_start") = py::none(), py::arg("trace") = py::none(),
            "A board saved by Board.save() (or iopsim --save-at), run on from there; the seed, timer_start and "
            "faults must be the saved run's.")
        .def("run", &PyBoard::run, py::arg("passes") = py::none(), py::arg("max_instructions") = py::none(),
             py::arg("timeout") = py::none(), py::arg("until") = py::none(),
             R"(Runs from where the board is until a stop, and returns its Summary.

passes: N more complete passes of doKeyGenTest; max_instructions: N more guest instructions;
timeout: seconds of wall-clock time for this run; until: stop at that function's entry. Checked as
iopsim checks --passes, --max-instructions and --timeout (0: none). The GIL is released meanwhile;
Ctrl-C stops the board at its next block and raises KeyboardInterrupt, the board left usable.)")
        .def("summary", &PyBoard::summary, "The Summary of the board as it is now.")
        .def_property_readonly("last_summary", [](const PyBoard& b) { return b.lastSummary_; },
                               "The last run's Summary (None before the first); kept after close().")
        .def("interrupt", &PyBoard::interrupt, "Safe from any thread: ends the current run at its next block.")
        .def("close", &PyBoard::close, "Frees the board; every later use raises ValueError.")
        .def_property_readonly("closed", &PyBoard::closed)
        .def("__enter__", [](PyBoard& b) -> PyBoard& { return b; }, py::return_value_policy::reference)
        .def("__exit__", [](PyBoard& b, const py::args&) { b.close(); })
        .def_property_readonly("console", &PyBoard::console, "The console's lines so far (the last may be unfinished).")
        .def_property_readonly("console_text", [](const PyBoard& b) { return text(b.consoleText()); })
        .def_property_readonly("leds", &PyBoard::leds)
        .def_property_readonly("registers", &PyBoard::registers, "r0-r12, sp, lr, pc and cpsr.")
        .def_property_readonly("passes", &PyBoard::passes, "Complete passes so far.")
        .def_property_readonly("instructions", &PyBoard::instructions)
        .def_property_readonly("faults", &PyBoard::faults, "The fault settings, as --fault takes them.")
        .def("read", &PyBoard::read, py::arg("address"), py::arg("length"),
             "Bytes of RAM or device registers, read as the debugger reads them.")
        .def("write", &PyBoard::write, py::arg("address"), py::arg("data"),
             "Writes RAM (or device registers, whole words) as the debugger writes them.")
        .def("symbol", &PyBoard::symbol, py::arg("name"), "The address of a symbol of the ELF (KeyError: none).")
        .def("function_at", &PyBoard::functionAt, py::arg("address"), "The function holding an address ('?': none).")
        .def("add_fault", &PyBoard::addFault, py::arg("spec"),
             "A fault setting from now on, as --fault takes it; refused for a call made already.")
        .def("objects", &PyBoard::objects, "(handle, kind) of handle 4 and each object the application holds.")
        .def("save", &PyBoard::save, py::arg("path"), "Writes the board as iopsim --save-at writes one.")
        .def("checkpoint", &PyBoard::checkpoint, "The whole board now (with checkpoints=True).")
        .def("restore", &PyBoard::restore, py::arg("checkpoint"),
             "Back to a checkpoint of this board; those taken after it are forgotten.");

    py::class_<CampaignRowView>(m, "CampaignRow", "One board of a campaign: its fault settings and what caught them.")
        .def_readonly("setting", &CampaignRowView::setting)
        .def_readonly("outcome", &CampaignRowView::outcome, "'error-rule', 'fail-line', ..., 'unnoticed' or 'not-run'")
        .def_readonly("where", &CampaignRowView::where, "the calls the settings change")
        .def_readonly("expected", &CampaignRowView::expected, "why a miss is expected by design, or ''")
        .def_readonly("detail", &CampaignRowView::detail, "where it was caught, as the table says")
        .def_readonly("baseline", &CampaignRowView::baseline, "the baseline's outcome ('' without one)")
        .def_readonly("status", &CampaignRowView::status, "the board's exit status")
        .def_readonly("error", &CampaignRowView::error)
        .def("__repr__", [](const CampaignRowView& r) {
            return fmt::format("CampaignRow('{}', outcome='{}')", r.setting, r.outcome);
        });
    // The iterator points into the rows vector, so keep_alive holds the Campaign for as long as
    // the iterator exists; a loop over the temporary result of campaign() depends on it.
    py::class_<CampaignView>(m, "Campaign", "A campaign's rows (iterable), its status and its JSON lines.")
        .def_readonly("rows", &CampaignView::rows)
        .def_readonly("status", &CampaignView::status, "iopsim --campaign's exit status")
        .def_readonly("changes", &CampaignView::changes, "(setting, baseline outcome, outcome now) that differ")
        .def("json_lines", [](const CampaignView& c) { return c.json; }, "The rows as --campaign-json writes them.")
        .def("__iter__", [](const CampaignView& c) { return py::make_iterator(c.rows.begin(), c.rows.end()); },
             py::keep_alive<0, 1>())
        .def("__len__", [](const CampaignView& c) { return c.rows.size(); });
    m.def("campaign", &campaign, py::arg("elf"), py::kw_only(), py::arg("set") = py::none(),
          py::arg("threads") = py::none(), py::arg("baseline") = py::none(), py::arg("passes") = py::none(),
          py::arg("seed") = py::none(), py::arg("service") = py::none(), py::arg("timer_start") = py::none(),
          "Runs iopsim --campaign [SET]: each fault of the set on its own board, and what caught it.");
}
