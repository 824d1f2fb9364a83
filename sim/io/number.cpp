/*
 * Parses whole numbers in two layers: magnitude reads unsigned digits in the base the form calls
 * for, and the two public functions deal with sign and range around it. A result is stored only
 * after the last test has passed.
 */
#include "sim/io/number.h"

#include <charconv>
#include <cstdint>

namespace iop {

// The magnitude, of any size up to 2^64 - 1.
static bool magnitude(std::string_view text, NumberForm form, uint64_t& out) {
    int base = form == NumberForm::Hex ? 16 : 10;
    // A bare "0x" is too short to count as a prefix, so it stays decimal and fails at the x.
    if (form == NumberForm::DecimalOrHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // Refuses both a value past 64 bits and leftover characters, such as the a of a decimal "12a".
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = v;
    return true;
}

bool parseUnsigned(std::string_view text, NumberForm form, uint64_t max, uint64_t& out) {
    uint64_t v = 0;
    if (text.empty() || text[0] == '-' || !magnitude(text, form, v) || v > max) return false;
    out = v;
    return true;
}

bool parseSigned(std::string_view text, NumberForm form, int64_t min, int64_t max, int64_t& out) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    uint64_t v = 0;
    if (text.empty() || text[0] == '-' || !magnitude(text, form, v)) return false;
    constexpr uint64_t kLeast = uint64_t(INT64_MAX) + 1;  // the magnitude of INT64_MIN
    if (v > (negative ? kLeast : uint64_t(INT64_MAX))) return false;
    // INT64_MIN is chosen directly, since its magnitude, 2^63, does not fit an int64_t that could
    // then be negated.
    const int64_t value = !negative ? int64_t(v) : v == kLeast ? INT64_MIN : -int64_t(v);
    if (value < min || value > max) return false;
    out = value;
    return true;
}

}  // namespace iop
