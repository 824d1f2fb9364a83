/*
 * Converts between bytes and hex digits. Whole buffers are handled by one-byte and one-digit
 * steps, and decodeHex only sizes its vector before leaving the digits to fromHex.
 */
#include "sim/io/hex.h"

namespace iop {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendHex(std::string& out, uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
}

std::string toHex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) appendHex(out, b);
    return out;
}

bool fromHex(std::string_view text, std::span<uint8_t> out, HexDigits digits) {
    // Checked first, so that the loop can index both digits of each pair; empty text with an empty
    // out succeeds.
    if (text.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const char hi = text[2 * i], lo = text[2 * i + 1];
        // hexValue takes either case, so capitals have to be turned away here.
        if (digits == HexDigits::LowerCase && ((hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F'))) return false;
        const int h = hexValue(hi), l = hexValue(lo);
        if (h < 0 || l < 0) return false;
        // "a5" gives 10 << 4 | 5 = 0xa5.
        out[i] = uint8_t(h << 4 | l);
    }
    return true;
}

bool decodeHex(std::string_view text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.assign(text.size() / 2, 0);
    // A bad digit leaves out resized, with zeros from that pair on.
    return fromHex(text, out, HexDigits::EitherCase);
}

}  // namespace iop
