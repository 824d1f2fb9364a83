/*
 * Guesses a file's kind from its opening bytes, trying the specific signs before the vague ones;
 * the first match decides.
 */
#include "sim/io/file_kind.h"

#include <algorithm>
#include <string_view>

namespace iop {

std::string describeFileKind(std::span<const uint8_t> bytes) {
    // The first 4 KiB tell: a link map names its sections within its first lines.
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 4096));
    if (head.empty()) return "an empty file";
    if (head.starts_with("iopsim saved board\n")) return "a board saved by --save-at (accepted by --resume)";
    // Searched for anywhere in the head, and before the text test, which a link map would pass as
    // well.
    if (head.find("Memory Configuration") != head.npos || head.find("Linker script and memory map") != head.npos ||
        head.find("Archive member included") != head.npos)
        return "a GNU ld link map (the ELF is the .elf file beside it)";
    if (head.starts_with("!<arch>\n")) return "an ar archive (a static library)";
    if (head.starts_with("#!")) return "a script";
    // Bytes from 0x80 up count as text, so UTF-8 passes; without the cast a signed char would make
    // them negative and fail.
    const bool text = std::all_of(head.begin(), head.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 || c == '\n' || c == '\r' || c == '\t';
    });
    if (!text) return "";
    if (head.starts_with("{")) return "JSON text";
    return "text";
}

}  // namespace iop
