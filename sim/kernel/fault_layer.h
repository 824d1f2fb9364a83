// The crypto service as the kernel gate calls it on one board: the fault settings (iv-ignored, bit
// flips) applied between the gate and one instance of whichever implementation runs, the built-in
// or a library given with --service, so every fault works alike on any of them. The layer only
// uses the implementation's own operations: a shared key is flipped by exporting it, flipping the
// bit and importing it back.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/crypto_service.h"
#include "sim/kernel/fault_settings.h"
#include "sim/kernel/zepc_instance.h"
#include "sim/kernel/zepc_library.h"

namespace iop {

// A board's crypto-service settings: the built-in's (its seed and name go to any implementation)
// and the implementation (none: the built-in). The faults are the board's FaultSettings.
struct ServiceSettings : CryptoConfig {
    std::shared_ptr<const ZepcLibrary> library;
};

class FaultLayer {
public:
    // Creates the board's instance; throws, naming the library, when its create gives none.
    explicit FaultLayer(const ServiceSettings& settings, const CryptoFaults& faults = {});

    int32_t createObject(uint32_t type, uint32_t subtype, uint32_t& handleOut) {
        return instance_->createObject(type, subtype, handleOut);
    }
    int32_t deleteObject(uint32_t handle) { return instance_->deleteObject(handle); }
    int32_t importSecretKey(uint32_t handle, std::span<const uint8_t> key) {
        return instance_->importSecretKey(handle, key);
    }
    int32_t exportSecretKey(uint32_t handle, std::span<uint8_t> out) { return instance_->exportSecretKey(handle, out); }
    int32_t importPublicKey(std::span<const uint8_t> key, uint32_t handle) {
        return instance_->importPublicKey(key, handle);
    }
    int32_t exportPublicKey(std::span<uint8_t> out, uint32_t handle) { return instance_->exportPublicKey(out, handle); }
    int32_t computeSharedKey(uint32_t privateSide, uint32_t publicSide, uint32_t result);
    int32_t encrypt(uint32_t keyHandle, std::span<uint8_t> iv, std::span<const uint8_t> input,
                    std::span<uint8_t> output);
    int32_t generateKeyWithRandoms(uint32_t keyPair, std::span<const uint8_t> iv, std::span<const uint8_t> randoms,
                                   uint32_t randomsKey) {
        return instance_->generateKeyWithRandoms(keyPair, iv, randoms, randomsKey);
    }
    int32_t generateCertificateWithRandoms(uint32_t privateKey, std::span<const uint8_t> name,
                                           std::span<uint8_t> certificate, std::span<const uint8_t> iv,
                                           std::span<const uint8_t> randoms, uint32_t randomsKey) {
        return instance_->generateCertificateWithRandoms(privateKey, name, certificate, iv, randoms, randomsKey);
    }

    // For the gate: the byte count of a secret-key import or export, and a handle for traces.
    std::optional<uint32_t> secretKeyLength(uint32_t handle);
    std::string describeObject(uint32_t handle);
    uint32_t liveObjects() const { return instance_->liveObjects(); }

    // A kernel call begins: what the faults and the contract checks note is this call's.
    void beginCall(std::string_view service, uint64_t nth) {
        faultNote_.clear();
        instance_->beginCall(service, nth);
    }
    // What the configured faults did in this call, for its trace event ("" when nothing).
    const std::string& faultNote() const { return faultNote_; }
    ZepcInstance& instance() { return *instance_; }
    const ZepcInstance& instance() const { return *instance_; }

    // A debugger's monitor adds a setting as the run goes: the layer's faults from now on.
    void setFaults(const CryptoFaults& faults) { faults_ = faults; }

    // Checkpoints need the implementation's objects, which only the built-in gives up.
    bool canCheckpoint() const { return builtin_ != nullptr; }
    struct State {
        std::array<CryptoService::Object, CryptoService::kMaxObjects> objects{};
        std::array<uint8_t, CryptoService::kIvSize> chain{};
        uint64_t encryptCalls = 0;
        uint64_t sharedKeyCalls = 0;
        uint64_t tableProducts = 0;
    };
    State state() const;
    void setState(const State& s);

private:
    void note(const std::string& text) { faultNote_ += text + "; "; }

    CryptoFaults faults_;
    std::unique_ptr<ZepcInstance> instance_;
    CryptoService* builtin_ = nullptr;
    std::array<uint8_t, CryptoService::kIvSize> chain_{};  // the iv-ignored fault's chaining value
    uint64_t encryptCalls_ = 0;
    uint64_t sharedKeyCalls_ = 0;
    std::string faultNote_;
};

}  // namespace iop
