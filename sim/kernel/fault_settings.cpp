/*
 * Turns setting texts into return overrides and crypto faults, and checks them against the calls a
 * run has made. Both public ways of adding a setting end in the private add, where a null call
 * record means there is no run to compare with. Settings are stored as numbers, and describe() and
 * unapplied() write them back in the form add() accepts. Return overrides are measured against the
 * kernel's count per service, bit flips and iv-ignored against the calls that reached the crypto
 * service.
 */
#include "sim/kernel/fault_settings.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "sim/io/number.h"
#include "sim/kernel/services.h"

namespace iop {

namespace {

// A number as the settings take it: decimal or 0x hex, and in T's range.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
    // The parser works in 64 bits and is given T's limits, so the cast back to T loses nothing.
    // The output is written only on success.
    if constexpr (std::is_signed_v<T>) {
        int64_t v = 0;
        if (!parseSigned(text, NumberForm::DecimalOrHex, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v))
            return false;
        out = T(v);
    } else {
        uint64_t v = 0;
        if (!parseUnsigned(text, NumberForm::DecimalOrHex, std::numeric_limits<T>::max(), v)) return false;
        out = T(v);
    }
    return true;
}

// Splits "NAME@N=VALUE" into its three parts.
bool splitCallSpec(std::string_view spec, std::string_view& name, std::string_view& nth, std::string_view& value) {
    const size_t at = spec.find('@');
    // The '=' is looked for from the '@' on, so the length eq - at - 1 cannot wrap. For
    // "encrypt-bit@3=17", at is 11 and eq is 13, which gives "encrypt-bit", "3" and "17". The
    // parts are views into the spec and live no longer than it does.
    const size_t eq = spec.find('=', at == std::string_view::npos ? 0 : at);
    if (at == std::string_view::npos || eq == std::string_view::npos) return false;
    name = spec.substr(0, at);
    nth = spec.substr(at + 1, eq - at - 1);
    value = spec.substr(eq + 1);
    return true;
}

// A service number beyond the end of the table counts as never called, so an empty record is
// accepted.
uint64_t callsOf(const CallsMade& made, uint32_t service) {
    return service < made.perService.size() ? made.perService[service] : 0;
}

}  // namespace

// A setting given twice is refused rather than applied once: two flips of one bit cancel, and two
// values for one call leave it unclear which was meant, so a repeat is most likely a slip.
constexpr const char* kOnce = "accepted: each setting once";

bool FaultSettings::add(const std::string& spec, std::string& error) { return add(spec, nullptr, error); }

bool FaultSettings::addDuringRun(const std::string& spec, const CallsMade& made, std::string& error) {
    return add(spec, &made, error);
}

