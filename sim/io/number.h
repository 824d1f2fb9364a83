// Whole numbers as iopsim's users write them, one parser for all: the command line's options, the
// fault settings and the GDB packets. The whole text must be the number: no spaces, no '+', no octal.
#pragma once
#include <cstdint>
#include <string_view>

namespace iop {

enum class NumberForm {
    Decimal,        // digits 0-9 only
    DecimalOrHex,   // digits 0-9, or hex digits after 0x or 0X
    Hex,            // hex digits alone, either case, as the GDB protocol writes numbers
};

// An unsigned number of at most max; false (out unchanged) for anything else.
bool parseUnsigned(std::string_view text, NumberForm form, uint64_t max, uint64_t& out);
// A signed number in [min, max]: a '-' before a number of the given form.
bool parseSigned(std::string_view text, NumberForm form, int64_t min, int64_t max, int64_t& out);

}  // namespace iop
