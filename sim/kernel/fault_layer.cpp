/*
 * Forwards encryption and shared-key calls to the board's one instance, numbers them from 1, and
 * alters the result of a successful call whose number matches a configured flip. What was done is
 * appended to faultNote_, which beginCall empties, so the note must be read before the next kernel
 * call begins. The counters and chain_ travel through state() and setState(), so a restored board
 * goes on numbering and chaining from where the saved one stood.
 */
#include "sim/kernel/fault_layer.h"

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "sim/io/held_call.h"
#include "sim/kernel/builtin_service.h"

namespace iop {

namespace {

// Bits count from the most significant end: bit 10 is in byte 1 with mask 0x80 >> 2 = 0x20. A bit
// past the end changes nothing.
void flipBit(std::span<uint8_t> bytes, uint32_t bit) {
    if (bit / 8 >= bytes.size()) return;
    bytes[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
}

}  // namespace

FaultLayer::FaultLayer(const ServiceSettings& settings, const CryptoFaults& faults) : faults_(faults) {
    if (!settings.library) {
        iopsim_zepc_service* instance = createBuiltinInstance(settings);
        // builtin_ is set only on this path; state(), setState() and canCheckpoint() test it to
        // learn whether the objects can be reached.
        builtin_ = &builtinService(instance);
        instance_ = std::make_unique<ZepcInstance>(builtinLibrary(), instance);
        return;
    }
    const iopsim_zepc_board board{settings.seed, settings.boardName.c_str()};
    iopsim_zepc_service* instance = nullptr;
    {
        const HeldCall held("iopsim_zepc_create");
        instance = settings.library->entry().create(&board);
    }
    if (!instance)
        throw std::runtime_error(
            fmt::format("--service {}: iopsim_zepc_create gave no instance for the board", settings.library->name()));
    instance_ = std::make_unique<ZepcInstance>(settings.library, instance);
}

std::optional<uint32_t> FaultLayer::secretKeyLength(uint32_t handle) {
    if (handle == CryptoService::kBoardKeyHandle) return std::nullopt;
    return iop::secretKeyLength(handle, instance_->objectInfo(handle));
}

std::string FaultLayer::describeObject(uint32_t handle) {
    if (handle == CryptoService::kBoardKeyHandle) return iop::describeObject(handle, std::nullopt);
    return iop::describeObject(handle, instance_->objectInfoForTrace(handle));
}

// Calls are counted as they reach the layer, refused ones included; a fault changes only a call
// that succeeded.
int32_t FaultLayer::encrypt(uint32_t keyHandle, std::span<uint8_t> iv, std::span<const uint8_t> input,
                            std::span<uint8_t> output) {
    const uint64_t call = ++encryptCalls_;
    int32_t r;
    if (faults_.ivIgnored && iv.size() == chain_.size()) {
        // The implementation chains from the layer's value; the caller's IV gets what it returns.
        std::array<uint8_t, CryptoService::kIvSize> start = chain_;
        r = instance_->encrypt(keyHandle, start, input, output);
        // A refused call leaves both the caller's IV and chain_ as they were, since the instance
        // was given the copy in start.
        if (r != kZepcOk) return r;
        note("iv-ignored: chained from the service's own value");
        std::copy(start.begin(), start.end(), iv.begin());
    } else {
        r = instance_->encrypt(keyHandle, iv, input, output);
        if (r != kZepcOk) return r;
    }
    // Recorded with or without the fault, so iv-ignored switched on mid-run through setFaults
    // continues from the last successful encryption.
    if (iv.size() == chain_.size()) std::copy(iv.begin(), iv.end(), chain_.begin());
    // Flips come after the chaining value is stored, so they alter the output alone. The range
    // test keeps a flip that misses out of the note: bit 128 of a 16-byte output would be byte 16,
    // and is skipped.
    for (const BitFlip& f : faults_.encryptBitFlips)
        if (f.call == call && f.bit / 8 < output.size()) {
            flipBit(output, f.bit);
            note(fmt::format("encrypt-bit: bit {} of encryption {} flipped", f.bit, call));
        }
    return r;
}

int32_t FaultLayer::computeSharedKey(uint32_t privateSide, uint32_t publicSide, uint32_t result) {
    const uint64_t call = ++sharedKeyCalls_;
    const int32_t r = instance_->computeSharedKey(privateSide, publicSide, result);
    if (r != kZepcOk) return r;
    for (const BitFlip& f : faults_.sharedKeyBitFlips) {
        if (f.call != call) continue;
        // The result holds the shared key (20 bytes) or its first 16 as an AES key.
        const std::optional<uint32_t> length = secretKeyLength(result);
        // The length also bounds the span over the key buffer below, which has room for
        // kSharedKeySize bytes.
        if (!length || *length > CryptoService::kSharedKeySize) {
            note(fmt::format("shared-bit: not applied: the result {} holds no shared key", result));
            continue;
        }
        Wiped<CryptoService::kSharedKeySize> key;
        const std::span<uint8_t> bytes(key.bytes.data(), *length);
        // A failed export or import is only noted: the guest still gets the successful result of
        // the computation itself. Two flips for one call each make their own round trip, so the
        // second starts from the key the first left.
        if (const int32_t e = instance_->exportSecretKey(result, bytes); e != kZepcOk) {
            note(fmt::format("shared-bit: not applied: exporting shared key {} gave {}", call, e));
            continue;
        }
        flipBit(bytes, f.bit);
        if (const int32_t e = instance_->importSecretKey(result, bytes); e != kZepcOk) {
            note(fmt::format("shared-bit: not applied: importing shared key {} back gave {}", call, e));
            continue;
        }
        note(fmt::format("shared-bit: bit {} of shared key {} flipped", f.bit, call));
    }
    return r;
}

FaultLayer::State FaultLayer::state() const {
    State s;
    if (builtin_) {
        const CryptoService::State b = builtin_->state();
        s.objects = b.objects;
        s.tableProducts = b.tableProducts;
    }
    s.chain = chain_;
    s.encryptCalls = encryptCalls_;
    s.sharedKeyCalls = sharedKeyCalls_;
    return s;
}

void FaultLayer::setState(const State& s) {
    // Thrown before any member changes, so a refused restore leaves the layer as it was.
    if (!builtin_) throw std::logic_error("a loaded crypto service's objects cannot be restored");
    builtin_->setState({s.objects, s.tableProducts});
    std::vector<uint32_t> held;
    // The instance's list of held handles is rebuilt from the live slots: slot i has handle
    // kFirstHandle + i.
    for (uint32_t i = 0; i < s.objects.size(); ++i)
        if (s.objects[i].live) held.push_back(CryptoService::kFirstHandle + i);
    instance_->setHeld(std::move(held));
    chain_ = s.chain;
    encryptCalls_ = s.encryptCalls;
    sharedKeyCalls_ = s.sharedKeyCalls;
    faultNote_.clear();
}

}  // namespace iop
