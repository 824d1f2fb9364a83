// The formatting engine through the string sink, and the console sink's pieces through a fake host.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/printf.h"
#include "runtime/vio.h"

namespace {

struct Formatted {
    std::string text;  // the characters before the terminator the sink stored
    int result;
};

// Passes four argument words whatever the format takes; the engine reads only those it needs.
Formatted format(const char *fmt, const uint32_t (&w)[4])
{
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    int n = iop_snprintf(buf, sizeof buf, fmt, w[0], w[1], w[2], w[3]);
    size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1);
    EXPECT_EQ(buf[len], '\0') << "format \"" << fmt << "\"";
    return {std::string(buf, len), n};
}

struct WordCase {
    const char *fmt;
    uint32_t words[4];
    const char *want;
};

constexpr WordCase kWordCases[] = {
    // "d" and "u": signed decimal
    {"%d", {0}, "0"},
    {"%d", {static_cast<uint32_t>(-42)}, "-42"},
    {"%d", {0x80000000}, "-2147483648"},
    {"%d", {2147483647}, "2147483647"},
    {"%5d", {42}, "   42"},
    {"%-5d", {42}, "42   "},
    {"%05d", {static_cast<uint32_t>(-42)}, "-0042"},
    {"%-05d", {static_cast<uint32_t>(-5)}, "-5   "},
    {"%00005d", {42}, "00042"},
    {"%+d", {5}, "+5"},
    {"%+d", {0}, "+0"},
    {"%+05d", {5}, "+0005"},
    {"%-+5d", {5}, "+5   "},
    {"%+d", {static_cast<uint32_t>(-5)}, "-5"},
    {"%3d", {12345}, "12345"},
    {"%#d", {12}, "12"},
    {"%u", {0xFFFFFFFF}, "-1"},
    {"%u", {0x80000000}, "-2147483648"},
    {"%+u", {7}, "+7"},
    {"%lld %d", {5, 6}, "5 6"},
    {"%ld %d", {5, 6}, "5 6"},
    {"[%d|%d|%d]", {1, static_cast<uint32_t>(-2), 3}, "[1|-2|3]"},

    // "x" and "X": hexadecimal, one word or two with "ll"
    {"%02x", {5}, "05"},
    {"%02x %02x", {0xab, 0x0c}, "ab 0c"},
    {"%02x", {0x1ab}, "1ab"},
    {"%x", {0}, "0"},
    {"%#x", {0}, "0"},
    {"%x", {0xFFFFFFFF}, "ffffffff"},
    {"%X", {0xabcdef}, "ABCDEF"},
    {"%#x", {0xbeef}, "0xbeef"},
    {"%#X", {0xbeef}, "0XBEEF"},
    {"%#010x", {0x1234}, "0x00001234"},
    {"%#10x", {0x1234}, "    0x1234"},
    {"%-#10x", {0x1234}, "0x1234    "},
    {"%-#010x", {0x1234}, "0x1234    "},
    {"%+x", {0x10}, "10"},
    {"%llx", {1, 0xabc}, "abc00000001"},
    {"%llx", {0, 0}, "0"},
    {"%llX", {0xdeadbeef, 0x12345678}, "12345678DEADBEEF"},
    {"%#llx", {0x10, 0}, "0x10"},
    {"%#llx", {0, 1}, "100000000"},  // the prefix test looks at the first word alone
    {"%lllx %d", {0xab, 7}, "ab 7"},
    {"%lx %d", {0xab, 7}, "ab 7"},
    {"%llx %d", {1, 2, 3}, "200000001 3"},

    // "p": "(nil)" by the string rules for zero, else "x" with "#"
    {"%p", {0}, "(nil)"},
    {"%10p", {0}, "     (nil)"},
    {"%010p", {0}, "     (nil)"},
    {"%-10p", {0}, "(nil)     "},
    {"%p", {0x1000}, "0x1000"},
    {"%010p", {0x1000}, "0x00001000"},
    {"%llp", {0x1000, 1}, "0x100001000"},
    {"%llp", {0, 1}, "(nil)"},

    // "c": the low 8 bits of the word
    {"%c", {0x1241}, "A"},
    {"%3c", {0x41}, "  A"},
    {"%03c", {0x41}, "  A"},
    {"%-3c", {0x41}, "A  "},
    {"%1c%c", {'x', 'y'}, "xy"},

    // Characters outside the language: written once, no word taken, flags and width dropped
    {"%%", {}, "%"},
    {"%5%", {}, "%"},
    {"100%%", {}, "100%"},
    {"%.2f", {}, ".2f"},
    {"% d", {}, " d"},
    {"%i%d", {9}, "i9"},
    {"%o%d", {9}, "o9"},
    {"%-05ll%%d", {9}, "%9"},
    {"%P", {}, "P"},

    // Plain text
    {"", {}, ""},
    {"plain text\n", {}, "plain text\n"},
};

