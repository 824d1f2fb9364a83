/*
 * Checks the generated service table and the trap encoding at compile time, so that a service
 * number can index the table directly, and looks services up by name.
 */
#include "sim/kernel/services.h"

namespace iop {

namespace {
constexpr bool numberedInOrder() {
    for (size_t i = 0; i < kServices.size(); ++i)
        if (kServices[i].number != i) return false;
    return true;
}
static_assert(kServices.size() == 116, "the kernel has 116 services");
static_assert(numberedInOrder(), "service numbers run from 0 without gaps, in table order");
// Service 9: 0xE6000010 + (9 << 5) = 0xE6000130. The next check covers number 115, the last one.
static_assert(trapWord(ZEP_SetThreadPriority) == 0xE6000130);
static_assert(trapWord(ZEPC_GenerateCertificateWithRandoms) == 0xE6000E70);
static_assert(decodeTrapWord(0xE6000B30) == ZEPC_CreateObject);
static_assert(!decodeTrapWord(0xE6001130).has_value(), "bits 24-12 must be zero");
static_assert(!decodeTrapWord(0xE6000131).has_value(), "bits 3-0 must be zero");
}  // namespace

const ServiceInfo* findService(std::string_view name) {
    for (const ServiceInfo& s : kServices)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace iop