// Each check comes before the one change its branch makes, so a refused setting leaves the stored
// ones untouched.
bool FaultSettings::add(const std::string& spec, const CallsMade* made, std::string& error) {
    CryptoFaults& cf = crypto_;
    // This form names no call, so it is matched before the split and is accepted at any point of a
    // run.
    if (spec == "iv-ignored") {
        if (cf.ivIgnored) {
            error = fmt::format("given twice; {}", kOnce);
            return false;
        }
        cf.ivIgnored = true;
        return true;
    }
    std::string_view name, nthText, valueText;
    if (!splitCallSpec(spec, name, nthText, valueText)) {
        error = "accepted forms: SERVICE@N=VALUE, iv-ignored, encrypt-bit@N=B, shared-bit@N=B";
        return false;
    }
    uint64_t nth = 0;
    // Zero is refused because calls are counted from 1, so it would never match.
    if (!parseNumber(nthText, nth) || nth == 0) {
        error = fmt::format("call number '{}': accepted: 1 or more (the first call is 1)", nthText);
        return false;
    }
    if (name == "encrypt-bit" || name == "shared-bit") {
        const bool encrypt = name == "encrypt-bit";
        uint32_t bit = 0;
        // The longest output a flip can land in: the application's 256 random bytes, a 20-byte shared
        // key. A bit beyond the output of the call it names is not applied (the trace shows no fault).
        const uint32_t limit = encrypt ? 2048 : 160;
        if (!parseNumber(valueText, bit) || bit >= limit) {
            error = fmt::format("bit '{}': accepted: 0 to {}", valueText, limit - 1);
            return false;
        }
        std::vector<BitFlip>& flips = encrypt ? cf.encryptBitFlips : cf.sharedKeyBitFlips;
        if (std::any_of(flips.begin(), flips.end(), [&](const BitFlip& f) { return f.call == nth && f.bit == bit; })) {
            error = fmt::format("bit {} of call {} given twice (two flips of one bit cancel); {}", bit, nth, kOnce);
            return false;
        }
        if (made) {
            const uint64_t done = encrypt ? made->encryptions : made->sharedKeys;
            // With 5 encryptions done, a flip of call 5 is too late and call 6 is the next that
            // can be named. An encryption replaced by a return override never reaches the fault
            // layer, so this count can lag behind the kernel's count of the same service.
            if (done >= nth) {
                error = fmt::format("{} {} was made already (the run has made {}); accepted: one to come",
                                    encrypt ? "encryption" : "shared-key computation", nth, done);
                return false;
            }
        }
        flips.push_back({nth, bit});
        return true;
    }
    const ServiceInfo* service = findService(name);
    uint32_t number = 0;
    // The name is tried first and the number only when no name matches.
    if (!service && parseNumber(name, number)) service = findService(number);
    if (!service) {
        error = fmt::format("service '{}': accepted: a service name such as ZEPC_Encrypt, or a number 0 to 0x{:x}",
                            name, kServices.size() - 1);
        return false;
    }
    int32_t value = 0;
    if (!parseNumber(valueText, value)) {
        error = fmt::format("value '{}': accepted: a signed 32-bit number", valueText);
        return false;
    }
    // The comparison uses the service's number, so a setting given by name and one given by number
    // for the same call are found to clash. The kernel can return only one value for a call, so a
    // second value is refused as well as an exact repeat.
    for (const ReturnOverride& o : returnOverrides_) {
        if (o.service != service->number || o.call != nth) continue;
        error = o.value == value ? fmt::format("{} call {} given twice; {}", service->name, nth, kOnce)
                                 : fmt::format("{} call {} already returns {} by an earlier setting; accepted: one "
                                               "value a call",
                                               service->name, nth, o.value);
        return false;
    }
    // The kernel's count includes calls that were themselves overridden, so those numbers are used
    // up too.
    if (made && callsOf(*made, service->number) >= nth) {
        error = fmt::format("{} call {} was made already (the run has made {}); accepted: a call to come",
                            service->name, nth, callsOf(*made, service->number));
        return false;
    }
    returnOverrides_.push_back({service->number, nth, value});
    return true;
}

std::vector<std::string> FaultSettings::describe() const {
    std::vector<std::string> out;
    // The lookup result is used without a null test because add() stores only numbers that
    // findService has resolved. A service given by number is therefore written back by name.
    for (const ReturnOverride& o : returnOverrides_)
        out.push_back(fmt::format("{}@{}={}", findService(o.service)->name, o.call, o.value));
    if (crypto_.ivIgnored) out.push_back("iv-ignored");
    for (const BitFlip& f : crypto_.encryptBitFlips) out.push_back(fmt::format("encrypt-bit@{}={}", f.call, f.bit));
    for (const BitFlip& f : crypto_.sharedKeyBitFlips) out.push_back(fmt::format("shared-bit@{}={}", f.call, f.bit));
    return out;
}

std::vector<UnappliedFault> FaultSettings::unapplied(const CallsMade& made) const {
    std::vector<UnappliedFault> out;
    for (const ReturnOverride& o : returnOverrides_) {
        const uint64_t calls = callsOf(made, o.service);
        const std::string name(findService(o.service)->name);
        // An override of call 3 is listed when the run made 2 calls of the service, and not once
        // it made 3.
        if (calls < o.call) out.push_back({fmt::format("{}@{}={}", name, o.call, o.value), name, calls});
    }
    const uint64_t encryptions = made.encryptions, sharedKeys = made.sharedKeys;
    // Without a call number to wait for, this fault counts as unapplied only if no encryption took
    // place.
    if (crypto_.ivIgnored && encryptions == 0) out.push_back({"iv-ignored", "ZEPC_Encrypt", 0});
    // Only call numbers are compared: a flip whose call was made but whose bit lay beyond the
    // output is not listed here.
    for (const BitFlip& f : crypto_.encryptBitFlips)
        if (encryptions < f.call)
            out.push_back({fmt::format("encrypt-bit@{}={}", f.call, f.bit), "ZEPC_Encrypt", encryptions});
    for (const BitFlip& f : crypto_.sharedKeyBitFlips)
        if (sharedKeys < f.call)
            out.push_back({fmt::format("shared-bit@{}={}", f.call, f.bit), "ZEPC_ComputeSharedKey", sharedKeys});
    return out;
}

bool FaultSettings::empty() const {
    return returnOverrides_.empty() && !crypto_.ivIgnored && crypto_.encryptBitFlips.empty() &&
           crypto_.sharedKeyBitFlips.empty();
}

}  // namespace iop
