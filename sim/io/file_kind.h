// What a file that is not the ELF expected looks like, told from its first bytes, so that a refusal
// can say "a link map" or "text" instead of only the four bytes found.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace iop {

// "a GNU ld link map (the ELF is the .elf beside it)", "text", ...; "" when nothing cheap tells.
std::string describeFileKind(std::span<const uint8_t> bytes);

}  // namespace iop