TEST(Printf, WordConversions)
{
    for (const WordCase &c : kWordCases) {
        Formatted got = format(c.fmt, c.words);
        EXPECT_EQ(got.text, c.want) << "format \"" << c.fmt << "\"";
        EXPECT_EQ(got.result, static_cast<int>(std::strlen(c.want))) << "format \"" << c.fmt << "\"";
    }
}

struct StringCase {
    const char *fmt;
    const char *arg;
    const char *want;
};

constexpr StringCase kStringCases[] = {
    {"%s", "abc", "abc"},
    {"%s", "", ""},
    {"%s", nullptr, "(null)"},
    {"%8s", nullptr, "  (null)"},
    {"%8s", "abc", "     abc"},
    {"%08s", "abc", "     abc"},
    {"%-8s", "abc", "abc     "},
    {"%-08s", "abc", "abc     "},
    {"%+#8s", "abc", "     abc"},
    {"%1s", "abc", "abc"},
    {"<%s|%s>", "a", "<a|>"},  // the second word is the empty string the test passes
};

TEST(Printf, StringConversions)
{
    for (const StringCase &c : kStringCases) {
        char buf[64];
        int n = iop_snprintf(buf, sizeof buf, c.fmt, c.arg, static_cast<const char *>(""));
        EXPECT_STREQ(buf, c.want) << "format \"" << c.fmt << "\"";
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.want))) << "format \"" << c.fmt << "\"";
    }
}

// The field width is measured with a bound of 1024, yet the whole string is written.
TEST(Printf, StringLongerThanTheMeasuringBound)
{
    std::string arg(1500, 's');
    std::vector<char> buf(4096);
    int n = iop_snprintf(buf.data(), buf.size(), "%2000s", arg.c_str());
    EXPECT_EQ(std::string(buf.data()), std::string(2000 - 1024, ' ') + arg);
    EXPECT_EQ(n, 2000 - 1024 + 1500);
}

// A NUL from "%c" is stored and counted like any other character.
TEST(Printf, CharacterZeroIsCounted)
{
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(iop_snprintf(buf, sizeof buf, "ab%cde", 0), 5);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0de\0", 6));
}

// The format ends inside a conversion; the bytes after its NUL must never be read.
TEST(Printf, UnfinishedConversionStopsAtTheNul)
{
    for (const char *spec : {"%", "%-", "%0", "%#", "%+", "%12", "%l", "%ll", "%-08ll"}) {
        std::string fmt = std::string("ab") + spec;
        // Followed by text that would show in the output if the engine went on past the NUL.
        std::vector<char> trailing(fmt.begin(), fmt.end());
        for (char ch : std::string("\0d<after>", 9)) trailing.push_back(ch);
        std::vector<char> exact(fmt.c_str(), fmt.c_str() + fmt.size() + 1);
        for (const std::vector<char> *f : {&trailing, &exact}) {
            char buf[32];
            int n = iop_snprintf(buf, sizeof buf, f->data(), 0u, 0u);
            EXPECT_STREQ(buf, "ab") << "format \"" << fmt << "\"";
            EXPECT_EQ(n, 2) << "format \"" << fmt << "\"";
        }
    }
}

