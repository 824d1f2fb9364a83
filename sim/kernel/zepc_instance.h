// One instance of a crypto-service implementation on one board, called through the contract's
// checks. Each buffer the implementation is given is a copy of its own in the instance's arena,
// with guard bytes on either side: a write past a buffer, into an input, or into an output of a
// call that failed is seen and named, and only a successful call's outputs reach the caller's
// buffers. A result outside the contract's set is named too, and the handles the application
// holds are counted against what the implementation reports at the end (the leak accounting).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/zepc_library.h"
#include "sim/kernel/zepc_objects.h"

namespace iop {

class ZepcInstance {
public:
    // Takes the instance (made by the library's create, or the built-in's), destroyed with this.
    ZepcInstance(std::shared_ptr<const ZepcLibrary> library, iopsim_zepc_service* instance);
    ~ZepcInstance();
    ZepcInstance(const ZepcInstance&) = delete;
    ZepcInstance& operator=(const ZepcInstance&) = delete;

    // The operations, as CryptoService has them; spans are the caller's buffers.
    int32_t createObject(uint32_t type, uint32_t subtype, uint32_t& handleOut);
    int32_t deleteObject(uint32_t handle);
    int32_t importSecretKey(uint32_t handle, std::span<const uint8_t> key);
    int32_t exportSecretKey(uint32_t handle, std::span<uint8_t> out);
    int32_t importPublicKey(std::span<const uint8_t> key, uint32_t handle);
    int32_t exportPublicKey(std::span<uint8_t> out, uint32_t handle);
    int32_t computeSharedKey(uint32_t privateSide, uint32_t publicSide, uint32_t result);
    int32_t encrypt(uint32_t keyHandle, std::span<uint8_t> iv, std::span<const uint8_t> input,
                    std::span<uint8_t> output);
    int32_t generateKeyWithRandoms(uint32_t keyPair, std::span<const uint8_t> iv, std::span<const uint8_t> randoms,
                                   uint32_t randomsKey);
    int32_t generateCertificateWithRandoms(uint32_t privateKey, std::span<const uint8_t> name,
                                           std::span<uint8_t> certificate, std::span<const uint8_t> iv,
                                           std::span<const uint8_t> randoms, uint32_t randomsKey);

    // Never asked for handle 4. For a trace, checked alike but not counted: whether a run writes a
    // trace must not change its figures.
    std::optional<ObjectInfo> objectInfo(uint32_t handle) { return info(handle, true); }
    std::optional<ObjectInfo> objectInfoForTrace(uint32_t handle) { return info(handle, false); }
    uint32_t liveObjects() const;
    iopsim_zepc_service* handle() const { return instance_; }

    // Violations of the contract. Those of the kernel call being served are noted for its trace
    // event; over the run, their count and the first, named by its call.
    void beginCall(std::string_view service, uint64_t nth);
    const std::string& callNote() const { return callNote_; }
    uint64_t violations() const { return violations_; }
    const std::string& firstViolation() const { return firstViolation_; }
    // At the end of a run: the implementation's live objects against the objects the application
    // holds; a violation (and its text) when they differ, "" when they agree. Counted once.
    std::string checkObjects();

    // The handles of objects the application holds, for checkpoints.
    const std::vector<uint32_t>& held() const { return held_; }
    void setHeld(std::vector<uint32_t> handles) {
        held_ = std::move(handles);
        kinds_.clear();
    }

    // Bytes of guard on either side of every buffer.
    static constexpr size_t kGuard = 32;

private:
    enum class Use : uint8_t { In, Out, InOut };
    struct Buffer {
        const char* name;
        Use use;
        const uint8_t* from;  // what the implementation's copy starts as
        uint8_t* to;          // where a successful call's output goes (outputs only)
        size_t size;
        uint8_t* copy = nullptr;
    };
    static Buffer in(const char* name, std::span<const uint8_t> s) { return {name, Use::In, s.data(), nullptr, s.size()}; }
    static Buffer out(const char* name, std::span<uint8_t> s) { return {name, Use::Out, s.data(), s.data(), s.size()}; }
    static Buffer inOut(const char* name, std::span<uint8_t> s) { return {name, Use::InOut, s.data(), s.data(), s.size()}; }

    // Copies the buffers into the arena with guards, runs the call on the copies, checks what it
    // did and, on success, copies the outputs back.
    template <size_t N, typename Call>
    int32_t run(std::array<Buffer, N> buffers, Call&& call);
    void stage(std::span<Buffer> buffers);
    // resultSet: the result is an operation's, which must be one of the contract's.
    void check(std::span<Buffer> buffers, int32_t result, bool resultSet = true);
    void violation(std::string text);
    std::optional<ObjectInfo> info(uint32_t handle, bool counted);

    std::shared_ptr<const ZepcLibrary> library_;
    const ZepcEntryPoints& e_;
    iopsim_zepc_service* instance_;
    std::vector<uint8_t> arena_;
    std::vector<uint32_t> held_;
    // The kind each held object was created as (not kept by checkpoints: known for those made since).
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> kinds_;
    std::string_view service_;
    uint64_t nth_ = 0;
    std::string callNote_;
    uint64_t violations_ = 0;
    std::string firstViolation_;
    bool objectsReported_ = false;
    bool counting_ = true;
};

}  // namespace iop
