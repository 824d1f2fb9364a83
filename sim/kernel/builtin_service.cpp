/*
 * Turns the flat C calls of the service interface into calls on a CryptoService object. An opaque
 * instance pointer is that object's own address, cast back by of(); pointer and length pairs
 * become spans; and the calls that return a status run inside guarded(), so an exception ends as a
 * result code. createBuiltinInstance() makes the object and destroy() deletes it.
 * builtinEntryPoints() gathers the functions in one table, which builtinLibrary() wraps once for
 * the process. Checks of handles and lengths are left to CryptoService.
 */
#include "sim/kernel/builtin_service.h"

#include <span>
#include <variant>

namespace iop {

namespace {

// An instance is the CryptoService itself: the interface's struct stays opaque, defined nowhere.
CryptoService& of(iopsim_zepc_service* s) { return *reinterpret_cast<CryptoService*>(s); }
// Both casts hold only for a pointer that createBuiltinInstance() returned; an instance made by
// another implementation has some other type behind it.
const CryptoService& of(const iopsim_zepc_service* s) { return *reinterpret_cast<const CryptoService*>(s); }

// The caller's n is taken as the true size of the buffer.
std::span<const uint8_t> in(const uint8_t* p, size_t n) { return {p, n}; }
std::span<uint8_t> out(uint8_t* p, size_t n) { return {p, n}; }

// Nothing is thrown across the interface: a failure of the host (memory) is the contract's
// internal error.
template <typename F>
int32_t guarded(F&& f) noexcept {
    // One call that can throw is encrypt, which copies a partly overlapping input into a vector.
    try {
        return f();
    } catch (...) {
        return kZepcInternal;
    }
}

uint32_t interfaceVersion() { return IOPSIM_ZEPC_INTERFACE_VERSION; }

iopsim_zepc_service* create(const iopsim_zepc_board* board) {
    // There is no status to return here, so a failed construction becomes null. Fields other than
    // seed and name keep their CryptoConfig defaults, and a null name is replaced because
    // std::string cannot be built from a null pointer.
    try {
        CryptoConfig config;
        config.seed = board->seed;
        config.boardName = board->name ? board->name : "";
        return createBuiltinInstance(config);
    } catch (...) {
        return nullptr;
    }
}

void destroy(iopsim_zepc_service* s) { delete &of(s); }

uint32_t liveObjects(const iopsim_zepc_service* s) { return of(s).liveObjects(); }

int objectInfo(const iopsim_zepc_service* s, uint32_t handle, uint32_t* type, uint32_t* subtype, int* loaded) {
    // The outputs are written only once the handle is known to be live.
    const std::optional<ObjectInfo> info = of(s).objectInfo(handle);
    if (!info) return 0;
    *type = info->type;
    *subtype = info->subtype;
    *loaded = info->loaded ? 1 : 0;
    return 1;
}

int32_t createObject(iopsim_zepc_service* s, uint32_t type, uint32_t subtype, uint32_t* handle) {
    return guarded([&] { return of(s).createObject(type, subtype, *handle); });
}

int32_t deleteObject(iopsim_zepc_service* s, uint32_t handle) {
    return guarded([&] { return of(s).deleteObject(handle); });
}

int32_t importSecretKey(iopsim_zepc_service* s, uint32_t handle, const uint8_t* key, size_t n) {
    return guarded([&] { return of(s).importSecretKey(handle, in(key, n)); });
}

int32_t exportSecretKey(iopsim_zepc_service* s, uint32_t handle, uint8_t* o, size_t n) {
    return guarded([&] { return of(s).exportSecretKey(handle, out(o, n)); });
}

int32_t importPublicKey(iopsim_zepc_service* s, const uint8_t* key, size_t n, uint32_t handle) {
    return guarded([&] { return of(s).importPublicKey(in(key, n), handle); });
}

int32_t exportPublicKey(iopsim_zepc_service* s, uint8_t* o, size_t n, uint32_t handle) {
    return guarded([&] { return of(s).exportPublicKey(out(o, n), handle); });
}

int32_t computeSharedKey(iopsim_zepc_service* s, uint32_t privateSide, uint32_t publicSide, uint32_t result) {
    return guarded([&] { return of(s).computeSharedKey(privateSide, publicSide, result); });
}

int32_t encrypt(iopsim_zepc_service* s, uint32_t key, uint8_t* iv, size_t ivLength, const uint8_t* input,
                uint8_t* output, size_t length) {
    // iv goes through out(), not in(), because the service writes the next IV back into it.
    return guarded([&] { return of(s).encrypt(key, out(iv, ivLength), in(input, length), out(output, length)); });
}

int32_t generateKeyWithRandoms(iopsim_zepc_service* s, uint32_t keyPair, const uint8_t* iv, size_t ivLength,
                               const uint8_t* randoms, size_t randomsLength, uint32_t randomsKey) {
    return guarded([&] {
        return of(s).generateKeyWithRandoms(keyPair, in(iv, ivLength), in(randoms, randomsLength), randomsKey);
    });
}

int32_t generateCertificateWithRandoms(iopsim_zepc_service* s, uint32_t privateKey, const uint8_t* name,
                                       size_t nameLength, uint8_t* certificate, size_t certificateLength,
                                       const uint8_t* iv, size_t ivLength, const uint8_t* randoms,
                                       size_t randomsLength, uint32_t randomsKey) {
    return guarded([&] {
        return of(s).generateCertificateWithRandoms(privateKey, in(name, nameLength),
                                                    out(certificate, certificateLength), in(iv, ivLength),
                                                    in(randoms, randomsLength), randomsKey);
    });
}

}  // namespace

const ZepcEntryPoints& builtinEntryPoints() {
    // Positional: the order has to follow the fields of ZepcEntryPoints.
    static const ZepcEntryPoints entry{
        &interfaceVersion, &create,          &destroy,         &liveObjects,
        &objectInfo,       &createObject,    &deleteObject,    &importSecretKey,
        &exportSecretKey,  &importPublicKey, &exportPublicKey, &computeSharedKey,
        &encrypt,          &generateKeyWithRandoms, &generateCertificateWithRandoms,
    };
    return entry;
}

std::shared_ptr<const ZepcLibrary> builtinLibrary() {
    // std::get throws if fromEntryPoints() refused the table; the static then stays unset and the
    // next call tries again.
    static const std::shared_ptr<const ZepcLibrary> library =
        std::get<std::shared_ptr<const ZepcLibrary>>(ZepcLibrary::fromEntryPoints(builtinEntryPoints(), "built-in"));
    return library;
}

iopsim_zepc_service* createBuiltinInstance(const CryptoConfig& config) {
    // The caller owns the result and gives it back through the table's destroy. Exceptions of the
    // constructor pass through here; create() is what stops them at the C interface.
    return reinterpret_cast<iopsim_zepc_service*>(new CryptoService(config));
}

CryptoService& builtinService(iopsim_zepc_service* instance) { return of(instance); }

}  // namespace iop
