// Writing a guest profile (profile.h) as the tools people already read take it: callgrind's format
// (callgrind_annotate, KCachegrind) and the folded stacks of flame-graph tools and speedscope.
#pragma once
#include <cstdio>
#include <optional>
#include <string>

#include "sim/analysis/profile.h"

namespace iop {

enum class ProfileFormat { Callgrind, Folded };

// "callgrind" or "folded"; none for anything else.
std::optional<ProfileFormat> parseProfileFormat(const std::string& text);

// What the file says of the run besides its costs.
struct ProfileRun {
    std::string program;  // the ELF's file name
    std::string stop;     // how the run ended ("pass limit", ...)
    bool partial = false;  // cut short (a budget, a timeout, a signal): what ran until then
};

// False when a write failed (errno says why).
bool writeProfile(const Profile& profile, const ProfileRun& run, ProfileFormat format, std::FILE* out);

}  // namespace iop
