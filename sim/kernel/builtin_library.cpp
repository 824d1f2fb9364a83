// The board's own crypto service as a shared library of the interface's entry points
// (libiopsim-builtin-service.so), for `iopsim --service`: the same service loaded the way any
// implementation is, so that a run through the loader can be compared with the default.
// Built apart from iopsim_core (sim/CMakeLists.txt); only these names are exported.
#include "sim/kernel/builtin_service.h"

namespace {
// Bound while the library is being loaded, before a caller can reach the functions below. The
// table is a static inside builtinEntryPoints(), built on this first call, so the reference stays
// good for as long as the library is loaded.
const iop::ZepcEntryPoints& e = iop::builtinEntryPoints();
}

extern "C" {

// C linkage keeps these names unmangled, so a loader finds them by their plain text; the
// signatures have to match the prototypes in iopsim/zepc_service.h.
uint32_t iopsim_zepc_interface_version(void) { return e.interfaceVersion(); }
iopsim_zepc_service* iopsim_zepc_create(const iopsim_zepc_board* board) { return e.create(board); }
// The instance was made with new inside this library, so it has to come back here to be deleted.
void iopsim_zepc_destroy(iopsim_zepc_service* s) { e.destroy(s); }
uint32_t iopsim_zepc_live_objects(const iopsim_zepc_service* s) { return e.liveObjects(s); }
// Returns 1 for a live handle, else 0. On 0 the three outputs keep their old contents, so read
// them after a 1.
int iopsim_zepc_object_info(const iopsim_zepc_service* s, uint32_t handle, uint32_t* type, uint32_t* subtype,
                            int* loaded) {
    return e.objectInfo(s, handle, type, subtype, loaded);
}
int32_t iopsim_zepc_create_object(iopsim_zepc_service* s, uint32_t type, uint32_t subtype, uint32_t* handle) {
    return e.createObject(s, type, subtype, handle);
}
int32_t iopsim_zepc_delete_object(iopsim_zepc_service* s, uint32_t handle) { return e.deleteObject(s, handle); }
int32_t iopsim_zepc_import_secret_key(iopsim_zepc_service* s, uint32_t handle, const uint8_t* key, size_t n) {
    return e.importSecretKey(s, handle, key, n);
}
int32_t iopsim_zepc_export_secret_key(iopsim_zepc_service* s, uint32_t handle, uint8_t* out, size_t n) {
    return e.exportSecretKey(s, handle, out, n);
}
// The buffer and its length come first and the handle last, here and in the export below; the
// secret-key calls put the handle first.
int32_t iopsim_zepc_import_public_key(iopsim_zepc_service* s, const uint8_t* key, size_t n, uint32_t handle) {
    return e.importPublicKey(s, key, n, handle);
}
int32_t iopsim_zepc_export_public_key(iopsim_zepc_service* s, uint8_t* out, size_t n, uint32_t handle) {
    return e.exportPublicKey(s, out, n, handle);
}
// Three handles of the same type in a row: a swap would compile, so keep the order private,
// public, result.
int32_t iopsim_zepc_compute_shared_key(iopsim_zepc_service* s, uint32_t privateSide, uint32_t publicSide,
                                       uint32_t result) {
    return e.computeSharedKey(s, privateSide, publicSide, result);
}
// iv is both read and written: after a success it holds the last ciphertext block, ready for the
// next call.
int32_t iopsim_zepc_encrypt(iopsim_zepc_service* s, uint32_t key, uint8_t* iv, size_t ivLength, const uint8_t* input,
                            uint8_t* output, size_t length) {
    return e.encrypt(s, key, iv, ivLength, input, output, length);
}
int32_t iopsim_zepc_generate_key_with_randoms(iopsim_zepc_service* s, uint32_t keyPair, const uint8_t* iv,
                                              size_t ivLength, const uint8_t* randoms, size_t randomsLength,
                                              uint32_t randomsKey) {
    return e.generateKeyWithRandoms(s, keyPair, iv, ivLength, randoms, randomsLength, randomsKey);
}
int32_t iopsim_zepc_generate_certificate_with_randoms(iopsim_zepc_service* s, uint32_t privateKey,
                                                      const uint8_t* name, size_t nameLength, uint8_t* certificate,
                                                      size_t certificateLength, const uint8_t* iv, size_t ivLength,
                                                      const uint8_t* randoms, size_t randomsLength,
                                                      uint32_t randomsKey) {
    return e.generateCertificateWithRandoms(s, privateKey, name, nameLength, certificate, certificateLength, iv,
                                            ivLength, randoms, randomsLength, randomsKey);
}

}  // extern "C"
