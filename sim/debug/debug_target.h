// What a debugger needs of a board: registers, memory, breakpoints kept by the board (guest memory
// is never patched), write, read and access watchpoints, and resuming until something stops the CPU.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace iop {

// What a watchpoint watches: stores (GDB's watch), loads (rwatch) or both (awatch).
enum class WatchKind { Write, Read, Access };

struct StopEvent {
    enum class Kind {
        Breakpoint,   // about to execute an instruction at a breakpoint
        Watchpoint,   // an access hit a watched range (address says where, watch which kind)
        Step,         // one instruction done (a trap word or semihosting call is one instruction)
        Interrupted,  // interrupt() was called
        Exited,       // the application stopped in exit (status), the pass limit or a semihosting exit
        Faulted,      // guest fault; signal says which
        Ended,        // the run was ended (a signal, the board's own failure, a limit on a board that
                      // does not hold at them): it will not run on
        HistoryStart, // running backwards reached the earliest recorded state
        Held,         // a limit of the run (instruction budget 24 SIGXCPU, timeout or soak end 14
                      // SIGALRM): stopped where it was, it runs on only once the limit is lifted
    };
    Kind kind = Kind::Step;
    int32_t status = 0;    // Exited
    int signal = 5;        // POSIX signal number a debugger shows (5 SIGTRAP, 2 SIGINT, 4 SIGILL, 11 SIGSEGV, 7 SIGBUS)
    uint32_t address = 0;  // Watchpoint: the address accessed
    WatchKind watch = WatchKind::Write;
    std::string note = {};  // Held again at once: why the board did not run (a line for the person)
};

class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    static constexpr unsigned kRegisterCount = 17;  // r0-r12, sp, lr, pc, cpsr

    virtual uint32_t readRegister(unsigned n) = 0;
    // False when the core cannot hold the value (a CPSR naming a mode the processor does not
    // have); nothing is written then.
    virtual bool writeRegister(unsigned n, uint32_t value) = 0;
    // False when any byte of the range lies outside the memory map (nothing is written then).
    // Device registers are read through their models' side-effect-free look and written as stores.
    virtual bool readMemory(uint32_t addr, std::span<uint8_t> out) = 0;
    virtual bool writeMemory(uint32_t addr, std::span<const uint8_t> bytes) = 0;
    virtual bool addBreakpoint(uint32_t addr) = 0;
    virtual bool removeBreakpoint(uint32_t addr) = 0;
    // The CPU stops before an access of that kind that touches [addr, addr + len).
    virtual bool addWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) = 0;
    virtual bool removeWatchpoint(uint32_t addr, uint32_t len, WatchKind kind) = 0;
    // Runs (or steps one instruction) until a stop; after Exited, Faulted or Ended it does not run again.
    virtual StopEvent resume(bool step) = 0;
    // Safe from any thread: ends the current resume with Interrupted.
    virtual void interrupt() = 0;
    // Running backwards: to the instruction before (step), or to the last breakpoint or watched
    // access before the current position. Only targets that keep a history do it.
    virtual bool canRunBackwards() const { return false; }
    virtual StopEvent resumeBackwards(bool step) {
        (void)step;
        return StopEvent{StopEvent::Kind::HistoryStart};
    }
    // Descriptors that become readable when the run must end whatever the debugger does (a
    // timeout, a signal): a stub waiting for the debugger's next packet ends the session then.
    virtual std::vector<int> endFds() const { return {}; }
};

}  // namespace iop
