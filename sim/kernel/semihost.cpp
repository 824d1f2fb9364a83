#include "sim/kernel/semihost.h"
#include "sim/trace.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sim/devices/virtual_time.h"

namespace iop {

using namespace semihosting;

namespace {
constexpr uint32_t kFail = 0xFFFFFFFF;
// A string with no terminator within this many bytes counts as unreadable, so a stray pointer
// cannot make the scan run through the whole of RAM.
constexpr uint32_t kMaxString = 1u << 20;       // bound for strings read from the guest

// The list supplies the stubbed operations; the two exit operations have no stub and are added by
// hand. A number that appears twice would fail to compile as a duplicate case. The nullptr of the
// default makes call() trace the raw number instead.
const char* operationName(uint32_t op) {
    switch (op) {
#define IOP_HOST_CALL_NAME(number, stub, operation) \
    case number: return #operation;
        IOP_HOST_CALLS(IOP_HOST_CALL_NAME)
#undef IOP_HOST_CALL_NAME
    case SYS_EXIT: return "SYS_EXIT";
    case SYS_EXIT_EXTENDED: return "SYS_EXIT_EXTENDED";
    default: return nullptr;
    }
}

bool isConsole(uint32_t handle) { return handle == kConsoleIn || handle == kConsoleOut; }
}  // namespace

const char* exitReasonName(uint32_t reason) {
    switch (reason) {
    case 0x20000: return "ADP_Stopped_BranchThroughZero";
    case 0x20001: return "ADP_Stopped_UndefinedInstr";
    case 0x20002: return "ADP_Stopped_SoftwareInterrupt";
    case 0x20003: return "ADP_Stopped_PrefetchAbort";
    case 0x20004: return "ADP_Stopped_DataAbort";
    case 0x20005: return "ADP_Stopped_AddressException";
    case 0x20006: return "ADP_Stopped_IRQ";
    case 0x20007: return "ADP_Stopped_FIQ";
    case 0x20020: return "ADP_Stopped_BreakPoint";
    case 0x20021: return "ADP_Stopped_WatchPoint";
    case 0x20022: return "ADP_Stopped_StepComplete";
    case 0x20023: return "ADP_Stopped_RunTimeErrorUnknown";
    case 0x20024: return "ADP_Stopped_InternalError";
    case 0x20025: return "ADP_Stopped_UserInterruption";
    case 0x20026: return "ADP_Stopped_ApplicationExit";
    case 0x20027: return "ADP_Stopped_StackOverflow";
    case 0x20028: return "ADP_Stopped_DivisionByZero";
    case 0x20029: return "ADP_Stopped_OSSpecific";
    default: return nullptr;
    }
}

Semihost::Semihost(GuestMemory& memory, Trace& trace, ConsoleIo io, std::function<uint64_t()> instructions)
    : memory_(memory), trace_(trace), io_(std::move(io)), instructions_(std::move(instructions)) {}

// Records the errno and gives -1, so a case can refuse in one expression. SYS_READ and SYS_WRITE
// use it only for an unreadable argument block: their other failures must answer with a byte
// count, so they set errno_ directly.
uint32_t Semihost::refuse(uint32_t err) {
    errno_ = err;
    return kFail;
}

// Copies n big-endian words out of an argument block, or leaves words untouched and gives false
// when the block is not wholly readable.
bool Semihost::readWords(uint32_t addr, uint32_t* words, unsigned n) {
    std::span<uint8_t> s = memory_.span(addr, 4 * n);
    if (s.empty()) return false;
    for (unsigned i = 0; i < n; ++i) words[i] = loadBe32(s.data() + 4 * i);
    return true;
}

// Goes byte by byte because the length is unknown beforehand: a string that ends on the last byte
// of RAM is still readable. When ok is false the text holds what was read up to that point, which
// SYS_WRITE0 and SYS_OPEN still put in the trace.
std::string Semihost::readString(uint32_t addr, bool& ok) {
    std::string text;
    ok = false;
    for (uint32_t i = 0; i < kMaxString; ++i) {
        std::span<uint8_t> s = memory_.span(addr + i, 1);
        if (s.empty()) return text;
        if (s[0] == 0) {
            ok = true;
            return text;
        }
        text.push_back(char(s[0]));
    }
    return text;
}

int Semihost::readByte() {
    if (io_.flush) io_.flush();
    if (io_.readChar) return io_.readChar();
    if (io_.inputFd < 0) return -1;
    std::vector<pollfd> fds{{io_.inputFd, POLLIN, 0}};
    for (int fd : endFds_) fds.push_back({fd, POLLIN, 0});
    for (;;) {
        if (poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0) return -1;
        uint8_t byte = 0;
        const ssize_t n = read(io_.inputFd, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return -1;  // the end of input, or an error reading it
    }
}

void Semihost::traceHost(const char* op, uint32_t param, uint32_t result, const std::string* text) {
    if (!trace_.enabled()) return;
    nlohmann::ordered_json ev;
    ev["ev"] = "host";
    ev["op"] = op;
    ev["param"] = traceAddress(param);
    ev["result"] = result;
    if (text) ev["text"] = *text;
    trace_.event(std::move(ev));
}

// The instruction count is sampled once, before any wait for input, so the clock operations answer
// from the moment of the call. r0 starts at 0, which is the success answer of the cases that do
// not set it.
Semihost::Result Semihost::call(uint32_t op, uint32_t param) {
    Result res;
    std::string text;
    bool hasText = false;
    uint32_t w[4] = {};
    const uint64_t now = instructions_();

    switch (op) {
    case SYS_WRITEC: {
        std::span<uint8_t> s = memory_.span(param, 1);
        if (s.empty()) { res.r0 = refuse(kEfault); break; }
        text.assign(1, char(s[0]));
        hasText = true;
        io_.write(text);
        break;
    }
    case SYS_WRITE0: {
        bool ok;
        text = readString(param, ok);
        hasText = true;
        if (!ok) { res.r0 = refuse(kEfault); break; }
        io_.write(text);
        break;
    }
    case SYS_WRITE: {
        if (!readWords(param, w, 3)) { res.r0 = refuse(kEfault); break; }
        // r0 is the number of bytes not written, so the full length w[2] means that nothing went
        // out.
        if (w[0] != kConsoleOut) { errno_ = kEbadf; res.r0 = w[2]; break; }
        std::span<uint8_t> s = memory_.span(w[1], w[2]);
        // A zero-length write also yields an empty span; the test on w[2] keeps it from being
        // taken for a bad address.
        if (s.empty() && w[2] != 0) { errno_ = kEfault; res.r0 = w[2]; break; }
        text.assign(reinterpret_cast<const char*>(s.data()), s.size());
        hasText = true;
        io_.write(text);
        res.r0 = 0;  // bytes not written
        break;
    }
    case SYS_READ: {
        if (!readWords(param, w, 3)) { res.r0 = refuse(kEfault); break; }
        if (w[0] != kConsoleIn) { errno_ = kEbadf; res.r0 = w[2]; break; }
        std::span<uint8_t> s = memory_.writable(w[1], w[2]);
        if (s.empty() && w[2] != 0) { errno_ = kEfault; res.r0 = w[2]; break; }
        uint32_t n = 0;
        // Reads a line at most: asked for 80 bytes with "ls\n" waiting, n becomes 3 and r0 77.
        // Input that ends before the first byte gives r0 = 80, the guest's sign of end of file;
        // bytes read before the end are still delivered.
        while (n < s.size()) {
            const int c = readByte();
            if (c < 0) break;
            s[n++] = uint8_t(c);
            if (c == '\n') break;
        }
        text.assign(reinterpret_cast<const char*>(s.data()), n);
        hasText = true;
        res.r0 = w[2] - n;
        break;
    }
    case SYS_READC: {
        const int c = readByte();
        res.r0 = c < 0 ? kFail : uint32_t(c);
        break;
    }
    case SYS_OPEN: {
        if (!readWords(param, w, 3)) { res.r0 = refuse(kEfault); break; }
        bool ok;
        const std::string name = readString(w[0], ok);
        text = name;
        hasText = true;
        if (!ok) { res.r0 = refuse(kEfault); break; }
        // Only the console, ":tt", can be opened; the host's files stay out of reach.
        if (name != ":tt" || w[1] > 11) { res.r0 = refuse(kEacces); break; }
        // Modes 0 to 3 are the "r" family and give the input handle; 4 to 11, the "w" and "a"
        // families, give the output handle.
        res.r0 = w[1] < 4 ? kConsoleIn : kConsoleOut;
        break;
    }
    case SYS_CLOSE:
        if (!readWords(param, w, 1)) { res.r0 = refuse(kEfault); break; }
        // Nothing is really closed: the console handles are constants and go on working
        // afterwards.
        res.r0 = isConsole(w[0]) ? 0 : refuse(kEbadf);
        break;
    case SYS_ISTTY:
        if (!readWords(param, w, 1)) { res.r0 = refuse(kEfault); break; }
        if (isConsole(w[0])) res.r0 = 1;
        else { errno_ = kEbadf; res.r0 = 0; }
        break;
    case SYS_ISERROR:
        if (!readWords(param, w, 1)) { res.r0 = refuse(kEfault); break; }
        // The guest passes a status word here, and a set sign bit marks it as an error.
        res.r0 = int32_t(w[0]) < 0 ? 1 : 0;
        break;
    case SYS_SEEK:
    case SYS_FLEN:
        res.r0 = refuse(kEbadf);
        break;
    case SYS_TMPNAM:
    case SYS_REMOVE:
    case SYS_RENAME:
    case SYS_SYSTEM:
        res.r0 = refuse(kEacces);
        break;
    case SYS_CLOCK:
        // Hundredths of a second. Multiplying before dividing keeps the fraction: half a second of
        // ticks gives 50, not 0.
        res.r0 = uint32_t(now * 100 / kTimerHz);
        break;
    case SYS_TIME:
        res.r0 = uint32_t(now / kTimerHz);
        break;
    case SYS_ELAPSED: {
        std::span<uint8_t> s = memory_.writable(param, 8);
        if (s.empty()) { res.r0 = refuse(kEfault); break; }
        // Only the order of the words is little-endian; each word is stored big-endian. A count of
        // 0x100000002 is stored as 00 00 00 02 00 00 00 01.
        storeBe32(s.data(), uint32_t(now));  // least significant word first
        storeBe32(s.data() + 4, uint32_t(now >> 32));
        res.r0 = 0;
        break;
    }
    case SYS_TICKFREQ:
        res.r0 = uint32_t(kTimerHz);
        break;
    case SYS_ERRNO:
        // A successful call does not reset errno_, so this is the last failure's value, however
        // many calls ago that was.
        res.r0 = errno_;
        break;
    case SYS_GET_CMDLINE: {
        // The application has no command line: an empty one.
        if (!readWords(param, w, 2)) { res.r0 = refuse(kEfault); break; }
        std::span<uint8_t> s = memory_.writable(w[0], 1);
        std::span<uint8_t> length = memory_.writable(param + 4, 4);
        // Both destinations are checked before either is written, so a refusal leaves the guest's
        // block as it was. The buffer needs room for the terminator alone.
        if (s.empty() || length.empty() || w[1] < 1) { res.r0 = refuse(kEfault); break; }
        s[0] = 0;
        storeBe32(length.data(), 0);
        res.r0 = 0;
        break;
    }
    case SYS_HEAPINFO: {
        // No heap and no stack limits to report: all four fields zero ("unknown").
        if (!readWords(param, w, 1)) { res.r0 = refuse(kEfault); break; }
        // param points to a word that holds the block's address, not to the block itself.
        std::span<uint8_t> s = memory_.writable(w[0], 16);
        if (s.empty()) { res.r0 = refuse(kEfault); break; }
        std::fill(s.begin(), s.end(), 0);
        res.r0 = 0;
        break;
    }
    case SYS_EXIT:
        // The 32-bit convention: r1 is the reason itself, with no room for a status.
        res.exitRequested = true;
        res.exitReason = param;
        // Any other reason leaves exitStatus empty, which tells a stop on an error from an exit
        // with status 0.
        if (param == ADP_Stopped_ApplicationExit) res.exitStatus = 0;
        break;
    case SYS_EXIT_EXTENDED:
        if (!readWords(param, w, 2)) { res.r0 = refuse(kEfault); break; }
        res.exitRequested = true;
        res.exitReason = w[0];
        if (w[0] == ADP_Stopped_ApplicationExit) res.exitStatus = int32_t(w[1]);
        break;
    default:
        res.r0 = refuse(kEnosys);
        break;
    }

    const char* name = operationName(op);
    const std::string unknown = fmt::format("0x{:02x}", op);
    traceHost(name ? name : unknown.c_str(), param, res.r0, hasText ? &text : nullptr);
    return res;
}

}  // namespace iop
