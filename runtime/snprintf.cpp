/*
 * The formatting engine and the string sink. Plain portable code: it also builds natively,
 * under prefixed names, for the host tests.
 */
#include "runtime/printf.h"

namespace {

// Bits __printf collects from the characters after '%', in any order; a repeated flag changes
// nothing.
enum : unsigned {
    LEFT = 1,   // "-"
    ZERO = 2,   // "0"
    ALT = 4,    // "#"
    PLUS = 8,   // "+"
};

// Bounds the length measured for padding; __writes itself runs to the NUL.
constexpr size_t STRING_BOUND = 1024;

}  // namespace

extern "C" {
static void __writes(__sink *sink, const char *s)
{
    while (*s) sink->emit(sink, *s++);
}

static void PAD(__sink *sink, uint32_t count, char c)
{
    while (count--) sink->emit(sink, c);
}
}  // extern "C"

// Writes prefix and text in a field of width; len is their combined length.
static void field(__sink *sink, unsigned flags, uint32_t width, const char *prefix, const char *text,
                  uint32_t len)
{
    // The comparison keeps the unsigned difference from wrapping. Width 8 with "-" and "42" has
    // len 3 and fill 5: "     -42", with ZERO "-0000042", with LEFT "-42     ".
    uint32_t fill = width > len ? width - len : 0;
    if (flags & LEFT) {
        __writes(sink, prefix);
    } else if (flags & ZERO) {
        // The sign or "0x" must come before the zeros, or they would split it from the digits.
        __writes(sink, prefix);
        PAD(sink, fill, '0');
    } else {
        PAD(sink, fill, ' ');
        __writes(sink, prefix);
    }
    __writes(sink, text);
    if (flags & LEFT) PAD(sink, fill, ' ');
}

static void str(__sink *sink, unsigned flags, uint32_t width, const char *s)
{
    // Only LEFT is passed on, so text is padded with spaces even when the format has a '0' flag.
    field(sink, flags & LEFT, width, "", s, static_cast<uint32_t>(strnlen(s, STRING_BOUND)));
}

static void decimal(__sink *sink, unsigned flags, uint32_t width, int32_t value)
{
    char buf[24];
    char *p = buf + sizeof buf;
    // Negating as unsigned gives the lowest value its magnitude, 2147483648, without signed
    // overflow.
    uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    *--p = '\0';
    // Digits are built backwards from the end of buf; testing after the first digit makes 0 print
    // as "0".
    do {
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag);
    const char *sign = value < 0 ? "-" : (flags & PLUS) ? "+" : "";
    uint32_t len = static_cast<uint32_t>(buf + sizeof buf - 1 - p) + (*sign ? 1 : 0);
    field(sink, flags, width, sign, p, len);
}

// words[0] is the first argument word, bits 0 to 31; words[1] bits 32 to 63 when nwords is 2.
static void hex(__sink *sink, unsigned flags, uint32_t width, char conv, const uint32_t *words,
                int nwords)
{
    const char *digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[24];
    uint32_t n = 0;
    // The high word goes first. A nonzero n means a digit is already out, so leading zeros are
    // dropped and inner ones kept: words {5, 1} give "100000005".
    for (int w = nwords - 1; w >= 0; --w) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            uint32_t nibble = (words[w] >> shift) & 0xF;
            if (nibble || n) buf[n++] = digits[nibble];
        }
    }
    if (n == 0) buf[n++] = '0';
    buf[n] = '\0';
    // The prefix test looks at the first word only, also for a 64-bit value.
    const char *prefix = (flags & ALT) && words[0] ? (conv == 'X' ? "0X" : "0x") : "";
    field(sink, flags, width, prefix, buf, n + (*prefix ? 2 : 0));
}

extern "C" void __printf(__sink *sink, const char *fmt, va_list ap)
{
    for (char c; (c = *fmt++) != '\0';) {
        if (c != '%') {
            sink->emit(sink, c);
            continue;
        }
        unsigned flags = 0;
        // This loop takes all leading zeros as flags, so "%08x" yields ZERO and then width 8.
        for (;; ++fmt) {
            if (*fmt == '-') flags |= LEFT;
            else if (*fmt == '0') flags |= ZERO;
            else if (*fmt == '#') flags |= ALT;
            else if (*fmt == '+') flags |= PLUS;
            else break;
        }
        // A width beyond 32 bits wraps around; no format of the system comes near it.
        uint32_t width = 0;
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + static_cast<uint32_t>(*fmt++ - '0');
        int ells = 0;
        while (*fmt == 'l') {
            ++ells;
            ++fmt;
        }
        c = *fmt;
        if (c == '\0') break;  // an unfinished conversion writes nothing
        ++fmt;
        if (c == 'd' || c == 'u') {
            decimal(sink, flags, width, va_arg(ap, int32_t));
        } else if (c == 'x' || c == 'X' || c == 'p') {
            uint32_t words[2];
            // Exactly two 'l' make a hex conversion take a second argument word.
            int nwords = ells == 2 ? 2 : 1;
            words[0] = va_arg(ap, uint32_t);
            if (nwords == 2) words[1] = va_arg(ap, uint32_t);
            if (c == 'p') {
                // A null pointer goes through str, so it gets no "0x" and no zero padding; other
                // pointers get the prefix from ALT.
                if (words[0] == 0) {
                    str(sink, flags, width, "(nil)");
                    continue;
                }
                flags |= ALT;
            }
            hex(sink, flags, width, c, words, nwords);
        } else if (c == 'c') {
            char ch = static_cast<char>(va_arg(ap, uint32_t) & 0xFF);
            uint32_t fill = width > 1 ? width - 1 : 0;
            if (!(flags & LEFT)) PAD(sink, fill, ' ');
            sink->emit(sink, ch);
            if (flags & LEFT) PAD(sink, fill, ' ');
        } else if (c == 's') {
            const char *s = va_arg(ap, const char *);
            str(sink, flags, width, s ? s : "(null)");
        } else {
            // An unknown conversion prints its own character and takes no argument, which is also
            // how "%%" prints "%".
            sink->emit(sink, c);
        }
    }
    // Reached after an unfinished conversion too, so the sink still flushes or terminates its
    // text.
    sink->drain(sink);
}

extern "C" {
static void __strWritec(__sink *sink, int c)
{
    __stringSink *s = reinterpret_cast<__stringSink *>(sink);
    // total goes on counting when the buffer is full. With capacity 4, "hello" stores "hell" and
    // total becomes 5; __strFlush then puts the NUL over the second 'l', leaving "hel".
    if (s->total < s->capacity) s->dest[s->total] = static_cast<char>(c);
    s->total++;
}

static void __strFlush(__sink *sink)
{
    __stringSink *s = reinterpret_cast<__stringSink *>(sink);
    // Text that fits ends right after its last character; otherwise the last slot is given up, and
    // capacity 0 writes nothing.
    if (s->total < s->capacity) s->dest[s->total] = '\0';
    else if (s->capacity) s->dest[s->capacity - 1] = '\0';
}
}  // extern "C"

extern "C" int vsnprintf(char *dest, size_t capacity, const char *fmt, va_list ap)
{
    __stringSink s;
    s.head.emit = __strWritec;
    s.head.drain = __strFlush;
    s.dest = dest;
    s.total = 0;
    s.capacity = static_cast<uint32_t>(capacity);
    // __printf drains the sink before returning, so dest is terminated by the time total is read.
    __printf(&s.head, fmt, ap);
    return static_cast<int>(s.total);
}

extern "C" int snprintf(char *dest, size_t capacity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dest, capacity, fmt, ap);
    va_end(ap);
    return n;
}
