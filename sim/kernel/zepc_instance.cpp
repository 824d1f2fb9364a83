#include "sim/kernel/zepc_instance.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sim/io/held_call.h"

namespace iop {

namespace {

constexpr uint8_t kGuardByte = 0xA5;
// One full guard, ready to be copied in by stage() and compared by intact().
const std::array<uint8_t, ZepcInstance::kGuard> kGuardBytes = [] {
    std::array<uint8_t, ZepcInstance::kGuard> g{};
    g.fill(kGuardByte);
    return g;
}();

bool intact(const uint8_t* guard) { return std::memcmp(guard, kGuardBytes.data(), kGuardBytes.size()) == 0; }

// The size test comes first because an empty span may carry a null pointer, which memcmp must not
// be given.
bool changed(const uint8_t* copy, const uint8_t* original, size_t size) {
    return size != 0 && std::memcmp(copy, original, size) != 0;
}

// The contract's results an implementation may give (kZepcBadAddress is the gate's alone).
bool contractResult(int32_t r) {
    // The refusals are negative and form one unbroken block, from UNKNOWN_KIND down to
    // SHARED_AT_INFINITY; INTERNAL is tested on its own. A result added outside the block has to
    // be added here too, or check() will report it as a breach.
    return r == IOPSIM_ZEPC_OK || (r <= IOPSIM_ZEPC_UNKNOWN_KIND && r >= IOPSIM_ZEPC_SHARED_AT_INFINITY) ||
           r == IOPSIM_ZEPC_INTERNAL;
}

}  // namespace

// Takes over the instance. The entry table is read through library_ because the parameter has
// already been moved from. Holding the library keeps its code loaded for as long as the instance
// exists.
ZepcInstance::ZepcInstance(std::shared_ptr<const ZepcLibrary> library, iopsim_zepc_service* instance)
    : library_(std::move(library)), e_(library_->entry()), instance_(instance) {}

// library_ is released only after this body, so destroy() still has its code to run.
ZepcInstance::~ZepcInstance() { e_.destroy(instance_); }

void ZepcInstance::beginCall(std::string_view service, uint64_t nth) {
    service_ = service;
    nth_ = nth;
    callNote_.clear();
}

// Counts a breach, keeps the first one with its call, and appends the text to the current call's
// note. For service "Encrypt" and nth 3 the first one reads "Encrypt call 3: ...". The same breach
// in a later call counts again, because beginCall() empties the note.
void ZepcInstance::violation(std::string text) {
    // A call that breaks the contract the same way twice (its info asked for twice) is one breach.
    if (!counting_ || callNote_.find(text) != std::string::npos) return;
    ++violations_;
    if (firstViolation_.empty())
        firstViolation_ = service_.empty() ? text : fmt::format("{} call {}: {}", service_, nth_, text);
    callNote_ += (callNote_.empty() ? "" : "; ") + text;
}

// Lays out guard, buffer, guard, buffer, guard, so neighbours share one: buffers of 16 and 32
// bytes take 48 + 3 * kGuard. Output buffers are filled with the caller's bytes as well, which
// lets check() notice a write by a call that failed.
void ZepcInstance::stage(std::span<Buffer> buffers) {
    size_t total = kGuard;
    for (const Buffer& b : buffers) total += b.size + kGuard;
    // The arena only grows, and it must do so before any copy pointer is taken, since resize() may
    // move it. Each stage() overwrites the last one's copies, so a call must be checked before the
    // next is staged.
    if (arena_.size() < total) arena_.resize(total);
    uint8_t* p = arena_.data();
    std::memcpy(p, kGuardBytes.data(), kGuard);
    p += kGuard;
    for (Buffer& b : buffers) {
        b.copy = p;
        if (b.size != 0) std::memcpy(p, b.from, b.size);
        p += b.size;
        std::memcpy(p, kGuardBytes.data(), kGuard);
        p += kGuard;
    }
}

void ZepcInstance::check(std::span<Buffer> buffers, int32_t result, bool resultSet) {
    if (!buffers.empty() && !intact(arena_.data()))
        violation(fmt::format("wrote before the start of its {}-byte {} buffer", buffers[0].size, buffers[0].name));
    for (const Buffer& b : buffers) {
        if (!intact(b.copy + b.size)) violation(fmt::format("wrote past the end of its {}-byte {} buffer", b.size, b.name));
        // Nothing has been copied back yet: the caller's bytes are still those the copy began as.
        if (b.use == Use::In && changed(b.copy, b.from, b.size))
            violation(fmt::format("wrote into its {}-byte {} buffer, an input", b.size, b.name));
        else if (b.use != Use::In && resultSet && result != IOPSIM_ZEPC_OK && changed(b.copy, b.from, b.size))
            violation(fmt::format("returned {} but wrote into its {}-byte {} buffer", result, b.size, b.name));
    }
    if (resultSet && !contractResult(result))
        violation(result == IOPSIM_ZEPC_BAD_ADDRESS
                      ? fmt::format("returned {} (buffer outside RAM), a result only the gate gives", result)
                      : fmt::format("returned {}, which is no result of the contract", result));
    if (resultSet && result != IOPSIM_ZEPC_OK) return;
    for (const Buffer& b : buffers)
        if (b.use != Use::In && b.size != 0) std::memcpy(b.to, b.copy, b.size);
}

template <size_t N, typename Call>
int32_t ZepcInstance::run(std::array<Buffer, N> buffers, Call&& call) {
    stage(buffers);
    // Named for a call that never returns, crashes or exits (the service table's names are literals).
    const HeldCall held(service_.empty() ? "a crypto-service call" : service_.data());
    const int32_t result = call(buffers);
    check(buffers, result);
    return result;
}

std::optional<ObjectInfo> ZepcInstance::info(uint32_t handle, bool counted) {
    uint8_t type[4] = {}, subtype[4] = {}, loaded[4] = {};
    static_assert(sizeof(int) == 4);
    std::array<Buffer, 3> b{out("type", type), out("subtype", subtype), out("loaded", loaded)};
    stage(b);
    const HeldCall held("iopsim_zepc_object_info");
    const int live = e_.objectInfo(instance_, handle, reinterpret_cast<uint32_t*>(b[0].copy),
                                   reinterpret_cast<uint32_t*>(b[1].copy), reinterpret_cast<int*>(b[2].copy));
    counting_ = counted;
    check(b, IOPSIM_ZEPC_OK, false);
    counting_ = true;
    if (live == 0) return std::nullopt;
    ObjectInfo info;
    std::memcpy(&info.type, type, 4);
    std::memcpy(&info.subtype, subtype, 4);
    int l = 0;
    std::memcpy(&l, loaded, 4);
    info.loaded = l != 0;
    counting_ = counted;
    // What it says of an object must be what it made: no object the application does not hold, the
    // kind it was created as.
    const auto made = kinds_.find(handle);
    if (!kindName(info.type, info.subtype))
        violation(fmt::format("gave handle {} the kind ({},{}), none of the contract's five", handle, info.type,
                              info.subtype));
    else if (std::find(held_.begin(), held_.end(), handle) == held_.end())
        violation(fmt::format("called handle {} a live {}, but it names no object the service created and the "
                              "application holds",
                              handle, kindName(info.type, info.subtype)));
    else if (made != kinds_.end() && made->second != std::pair(info.type, info.subtype))
        violation(fmt::format("called handle {} a {}, but it was created as a {}", handle,
                              kindName(info.type, info.subtype), kindName(made->second.first, made->second.second)));
    counting_ = true;
    return info;
}

uint32_t ZepcInstance::liveObjects() const {
    const HeldCall held("iopsim_zepc_live_objects");
    return e_.liveObjects(instance_);
}

// Gives an empty text when the counts agree. With 2 handles held and 3 objects live it reports "3
// live objects"; the text comes back on every request.
std::string ZepcInstance::checkObjects() {
    const uint32_t live = liveObjects();
    if (live == held_.size()) return "";
    const std::string text = fmt::format("reports {} live object{} at the end where the application holds {}", live,
                                         live == 1 ? "" : "s", held_.size());
    if (!objectsReported_) {
        objectsReported_ = true;  // a summary asked for again counts it once
        // Without a service name the breach is recorded as the run's, not blamed on the last call.
        service_ = {};
        violation(text);
    }
    return text;
}

int32_t ZepcInstance::createObject(uint32_t type, uint32_t subtype, uint32_t& handleOut) {
    uint8_t handle[4] = {};
    const int32_t r = run(std::array<Buffer, 1>{out("handle", handle)}, [&](std::array<Buffer, 1>& b) {
        return e_.createObject(instance_, type, subtype, reinterpret_cast<uint32_t*>(b[0].copy));
    });
    if (r != IOPSIM_ZEPC_OK) return r;
    uint32_t h = 0;
    std::memcpy(&h, handle, 4);
    if (h == IOPSIM_ZEPC_BOARD_KEY_HANDLE)
        violation("gave handle 4, the board's own key, to a new object");
    else if (std::find(held_.begin(), held_.end(), h) != held_.end())
        violation(fmt::format("gave handle {}, which names an object the application holds", h));
    else {
        held_.push_back(h);
        kinds_[h] = {type, subtype};
    }
    handleOut = h;
    return r;
}

int32_t ZepcInstance::deleteObject(uint32_t handle) {
    const int32_t r = run(std::array<Buffer, 0>{}, [&](auto&) { return e_.deleteObject(instance_, handle); });
    if (r != IOPSIM_ZEPC_OK) return r;
    if (auto it = std::find(held_.begin(), held_.end(), handle); it != held_.end()) {
        held_.erase(it);
        kinds_.erase(handle);
    }
    else
        violation(fmt::format("deleted handle {}, which names no object it created", handle));
    return r;
}

// The size passed on is the span's own, so judging a wrong or zero key length is left to the
// implementation.
int32_t ZepcInstance::importSecretKey(uint32_t handle, std::span<const uint8_t> key) {
    return run(std::array<Buffer, 1>{in("key", key)}, [&](std::array<Buffer, 1>& b) {
        return e_.importSecretKey(instance_, handle, b[0].copy, b[0].size);
    });
}

int32_t ZepcInstance::exportSecretKey(uint32_t handle, std::span<uint8_t> o) {
    return run(std::array<Buffer, 1>{out("output", o)}, [&](std::array<Buffer, 1>& b) {
        return e_.exportSecretKey(instance_, handle, b[0].copy, b[0].size);
    });
}

int32_t ZepcInstance::importPublicKey(std::span<const uint8_t> key, uint32_t handle) {
    return run(std::array<Buffer, 1>{in("key", key)}, [&](std::array<Buffer, 1>& b) {
        return e_.importPublicKey(instance_, b[0].copy, b[0].size, handle);
    });
}

int32_t ZepcInstance::exportPublicKey(std::span<uint8_t> o, uint32_t handle) {
    return run(std::array<Buffer, 1>{out("output", o)}, [&](std::array<Buffer, 1>& b) {
        return e_.exportPublicKey(instance_, b[0].copy, b[0].size, handle);
    });
}

int32_t ZepcInstance::computeSharedKey(uint32_t privateSide, uint32_t publicSide, uint32_t result) {
    return run(std::array<Buffer, 0>{},
               [&](auto&) { return e_.computeSharedKey(instance_, privateSide, publicSide, result); });
}

// iv is both input and output: the value the implementation leaves there returns to the caller on
// success, and on failure a changed iv is a breach.
int32_t ZepcInstance::encrypt(uint32_t keyHandle, std::span<uint8_t> iv, std::span<const uint8_t> input,
                              std::span<uint8_t> output) {
    // One length for both: the gate gives them equal; anything else is the contract's refusal.
    if (output.size() != input.size()) return IOPSIM_ZEPC_BAD_LENGTH;
    return run(std::array<Buffer, 3>{inOut("iv", iv), in("input", input), out("output", output)},
               [&](std::array<Buffer, 3>& b) {
                   return e_.encrypt(instance_, keyHandle, b[0].copy, b[0].size, b[1].copy, b[2].copy, b[2].size);
               });
}

int32_t ZepcInstance::generateKeyWithRandoms(uint32_t keyPair, std::span<const uint8_t> iv,
                                             std::span<const uint8_t> randoms, uint32_t randomsKey) {
    // Here iv is input only, unlike in encrypt(): a change to it is reported and not copied back.
    return run(std::array<Buffer, 2>{in("iv", iv), in("randoms", randoms)}, [&](std::array<Buffer, 2>& b) {
        return e_.generateKeyWithRandoms(instance_, keyPair, b[0].copy, b[0].size, b[1].copy, b[1].size, randomsKey);
    });
}

int32_t ZepcInstance::generateCertificateWithRandoms(uint32_t privateKey, std::span<const uint8_t> name,
                                                     std::span<uint8_t> certificate, std::span<const uint8_t> iv,
                                                     std::span<const uint8_t> randoms, uint32_t randomsKey) {
    // The certificate is the one output, so it alone is copied back; the lambda's indices follow
    // the order of this array.
    return run(std::array<Buffer, 4>{in("name", name), out("certificate", certificate), in("iv", iv),
                                     in("randoms", randoms)},
               [&](std::array<Buffer, 4>& b) {
                   return e_.generateCertificateWithRandoms(instance_, privateKey, b[0].copy, b[0].size, b[1].copy,
                                                            b[1].size, b[2].copy, b[2].size, b[3].copy, b[3].size,
                                                            randomsKey);
               });
}

}  // namespace iop
