// The one number parser and the one hex codec: what each form accepts, and the edges a slip in
// either would move (the range's ends, a prefix without digits, a sign where none belongs).
#include "sim/io/hex.h"
#include "sim/io/number.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace iop {
namespace {

// The bound in max is inclusive: with 10, "10" is accepted and "11" is refused. Each row sets its
// own, so a refusal for spelling need not lean on the range: decimal "0x10" gets 100, though 16
// would fit.
struct UnsignedCase {
    const char* text;
    NumberForm form;
    uint64_t max;
    std::optional<uint64_t> want;  // nullopt: refused
};

TEST(Number, UnsignedForms) {
    constexpr auto D = NumberForm::Decimal, X = NumberForm::DecimalOrHex, H = NumberForm::Hex;
    const UnsignedCase cases[] = {
        {"0", D, 10, 0},
        {"10", D, 10, 10},
        {"11", D, 10, std::nullopt},  // above max
        {"0x10", D, 100, std::nullopt},
        {"010", X, 100, 10},  // no octal
        {"0x10", X, 100, 16},
        {"0XfF", X, 255, 255},
        {"0x", X, 100, std::nullopt},
        {"0x-1", X, 100, std::nullopt},
        {"18446744073709551615", X, UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", X, UINT64_MAX, std::nullopt},
        {"0xffffffffffffffff", X, UINT64_MAX, UINT64_MAX},
        {"0x10000000000000000", X, UINT64_MAX, std::nullopt},
        {"", X, 100, std::nullopt},
        {"-0", X, 100, std::nullopt},
        {"+1", X, 100, std::nullopt},
        {" 1", X, 100, std::nullopt},
        {"1 ", X, 100, std::nullopt},
        {"1e3", X, 10000, std::nullopt},
        {"dEaD", H, UINT32_MAX, 0xDEAD},
        {"0x1", H, UINT32_MAX, std::nullopt},  // GDB writes no prefix
        {"100000000", H, UINT32_MAX, std::nullopt},
    };
    for (const UnsignedCase& c : cases) {
        SCOPED_TRACE(c.text);
        // No row wants 12345, so finding it afterwards shows that a refused parse wrote nothing.
        // For those rows value_or below turns the empty want into this same number.
        uint64_t got = 12345;
        EXPECT_EQ(parseUnsigned(c.text, c.form, c.max, got), c.want.has_value());
        EXPECT_EQ(got, c.want.value_or(12345)) << "a refusal leaves out as it was";
    }
}

// The negative end reaches one further than the positive, so the sign decides whether a magnitude
// fits: "-0x80000000" is INT32_MIN, while "0x80000000" is one above INT32_MAX and refused.
TEST(Number, SignedRangeEndsInEitherBase) {
    const struct {
        const char* text;
        std::optional<int64_t> want;
    } cases[] = {
        {"-2147483648", INT32_MIN}, {"-0x80000000", INT32_MIN}, {"2147483647", INT32_MAX},
        {"0x7fffffff", INT32_MAX},  {"-0", 0},                  {"-2147483649", std::nullopt},
        {"2147483648", std::nullopt}, {"0x80000000", std::nullopt}, {"--1", std::nullopt},
        {"-", std::nullopt},        {"+5", std::nullopt},       {"- 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t got = 7;
        EXPECT_EQ(parseSigned(c.text, NumberForm::DecimalOrHex, INT32_MIN, INT32_MAX, got), c.want.has_value());
        EXPECT_EQ(got, c.want.value_or(7));
    }
    // The magnitude 9223372036854775808 has no positive int64_t, so a parser that read it as
    // signed and negated afterwards would fail here.
    int64_t least = 0;
    EXPECT_TRUE(parseSigned("-9223372036854775808", NumberForm::Decimal, INT64_MIN, INT64_MAX, least));
    EXPECT_EQ(least, INT64_MIN);
    // One past each end of the widest range, where a wrapped result could pass for a valid number.
    EXPECT_FALSE(parseSigned("-9223372036854775809", NumberForm::Decimal, INT64_MIN, INT64_MAX, least));
    EXPECT_FALSE(parseSigned("9223372036854775808", NumberForm::Decimal, INT64_MIN, INT64_MAX, least));
}

TEST(Hex, EncodesLowerCaseAndDecodesWhatItIsGiven) {
    const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(toHex(bytes), "000fa5ff");
    std::vector<uint8_t> back;
    EXPECT_TRUE(decodeHex("000FA5ff", back));
    EXPECT_EQ(back, bytes);
    // The vector still holds four bytes from the decode above, so empty text must both succeed and
    // clear them.
    EXPECT_TRUE(decodeHex("", back));
    EXPECT_TRUE(back.empty());
    EXPECT_FALSE(decodeHex("abc", back)) << "odd length";
    // The bad digit is the second of its pair, so checking the first alone would miss it.
    EXPECT_FALSE(decodeHex("0g", back));

    std::array<uint8_t, 2> two{};
    EXPECT_TRUE(fromHex("a5ff", two, HexDigits::LowerCase));
    EXPECT_EQ(two, (std::array<uint8_t, 2>{0xa5, 0xff}));
    // The capital comes first here and last in the next call, so the case rule has to cover the
    // text from end to end.
    EXPECT_FALSE(fromHex("A5ff", two, HexDigits::LowerCase)) << "a saved board's digits are lower case";
    EXPECT_FALSE(fromHex("a5fF", two, HexDigits::LowerCase));
    EXPECT_TRUE(fromHex("A5FF", two, HexDigits::EitherCase));
    // A two-byte array takes exactly four digits; three and six are both refused.
    EXPECT_FALSE(fromHex("a5f", two, HexDigits::EitherCase)) << "another length";
    EXPECT_FALSE(fromHex("a5ff00", two, HexDigits::EitherCase));
    // These are the ASCII neighbours of the three digit ranges: '/' and ':' around 0-9, '@' and
    // 'G' around A-F, '`' and 'g' around a-f. A bound off by one would accept one of them.
    for (char c : std::string("/:@G`g")) EXPECT_EQ(hexValue(c), -1) << c;
    EXPECT_EQ(hexValue('9'), 9);
    EXPECT_EQ(hexValue('a'), 10);
    EXPECT_EQ(hexValue('F'), 15);
}

}  // namespace
}  // namespace iop
