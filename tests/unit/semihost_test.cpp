// The host's side of semihosting on its own: the console operations, the informational ones
// answered from virtual time, and the refusals of everything that would reach the host's files.
#include "sim/kernel/semihost.h"
#include "sim/trace.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/devices/virtual_time.h"

namespace iop {
namespace {

using namespace semihosting;

// The guest's -1 as r0 holds it: the answer to a refused call, and to SYS_READC once the input has
// ended.
constexpr uint32_t kFail = 0xFFFFFFFF;
constexpr uint32_t kBase = 0x10000000;
constexpr uint32_t kSize = 0x400;
// One past the last byte, 0x10000400, so a range may end here but no byte may lie here.
constexpr uint32_t kEnd = kBase + kSize;
constexpr uint32_t kOutside = 0x20000000;

// One KiB of guest memory, filled with 0xEE so that a byte the host wrote stands out from one it
// left alone. The host goes through span, which checks ranges; the helpers below are for the tests
// and check nothing.
class FakeMemory : public GuestMemory {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize, 0xEE);

    // Gives the whole range or nothing, never a shortened one: 5 bytes at kEnd - 2 would end at
    // 0x10000403, so the result is empty. The sum is taken in 64 bits because an address near
    // 0xFFFFFFFF plus a length would wrap in 32 and pass the test. A length of 0 inside the memory
    // gives an empty span too, so emptiness alone does not tell the two apart.
    std::span<uint8_t> span(uint32_t addr, uint32_t len) override {
        if (addr < kBase || uint64_t(addr) + len > kEnd) return {};
        return {bytes.data() + (addr - kBase), len};
    }
    // The text, and its terminator if asked for, must fit before kEnd. Text that fills memory to
    // its last byte needs terminate = false, or the zero would land one past the vector.
    void put(uint32_t addr, const std::string& text, bool terminate = true) {
        std::copy(text.begin(), text.end(), bytes.begin() + (addr - kBase));
        if (terminate) bytes[addr - kBase + text.size()] = 0;
    }
    // Writes consecutive words in the guest's big-endian order. An empty list writes nothing, so a
    // table row without a block leaves 0xEE at kBlock.
    void putWords(uint32_t addr, const std::vector<uint32_t>& words) {
        for (uint32_t w : words) {
            storeBe32(&bytes[addr - kBase], w);
            addr += 4;
        }
    }
    uint32_t word(uint32_t addr) const { return loadBe32(&bytes[addr - kBase]); }
    // Takes exactly n bytes, zeros included, so a test can look past a terminator at the bytes
    // behind it.
    std::string text(uint32_t addr, size_t n) const {
        return std::string(bytes.begin() + (addr - kBase), bytes.begin() + (addr - kBase) + n);
    }
};

// One host with its memory, console and clock; each case gets a fresh one, so errno starts at 0.
struct Bench {
    // Memory, trace, console, input and clock stand before host because members are initialised in
    // the order of declaration and host is built from them.
    FakeMemory memory;
    Trace trace;
    std::string console;
    std::deque<int> input;
    uint64_t now = 0;
    bool unflushed = false;         // console text written since the last flush
    unsigned readsUnflushed = 0;    // input bytes asked for while there was such text
    // The callbacks capture this, so a Bench has to stay where it was built: in a copy they would
    // still reach the first one's console, input and clock.
    Semihost host{memory, trace,
                  ConsoleIo{[this](std::string_view t) {
                                console.append(t);
                                unflushed = true;
                            },
                            [this] {
                                // Adds 1 when text is waiting. It comes before the test for empty
                                // input, so a read that finds no input is counted as well.
                                readsUnflushed += unflushed;
                                // The end of the input is -1, which no queued byte can equal,
                                // since type stores values from 0 to 255.
                                if (input.empty()) return -1;
                                const int c = input.front();
                                input.pop_front();
                                return c;
                            },
                            -1, [this] { unflushed = false; }},
                  [this] { return now; }};

