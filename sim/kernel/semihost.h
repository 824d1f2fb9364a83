// The host debugger's side of ARM semihosting. The console operations reach the board's console
// byte for byte; the cheap informational ones answer from virtual time; everything that would
// touch the host's files or shell is refused with -1 and an errno, so a program on the board
// never reaches them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/vio.h"
#include "sim/cpu/guest_memory.h"

namespace iop {

class Trace;

namespace semihosting {
// Operation numbers, from the same list the firmware's stubs are generated from.
#define IOP_HOST_CALL_NUMBER(number, stub, operation) constexpr uint32_t operation = number;
IOP_HOST_CALLS(IOP_HOST_CALL_NUMBER)
#undef IOP_HOST_CALL_NUMBER
constexpr uint32_t SYS_EXIT = 0x18;  // no stub of the application's, but programs may end with it
constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;  // the same with a subcode: r1 points to {reason, subcode}
constexpr uint32_t ADP_Stopped_ApplicationExit = 0x20026;
// Errno values the board reports.
constexpr uint32_t kEacces = 13, kEbadf = 9, kEfault = 14, kEnosys = 38;
// Handles of the console, as SYS_OPEN of ":tt" gives them.
constexpr uint32_t kConsoleIn = 1, kConsoleOut = 2;
}  // namespace semihosting

// The name ARM's semihosting interface gives an exit reason ("ADP_Stopped_ApplicationExit"),
// or nullptr for a value it does not define.
const char* exitReasonName(uint32_t reason);

struct ConsoleIo {
    std::function<void(std::string_view)> write;  // the application's console output
    std::function<int()> readChar;                // next input byte, or -1 at the end
    int inputFd = -1;  // without readChar: input read from this descriptor (-1: none, as at its end)
    std::function<void()> flush;  // before input is read: a buffered console's prompt goes out first
};

class Semihost {
public:
    Semihost(GuestMemory& memory, Trace& trace, ConsoleIo io, std::function<uint64_t()> instructions);

    struct Result {
        uint32_t r0 = 0;
        bool exitRequested = false;
        uint32_t exitReason = 0;
        // ADP_Stopped_ApplicationExit: its subcode (SYS_EXIT_EXTENDED), or 0 when SYS_EXIT gives
        // none; no status for any other reason (the program stopped on an error).
        std::optional<int32_t> exitStatus;
    };
    Result call(uint32_t operation, uint32_t parameter);
    // SYS_ERRNO's answer is all the state the host side keeps between calls.
    uint32_t lastErrno() const { return errno_; }
    void setLastErrno(uint32_t e) { errno_ = e; }

    // Descriptors that end a wait for console input when they become readable (the run's timeout,
    // a signal): the read then answers as at the end of input.
    void setEndFds(std::vector<int> fds) { endFds_ = std::move(fds); }

private:
    int readByte();
    uint32_t refuse(uint32_t err);
    bool readWords(uint32_t addr, uint32_t* words, unsigned n);
    std::string readString(uint32_t addr, bool& ok);
    void traceHost(const char* op, uint32_t param, uint32_t result, const std::string* text);

    GuestMemory& memory_;
    Trace& trace_;
    ConsoleIo io_;
    std::function<uint64_t()> instructions_;
    uint32_t errno_ = 0;
    std::vector<int> endFds_;
};

}  // namespace iop
