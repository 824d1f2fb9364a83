// The host debugger's side of ARM semihosting. The console operations reach the board's console
// byte for byte; the cheap informational ones answer from virtual time; everything that would
// touch the host's files or shell is refused with -1 and an errno, so a program on the board
// never reaches them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/guest_memory.h"
#include "sim/trace.h"

namespace iop {

namespace semihosting {
constexpr uint32_t SYS_OPEN = 0x01, SYS_CLOSE = 0x02, SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04,
                   SYS_WRITE = 0x05, SYS_READ = 0x06, SYS_READC = 0x07, SYS_ISERROR = 0x08,
                   SYS_ISTTY = 0x09, SYS_SEEK = 0x0A, SYS_FLEN = 0x0C, SYS_TMPNAM = 0x0D,
                   SYS_REMOVE = 0x0E, SYS_RENAME = 0x0F, SYS_CLOCK = 0x10, SYS_TIME = 0x11,
                   SYS_SYSTEM = 0x12, SYS_ERRNO = 0x13, SYS_GET_CMDLINE = 0x15, SYS_HEAPINFO = 0x16,
                   SYS_EXIT = 0x18, SYS_ELAPSED = 0x30, SYS_TICKFREQ = 0x31;
// Errno values the board reports.
constexpr uint32_t kEacces = 13, kEbadf = 9, kEfault = 14, kEnosys = 38;
// Handles of the console, as SYS_OPEN of ":tt" gives them.
constexpr uint32_t kConsoleIn = 1, kConsoleOut = 2;
}  // namespace semihosting

struct ConsoleIo {
    std::function<void(std::string_view)> write;  // the application's console output
    std::function<int()> readChar;                // next input byte, or -1 at the end
};

class Semihost {
public:
    Semihost(GuestMemory& memory, Trace& trace, ConsoleIo io, std::function<uint64_t()> instructions);

    struct Result {
        uint32_t r0;
        bool exitRequested = false;
        uint32_t exitCode = 0;
    };
    Result call(uint32_t operation, uint32_t parameter);

private:
    uint32_t refuse(uint32_t err);
    bool readWords(uint32_t addr, uint32_t* words, unsigned n);
    std::string readString(uint32_t addr, bool& ok);
    void traceHost(const char* op, uint32_t param, uint32_t result, const std::string* text);

    GuestMemory& memory_;
    Trace& trace_;
    ConsoleIo io_;
    std::function<uint64_t()> instructions_;
    uint32_t errno_ = 0;
};

}  // namespace iop