    // The tests read events back through trace.events(), so the trace has to hold them in memory.
    Bench() { trace.keepInMemory(); }
    // Keeps r0 alone. The exit tests call the host directly because they need the other fields of
    // the result.
    uint32_t call(uint32_t op, uint32_t param) { return host.call(op, param).r0; }
    void type(const std::string& s) {
        // The loop variable is unsigned so that 0xff is queued as 255. Through a signed char it
        // would become -1 and look like the end of the input.
        for (unsigned char c : s) input.push_back(c);
    }
    // Needs at least one call before it, since back() on an empty list is undefined. The reference
    // is to the newest event, which the next call replaces as the last.
    const nlohmann::ordered_json& lastEvent() const { return trace.events().back(); }
};

// Addresses in the fake memory, laid out once for every table below.
constexpr uint32_t kAbc = kBase + 0x000;        // "abc"
constexpr uint32_t kX = kBase + 0x010;          // 'x'
constexpr uint32_t kHello = kBase + 0x020;      // "hello" (no terminator needed)
constexpr uint32_t kTt = kBase + 0x030;         // ":tt"
constexpr uint32_t kHostFile = kBase + 0x040;   // "/etc/passwd"
constexpr uint32_t kBlock = kBase + 0x100;      // parameter block of the call under test
constexpr uint32_t kBuffer = kBase + 0x200;     // 64 bytes of 0xEE for results
// Only the first word of such a block can be read, so this address suits operations that take two
// words or more.
constexpr uint32_t kLastWord = kEnd - 4;        // a block here runs past the end of memory

// Behind "x" and "hello" come 0xEE bytes, not a zero, so an operation that ran on to a terminator
// instead of keeping to its count would put extra bytes on the console.
void layOut(FakeMemory& m) {
    m.put(kAbc, "abc");
    m.put(kX, "x", false);
    m.put(kHello, "hello", false);
    m.put(kTt, ":tt");
    m.put(kHostFile, "/etc/passwd");
}

TEST(SemihostConsole, OutputOperationsReachTheConsoleByteForByte) {
    struct Case {
        const char* name;
        uint32_t op;
        std::vector<uint32_t> block;  // at kBlock, when the operation takes one
        uint32_t param;
        std::string console;
        uint32_t r0;
        uint32_t err;
    };
    // An empty string is made by pointing at kAbc + 3, the terminator of "abc". The last row has 2
    // bytes inside memory and 3 beyond it; none is written, so the result is the full 5 and not 3.
    const Case cases[] = {
        {"SYS_WRITE0 abc", SYS_WRITE0, {}, kAbc, "abc", 0, 0},
        {"SYS_WRITE0 empty string", SYS_WRITE0, {}, kAbc + 3, "", 0, 0},
        {"SYS_WRITEC x", SYS_WRITEC, {}, kX, "x", 0, 0},
        {"SYS_WRITE 5 bytes to :tt", SYS_WRITE, {kConsoleOut, kHello, 5}, kBlock, "hello", 0, 0},
        {"SYS_WRITE 0 bytes", SYS_WRITE, {kConsoleOut, kHello, 0}, kBlock, "", 0, 0},
        // The result is the count of bytes not written.
        {"SYS_WRITE to the input handle", SYS_WRITE, {kConsoleIn, kHello, 5}, kBlock, "", 5, kEbadf},
        {"SYS_WRITE to an unknown handle", SYS_WRITE, {7, kHello, 5}, kBlock, "", 5, kEbadf},
        {"SYS_WRITE from outside memory", SYS_WRITE, {kConsoleOut, kOutside, 5}, kBlock, "", 5, kEfault},
        {"SYS_WRITE running past the end", SYS_WRITE, {kConsoleOut, kEnd - 2, 5}, kBlock, "", 5, kEfault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        layOut(b.memory);
        // The block goes to kBlock in each row, but the operation sees it only where param is
        // kBlock.
        b.memory.putWords(kBlock, c.block);
        EXPECT_EQ(b.call(c.op, c.param), c.r0);
        EXPECT_EQ(b.console, c.console);
        EXPECT_EQ(b.call(SYS_ERRNO, 0), c.err);
        // Asking for errno is a host call and leaves an event of its own, so the call under test
        // is the first event and not the last.
        const auto& ev = b.trace.events().front();
        EXPECT_EQ(ev["ev"], "host");
        EXPECT_EQ(ev["param"], traceAddress(c.param));
        EXPECT_EQ(ev["result"], c.r0);
        // Only rows that print something require a text field; the others leave open whether the
        // event has one.
        if (!c.console.empty()) {
            EXPECT_EQ(ev["text"], c.console);
        }
    }
}

TEST(SemihostConsole, ReadcGivesScriptedBytesThenMinusOneAtTheEnd) {
    Bench b;
    b.type("h\xff");
    EXPECT_EQ(b.call(SYS_READC, 0), uint32_t('h'));
    EXPECT_EQ(b.call(SYS_READC, 0), 0xFFu);  // a 0xff byte is data, not the end
    // Asked twice, because the end of the input must be a lasting answer and not one given a
    // single time.
    EXPECT_EQ(b.call(SYS_READC, 0), kFail);
    EXPECT_EQ(b.call(SYS_READC, 0), kFail);
}

// A buffered console shows the guest's prompt before the guest waits for the answer.
TEST(SemihostConsole, EachReadOfInputFlushesTheConsoleFirst) {
    Bench b;
    layOut(b.memory);
    b.type("ab\n");
    // The block is set up for the SYS_READ further down. Both ways of reading input are tried,
    // each after fresh output, since each has to flush for itself.
    b.memory.putWords(kBlock, {kConsoleIn, kBuffer, 8});
    EXPECT_EQ(b.call(SYS_WRITE0, kAbc), 0u);
    EXPECT_EQ(b.call(SYS_READC, 0), uint32_t('a'));
    EXPECT_EQ(b.call(SYS_WRITEC, kX), 0u);
    // SYS_READC took 'a', so "b\n" is left: 2 of the 8 bytes are read and 6 are not.
    EXPECT_EQ(b.call(SYS_READ, kBlock), 6u);
    EXPECT_EQ(b.console, "abcx");
    // The count is taken inside the input callback, so 0 means that each flush came before the
    // byte was asked for, not merely at some time during the call.
    EXPECT_EQ(b.readsUnflushed, 0u);
}

TEST(SemihostConsole, ReadFillsUpToALineAndReturnsTheBytesNotRead) {
    Bench b;
    b.type("ab\ncd");
    b.memory.putWords(kBlock, {kConsoleIn, kBuffer, 8});

    // The newline ends the read although "cd" is already waiting: 3 bytes of 8 are read, 5 are
    // not.
    EXPECT_EQ(b.call(SYS_READ, kBlock), 5u);
    // The fourth byte is still the fill, so no terminator is added after the line.
    EXPECT_EQ(b.memory.text(kBuffer, 4), "ab\n\xee");
    EXPECT_EQ(b.lastEvent()["text"], "ab\n");

    // The input ends after "cd", so 2 bytes are read and 6 are not. The newline that the next
    // check finds is the third byte of the first read, left in the buffer.
    EXPECT_EQ(b.call(SYS_READ, kBlock), 6u);
    EXPECT_EQ(b.memory.text(kBuffer, 3), "cd\n");

    // At the end of the input nothing is read: all 8 bytes are "not read", the buffer stays.
    EXPECT_EQ(b.call(SYS_READ, kBlock), 8u);
    EXPECT_EQ(b.memory.text(kBuffer, 3), "cd\n");

    // One byte waits during both refusals below, so that a read which took input before checking
    // its handle or buffer would be noticed.
    b.type("q");
    b.memory.putWords(kBlock, {kConsoleOut, kBuffer, 8});
    EXPECT_EQ(b.call(SYS_READ, kBlock), 8u);
    EXPECT_EQ(b.call(SYS_ERRNO, 0), kEbadf);
    // Half of these 8 bytes lie inside memory. The read is refused as a whole, and the last word
    // keeps its fill.
    b.memory.putWords(kBlock, {kConsoleIn, kEnd - 4, 8});
    EXPECT_EQ(b.call(SYS_READ, kBlock), 8u);
    EXPECT_EQ(b.call(SYS_ERRNO, 0), kEfault);
    EXPECT_EQ(b.input.size(), 1u) << "a refused read consumed input";
    EXPECT_EQ(b.memory.word(kEnd - 4), 0xEEEEEEEEu);
}

TEST(SemihostInfo, AnswersFromVirtualTimeAndReportsNoHeapAndNoCommandLine) {
    Bench b;
    layOut(b.memory);
    // Two and a half seconds and 10 ticks. The answers are 250 whole centiseconds and 2 whole
    // seconds, so both drop the fraction.
    b.now = 5 * kTimerHz / 2 + 10;
    EXPECT_EQ(b.call(SYS_CLOCK, 0), 250u);  // centiseconds
    // The seconds come from the bench's clock and not from the host's date, which keeps runs
    // repeatable.
    EXPECT_EQ(b.call(SYS_TIME, 0), 2u);
    EXPECT_EQ(b.call(SYS_TICKFREQ, 0), uint32_t(kTimerHz));

    // SYS_ELAPSED: the least significant word at the lower address, each word big-endian.
    b.now = 0x0000000123456789ull;
    EXPECT_EQ(b.call(SYS_ELAPSED, kBuffer), 0u);
    EXPECT_EQ(b.memory.word(kBuffer), 0x23456789u);
    EXPECT_EQ(b.memory.word(kBuffer + 4), 0x00000001u);

    struct Tty {
        uint32_t handle, r0, err;
    };
    // Each handle gets a fresh bench, since errno outlasts a call and would carry over to the next
    // handle. For an unknown handle the answer is 0, with the reason in errno, not -1.
    for (const Tty& t : {Tty{kConsoleIn, 1, 0}, Tty{kConsoleOut, 1, 0}, Tty{7, 0, kEbadf}}) {
        SCOPED_TRACE(t.handle);
        Bench fresh;
        fresh.memory.putWords(kBlock, {t.handle});
        EXPECT_EQ(fresh.call(SYS_ISTTY, kBlock), t.r0);
        EXPECT_EQ(fresh.call(SYS_ERRNO, 0), t.err);
    }

    // The block holds a pointer to the result and not the result itself. The four fields go to
    // kBuffer, whose first two words still hold the nonzero SYS_ELAPSED answer, so zeros there
    // must be newly written; the fifth word must keep its fill.
    b.memory.putWords(kBlock, {kBuffer});
    EXPECT_EQ(b.call(SYS_HEAPINFO, kBlock), 0u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(b.memory.word(kBuffer + 4 * i), 0u) << "field " << i;
    EXPECT_EQ(b.memory.word(kBuffer + 16), 0xEEEEEEEEu);

    // Starts 32 bytes into the buffer, where no earlier call has written. The second word is the
    // room available on entry and the length on return.
    b.memory.putWords(kBlock, {kBuffer + 32, 32});
    EXPECT_EQ(b.call(SYS_GET_CMDLINE, kBlock), 0u);
    // The explicit length 2 is needed because a string built from the literal alone would stop at
    // the leading zero. One terminator is written and the byte after it stays.
    EXPECT_EQ(b.memory.text(kBuffer + 32, 2), std::string("\0\xee", 2));
    EXPECT_EQ(b.memory.word(kBlock + 4), 0u);  // the length of the empty command line

    // ":tt" is the console: read modes give the input handle, write and append modes the output.
    struct Open {
        uint32_t mode, handle;
    };
    // The third word is the length of ":tt". One mode of each kind is tried: 0 reads, 4 writes, 8
    // appends.
    for (const Open& o : {Open{0, kConsoleIn}, Open{4, kConsoleOut}, Open{8, kConsoleOut}}) {
        b.memory.putWords(kBlock, {kTt, o.mode, 3});
        EXPECT_EQ(b.call(SYS_OPEN, kBlock), o.handle) << "mode " << o.mode;
    }
    b.memory.putWords(kBlock, {kConsoleOut});
    EXPECT_EQ(b.call(SYS_CLOSE, kBlock), 0u);
}

TEST(SemihostRefusals, HostFilesAndShellAndBadBlocksGiveMinusOneAndAnErrnoAndWriteNothing) {
    struct Case {
        const char* name;
        uint32_t op;
        std::vector<uint32_t> block;  // at kBlock
        uint32_t param;
        uint32_t err;
    };
    // Errno tells the kinds of refusal apart: kEacces for host files and the shell, kEbadf for
    // handles, where the console can neither seek nor give a length, kEnosys for an unknown
    // operation, and kEfault for addresses. At kEnd - 8 only two of the four heap fields would
    // fit, and a command line buffer of 0 bytes has no room even for the terminator.
    const Case cases[] = {
        {"SYS_OPEN of a host file", SYS_OPEN, {kHostFile, 0, 11}, kBlock, kEacces},
        {"SYS_OPEN of a host file for writing", SYS_OPEN, {kHostFile, 4, 11}, kBlock, kEacces},
        {"SYS_OPEN of :tt in an unknown mode", SYS_OPEN, {kTt, 12, 3}, kBlock, kEacces},
        {"SYS_OPEN with the name outside memory", SYS_OPEN, {kOutside, 0, 3}, kBlock, kEfault},
        {"SYS_REMOVE", SYS_REMOVE, {kHostFile, 11}, kBlock, kEacces},
        {"SYS_RENAME", SYS_RENAME, {kHostFile, 11, kAbc, 3}, kBlock, kEacces},
        {"SYS_SYSTEM", SYS_SYSTEM, {kHostFile, 11}, kBlock, kEacces},
        {"SYS_TMPNAM", SYS_TMPNAM, {kBuffer, 0, 64}, kBlock, kEacces},
        {"SYS_SEEK", SYS_SEEK, {kConsoleOut, 0}, kBlock, kEbadf},
        {"SYS_FLEN", SYS_FLEN, {kConsoleOut}, kBlock, kEbadf},
        {"SYS_CLOSE of an unknown handle", SYS_CLOSE, {7}, kBlock, kEbadf},
        {"unknown operation 0x40", 0x40, {}, kBlock, kEnosys},
        // Parameters that lie outside memory, wholly or in part.
        {"SYS_WRITE0 outside", SYS_WRITE0, {}, kOutside, kEfault},
        {"SYS_WRITE0 without a terminator", SYS_WRITE0, {}, kEnd - 2, kEfault},
        {"SYS_WRITEC outside", SYS_WRITEC, {}, kOutside, kEfault},
        {"SYS_WRITE block outside", SYS_WRITE, {}, kOutside, kEfault},
        {"SYS_WRITE block past the end", SYS_WRITE, {}, kLastWord, kEfault},
        {"SYS_READ block outside", SYS_READ, {}, kOutside, kEfault},
        {"SYS_OPEN block past the end", SYS_OPEN, {}, kLastWord, kEfault},
        {"SYS_CLOSE block outside", SYS_CLOSE, {}, kOutside, kEfault},
        {"SYS_ISTTY block outside", SYS_ISTTY, {}, kOutside, kEfault},
        {"SYS_ELAPSED block past the end", SYS_ELAPSED, {}, kLastWord, kEfault},
        {"SYS_HEAPINFO block outside", SYS_HEAPINFO, {}, kOutside, kEfault},
        {"SYS_HEAPINFO pointing past the end", SYS_HEAPINFO, {kEnd - 8}, kBlock, kEfault},
        {"SYS_GET_CMDLINE block past the end", SYS_GET_CMDLINE, {}, kLastWord, kEfault},
        {"SYS_GET_CMDLINE buffer outside", SYS_GET_CMDLINE, {kOutside, 64}, kBlock, kEfault},
        {"SYS_GET_CMDLINE buffer of 0 bytes", SYS_GET_CMDLINE, {kBuffer, 0}, kBlock, kEfault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        layOut(b.memory);
        b.type("typed");
        b.memory.putWords(kBlock, c.block);
        b.memory.put(kEnd - 2, "zz", false);  // no terminator before the end of memory
        // Taken after the last setup write, or the setup itself would count as a change. It covers
        // all of memory, so a stray write is found wherever it lands.
        const std::vector<uint8_t> before = b.memory.bytes;
        b.now = 12345;
        EXPECT_EQ(b.call(c.op, c.param), kFail);
        EXPECT_EQ(b.call(SYS_ERRNO, 0), c.err);
        EXPECT_TRUE(b.memory.bytes == before) << "memory was written";
        // For the string without a terminator this means that "zz" is not printed before the end
        // of memory is noticed.
        EXPECT_EQ(b.console, "");
        EXPECT_EQ(b.input.size(), 5u);
    }
}

TEST(SemihostRefusals, ErrnoKeepsTheLastRefusalAcrossSuccessfulCalls) {
    Bench b;
    layOut(b.memory);
    EXPECT_EQ(b.call(SYS_ERRNO, 0), 0u);
    b.memory.putWords(kBlock, {kHostFile, 11});
    EXPECT_EQ(b.call(SYS_REMOVE, kBlock), kFail);
    // A call that succeeds returns 0 but does not clear errno, so the guest may ask for the reason
    // later. Only the next refusal replaces it.
    EXPECT_EQ(b.call(SYS_WRITE0, kAbc), 0u);
    EXPECT_EQ(b.call(SYS_ERRNO, 0), kEacces);
    EXPECT_EQ(b.call(SYS_WRITEC, kOutside), kFail);
    EXPECT_EQ(b.call(SYS_ERRNO, 0), kEfault);
    EXPECT_EQ(b.lastEvent()["op"], "SYS_ERRNO");
}

// SYS_EXIT passes the reason alone (the 32-bit convention); SYS_EXIT_EXTENDED points to the reason
// and a subcode, which for ApplicationExit is the status.
TEST(SemihostExit, ReasonIsKeptAndApplicationExitsSubcodeIsTheStatus) {
    Bench b;
    const Semihost::Result clean = b.host.call(SYS_EXIT, 0x20026);
    EXPECT_TRUE(clean.exitRequested);
    EXPECT_EQ(clean.exitReason, 0x20026u);
    EXPECT_EQ(clean.exitStatus, 0);
    const Semihost::Result other = b.host.call(SYS_EXIT, 0x20023);
    EXPECT_TRUE(other.exitRequested);
    EXPECT_EQ(other.exitReason, 0x20023u);
    EXPECT_FALSE(other.exitStatus) << "a run-time error has no status";

    // The status is the block's second word, here 3, where plain SYS_EXIT with the same reason
    // gives 0.
    b.memory.putWords(kBlock, {0x20026, 3});
    const Semihost::Result extended = b.host.call(SYS_EXIT_EXTENDED, kBlock);
    EXPECT_TRUE(extended.exitRequested);
    EXPECT_EQ(extended.exitReason, 0x20026u);
    EXPECT_EQ(extended.exitStatus, 3);
    // The subcode is 3 again and only the reason differs, so it is the reason that decides whether
    // the subcode counts as a status.
    b.memory.putWords(kBlock, {0x20024, 3});
    const Semihost::Result internal = b.host.call(SYS_EXIT_EXTENDED, kBlock);
    EXPECT_EQ(internal.exitReason, 0x20024u);
    EXPECT_FALSE(internal.exitStatus) << "the subcode of another reason is no exit status";
    // When the block cannot be read there is no reason to report, so the guest gets -1 and the run
    // goes on.
    const Semihost::Result unreadable = b.host.call(SYS_EXIT_EXTENDED, kOutside);
    EXPECT_FALSE(unreadable.exitRequested);
    EXPECT_EQ(unreadable.r0, kFail);
    // An exit request belongs to the result of one call. After the exits above, an ordinary call
    // does not ask for one.
    EXPECT_FALSE(b.host.call(SYS_TIME, 0).exitRequested);

    EXPECT_STREQ(exitReasonName(0x20023), "ADP_Stopped_RunTimeErrorUnknown");
    EXPECT_STREQ(exitReasonName(0x20026), "ADP_Stopped_ApplicationExit");
    EXPECT_STREQ(exitReasonName(0x20000), "ADP_Stopped_BranchThroughZero");
    EXPECT_STREQ(exitReasonName(0x20029), "ADP_Stopped_OSSpecific");
    // A code without a name gives a null pointer, even one lying between named codes as this does,
    // so a caller must test the result before printing it.
    EXPECT_EQ(exitReasonName(0x20008), nullptr);
    EXPECT_EQ(exitReasonName(3), nullptr);
}

}  // namespace
}  // namespace iop
