// Bytes as hex text and back, two digits a byte, the high digit first, written in lower case: one
// codec for the GDB packets and the saved boards.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace iop {

// A hex digit's value (either case), or -1.
int hexValue(char c);
void appendHex(std::string& out, uint8_t byte);
std::string toHex(std::span<const uint8_t> bytes);

enum class HexDigits { EitherCase, LowerCase };
// Exactly out.size() bytes from twice as many digits; false for another length or a character
// that is no digit of that kind (out may then be partly written).
bool fromHex(std::string_view text, std::span<uint8_t> out, HexDigits digits);
// As many bytes as the text holds pairs of digits (either case); false for an odd length.
bool decodeHex(std::string_view text, std::vector<uint8_t>& out);

}  // namespace iop