int vformat(char *dest, size_t capacity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = iop_vsnprintf(dest, capacity, fmt, ap);
    va_end(ap);
    return n;
}

// The sink keeps capacity - 1 characters and a NUL, counts the rest and stores nothing beyond.
TEST(Printf, StringSinkCapacity)
{
    struct Case {
        size_t capacity;
        const char *stored;
    };
    for (Case c : {Case{6, "hello"}, Case{5, "hell"}, Case{2, "h"}, Case{1, ""}}) {
        char buf[8];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(vformat(buf, c.capacity, "%s", "hello"), 5) << "capacity " << c.capacity;
        EXPECT_STREQ(buf, c.stored) << "capacity " << c.capacity;
        for (size_t i = c.capacity; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], '#') << "capacity " << c.capacity << ", byte " << i;
    }
}

TEST(Printf, StringSinkCapacityZeroStoresNothing)
{
    char buf[4];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(vformat(buf + 1, 0, "%d", 1234), 4);
    EXPECT_EQ(std::string(buf, sizeof buf), "####");
}

TEST(Printf, StrnlenStopsAtTheBound)
{
    EXPECT_EQ(iop_strnlen("abcdef", 3), 3u);
    EXPECT_EQ(iop_strnlen("ab", 3), 2u);
    EXPECT_EQ(iop_strnlen("", 3), 0u);
    EXPECT_EQ(iop_strnlen("abc", 0), 0u);
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(iop_strnlen(unterminated, sizeof unterminated), 3u);
}

// What the fake host received, one entry per host call.
std::vector<std::string> hostPieces;

}  // namespace

// The host side of SYS_WRITE0: reads the piece up to its NUL, as a debugger does.
extern "C" uint32_t __sys_write0(uintptr_t word)
{
    hostPieces.emplace_back(reinterpret_cast<const char *>(word));
    return 0xFFFFFFFF;  // the console sink must not look at it
}

namespace {

class ConsoleSink : public testing::Test {
protected:
    void SetUp() override { hostPieces.clear(); }
};

TEST_F(ConsoleSink, PiecesOfFifteen)
{
    struct Case {
        const char *fmt;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", {}},
        {"line of 14 ch\n", {"line of 14 ch\n"}},
        {"line of 15 chr\n", {"line of 15 chr\n"}},
        {"line of 16 char\n", {"line of 16 char", "\n"}},
        {"fifteen chars, fifteen chars..", {"fifteen chars, ", "fifteen chars.."}},
    };
    for (const Case &c : cases) {
        hostPieces.clear();
        EXPECT_EQ(iop_printf(c.fmt), static_cast<int>(std::strlen(c.fmt))) << "format \"" << c.fmt << "\"";
        EXPECT_EQ(hostPieces, c.pieces) << "format \"" << c.fmt << "\"";
    }
}

TEST_F(ConsoleSink, ExitLine)
{
    struct Case {
        int status;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {-1, {"exit(-1) called", "\n"}},
        {0, {"exit(0) called\n"}},
        {INT_MIN, {"exit(-214748364", "8) called\n"}},
    };
    for (const Case &c : cases) {
        hostPieces.clear();
        iop_printf("exit(%d) called\n", c.status);
        EXPECT_EQ(hostPieces, c.pieces) << "status " << c.status;
    }
}

// The host stops reading a piece at the NUL, but the count includes every character.
TEST_F(ConsoleSink, CharacterZeroCutsTheHostPiece)
{
    EXPECT_EQ(iop_printf("ab%cde", 0), 5);
    EXPECT_EQ(hostPieces, std::vector<std::string>{"ab"});
}

// Nothing is held over: each call hands its own rest to the host before it returns.
TEST_F(ConsoleSink, EachCallEndsWithItsOwnPiece)
{
    iop_printf("%s", "0123456789abcdefg");
    iop_printf("%d", 42);
    EXPECT_EQ(hostPieces, (std::vector<std::string>{"0123456789abcde", "fg", "42"}));
}

}  // namespace
