// The kernel side of the crypto service's trap calls: decodes each call's argument words, checks
// that every buffer lies wholly in RAM before anything is read or written, and hands plain byte
// spans to the board's service (the fault layer in front of the implementation, which gets copies).
// Traces name handles and addresses, never key bytes.
#include <string_view>

#include <fmt/format.h>

#include "sim/kernel/fault_layer.h"
#include "sim/trace.h"
#include "sim/kernel/kernel.h"

namespace iop {

namespace {

using Json = nlohmann::ordered_json;

std::string hex(uint32_t v) { return fmt::format("0x{:08x}", v); }

// Public material only: public keys and certificates may appear in a trace, secret keys never.
std::string bytesHex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

// Creates "decoded" on first use and does nothing without an event. The value is built before that
// test, so callers that must format one check ev themselves first.
void note(Json* ev, const char* field, Json value) {
    if (ev) (*ev)["decoded"][field] = std::move(value);
}

// Records the handle with the object's description at this moment. The handlers call it before the
// operation, so the trace shows the state the call found: a deleted object is still described, and
// a result object appears as it was before.
void noteHandle(Kernel& k, Json* ev, const char* field, uint32_t handle) {
    if (ev) (*ev)["decoded"][field] = fmt::format("{} {}", handle, k.crypto().describeObject(handle));
}

// The buffer at addr, or an empty span with the refusal noted when it does not lie in RAM.
std::span<uint8_t> buffer(Kernel& k, Json* ev, const char* field, uint32_t addr, uint32_t len, bool& ok) {
    // The range is noted before it is checked, so a refused address shows up in the trace too.
    if (ev) note(ev, field, fmt::format("{}+{}", hex(addr), len));
    std::span<uint8_t> s = k.memory().span(addr, len);
    // ok is only ever cleared, never set, so a handler can pass one flag through several buffers,
    // have them all traced, and test it once. The test is on data() because encrypt() may ask for
    // zero bytes, where an empty span is no sign of a bad address.
    if (s.data() == nullptr) ok = false;
    return s;
}

// A buffer the service writes: the host's write drops the translations of code there, as a
// guest store would.
std::span<uint8_t> output(Kernel& k, Json* ev, const char* field, uint32_t addr, uint32_t len, bool& ok) {
    std::span<uint8_t> s = buffer(k, ev, field, addr, len, ok);
    if (s.data() != nullptr) k.memory().hostWrites(addr, len);
    return s;
}

int32_t createObject(Kernel& k, const KernelCall& c, Json* ev) {
    bool ok = true;
    std::span<uint8_t> out = output(k, ev, "handleAddress", c.args[0], 4, ok);
    if (ev) note(ev, "kind", fmt::format("({},{})", c.args[1], c.args[2]));
    if (!ok) return kZepcBadAddress;
    uint32_t handle = 0;
    const int32_t r = k.crypto().createObject(c.args[1], c.args[2], handle);
    if (r == kZepcOk) {
        storeBe32(out.data(), handle);
        note(ev, "handle", handle);
    }
    return r;
}

int32_t deleteObject(Kernel& k, const KernelCall& c, Json* ev) {
    noteHandle(k, ev, "handle", c.args[0]);
    return k.crypto().deleteObject(c.args[0]);
}

// Import and export move as many bytes as the handle's kind holds; an unknown handle gets the
// service's own refusal, made with an empty buffer.
template <typename Operation>
int32_t moveSecretKey(Kernel& k, const KernelCall& c, Json* ev, const char* field, Operation operation) {
    noteHandle(k, ev, "handle", c.args[0]);
    const std::optional<uint32_t> len = k.crypto().secretKeyLength(c.args[0]);
    if (!len) return operation(std::span<uint8_t>{});
    bool ok = true;
    std::span<uint8_t> bytes = std::string_view(field) == "output" ? output(k, ev, field, c.args[6], *len, ok)
                                                                   : buffer(k, ev, field, c.args[6], *len, ok);
    if (!ok) return kZepcBadAddress;
    return operation(bytes);
}

int32_t importSecretKey(Kernel& k, const KernelCall& c, Json* ev) {
    return moveSecretKey(k, c, ev, "key", [&](std::span<uint8_t> key) { return k.crypto().importSecretKey(c.args[0], key); });
}

int32_t exportSecretKey(Kernel& k, const KernelCall& c, Json* ev) {
    return moveSecretKey(k, c, ev, "output", [&](std::span<uint8_t> out) { return k.crypto().exportSecretKey(c.args[0], out); });
}

// The address is in args[0] and the handle in args[2]; args[1] is not read. The key is noted
// before the call, so a key the service refuses can still be seen in the trace.
int32_t importPublicKey(Kernel& k, const KernelCall& c, Json* ev) {
    noteHandle(k, ev, "handle", c.args[2]);
    bool ok = true;
    std::span<uint8_t> key = buffer(k, ev, "key", c.args[0], CryptoService::kPublicKeySize, ok);
    if (!ok) return kZepcBadAddress;
    if (ev) note(ev, "publicKey", bytesHex(key));
    return k.crypto().importPublicKey(key, c.args[2]);
}

int32_t exportPublicKey(Kernel& k, const KernelCall& c, Json* ev) {
    noteHandle(k, ev, "handle", c.args[2]);
    bool ok = true;
    std::span<uint8_t> out = output(k, ev, "output", c.args[0], CryptoService::kPublicKeySize, ok);
    if (!ok) return kZepcBadAddress;
    const int32_t r = k.crypto().exportPublicKey(out, c.args[2]);
    if (ev && r == kZepcOk) note(ev, "publicKey", bytesHex(out));
    return r;
}

// Only handles are passed, so there is no buffer to check; the shared key stays in the service
// under the third handle.
int32_t computeSharedKey(Kernel& k, const KernelCall& c, Json* ev) {
    noteHandle(k, ev, "privateSide", c.args[0]);
    noteHandle(k, ev, "publicSide", c.args[1]);
    noteHandle(k, ev, "result", c.args[2]);
    return k.crypto().computeSharedKey(c.args[0], c.args[1], c.args[2]);
}

int32_t encrypt(Kernel& k, const KernelCall& c, Json* ev) {
    noteHandle(k, ev, "key", c.args[0]);
    bool ok = true;
    std::span<uint8_t> iv = output(k, ev, "iv", c.args[1], CryptoService::kIvSize, ok);
    std::span<uint8_t> in = buffer(k, ev, "input", c.args[2], c.args[3], ok);
    std::span<uint8_t> out = output(k, ev, "output", c.args[4], c.args[3], ok);
    if (!ok) return kZepcBadAddress;
    return k.crypto().encrypt(c.args[0], iv, in, out);
}

int32_t generateKeyWithRandoms(Kernel& k, const KernelCall& c, Json* ev) {
    noteHandle(k, ev, "keyPair", c.args[0]);
    noteHandle(k, ev, "randomsKey", c.args[3]);
    bool ok = true;
    std::span<uint8_t> iv = buffer(k, ev, "iv", c.args[1], CryptoService::kIvSize, ok);
    std::span<uint8_t> randoms = buffer(k, ev, "randoms", c.args[2], CryptoService::kRandomsSize, ok);
    if (!ok) return kZepcBadAddress;
    return k.crypto().generateKeyWithRandoms(c.args[0], iv, randoms, c.args[3]);
}

int32_t generateCertificateWithRandoms(Kernel& k, const KernelCall& c, Json* ev) {
    noteHandle(k, ev, "privateKey", c.args[0]);
    noteHandle(k, ev, "randomsKey", c.args[5]);
    bool ok = true;
    std::span<uint8_t> name = buffer(k, ev, "name", c.args[1], CryptoService::kNameSize, ok);
    std::span<uint8_t> cert = output(k, ev, "certificate", c.args[2], CryptoService::kCertificateSize, ok);
    std::span<uint8_t> iv = buffer(k, ev, "iv", c.args[3], CryptoService::kIvSize, ok);
    std::span<uint8_t> randoms = buffer(k, ev, "randoms", c.args[4], CryptoService::kRandomsSize, ok);
    if (!ok) return kZepcBadAddress;
    const int32_t r = k.crypto().generateCertificateWithRandoms(c.args[0], name, cert, iv, randoms, c.args[5]);
    if (ev && r == kZepcOk) note(ev, "certificate", bytesHex(cert));
    return r;
}

}  // namespace

// The enumerators index the table directly, without a bounds check, which relies on the numbers in
// the service list running from 0 without gaps. Entries for other services are left as they are.
void registerZepcServices(std::array<ServiceHandler, kServices.size()>& table) {
    table[ZEPC_CreateObject] = &createObject;
    table[ZEPC_DeleteObject] = &deleteObject;
    table[ZEPC_ImportSecretKey] = &importSecretKey;
    table[ZEPC_ExportSecretKey] = &exportSecretKey;
    table[ZEPC_ImportPublicKey] = &importPublicKey;
    table[ZEPC_ExportPublicKey] = &exportPublicKey;
    table[ZEPC_ComputeSharedKey] = &computeSharedKey;
    table[ZEPC_Encrypt] = &encrypt;
    table[ZEPC_GenerateKeyWithRandoms] = &generateKeyWithRandoms;
    table[ZEPC_GenerateCertificateWithRandoms] = &generateCertificateWithRandoms;
}

}  // namespace iop
