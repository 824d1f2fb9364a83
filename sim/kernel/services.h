// The kernel's service numbers and names, generated from the same list as the firmware's trap
// stubs (sys/services.def), so the board and the stubs cannot disagree on the numbering.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace iop {

struct ServiceInfo {
    uint32_t number;
    std::string_view name;
    unsigned words;  // argument words the application passes; 0 for services it never calls
};

inline constexpr std::array kServices = {
#define SERVICE(num, name, words) ServiceInfo{num, #name, words},
#include "sys/services.def"
#undef SERVICE
};

// Service numbers by name, for the board's own handlers.
enum ServiceNumber : uint32_t {
#define SERVICE(num, name, words) name = num,
#include "sys/services.def"
#undef SERVICE
};

constexpr uint32_t kTrapBase = 0xE6000010;
constexpr uint32_t kTrapNumberMask = 0x7F << 5;

constexpr uint32_t trapWord(uint32_t number) { return kTrapBase + (number << 5); }

// The service number a trap word carries, or nothing when the word is no trap word at all.
constexpr std::optional<uint32_t> decodeTrapWord(uint32_t word) {
    if ((word & ~kTrapNumberMask) != kTrapBase) return std::nullopt;
    return (word & kTrapNumberMask) >> 5;
}

// The service with the given number, or nullptr when the table has none.
constexpr const ServiceInfo* findService(uint32_t number) {
    return number < kServices.size() ? &kServices[number] : nullptr;
}

const ServiceInfo* findService(std::string_view name);

}  // namespace iop
