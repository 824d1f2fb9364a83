/*
 * Turns an object's handle and its reported type and subtype into a trace text or a secret key
 * length. It keeps no state, and the board key's handle is decided before the reported info is
 * looked at.
 */
#include "sim/kernel/zepc_objects.h"

#include <fmt/format.h>

#include "iopsim/zepc_service.h"

namespace iop {

const char* kindName(uint32_t type, uint32_t subtype) {
    if (type == 0 && subtype == 4) return "(0,4) private key";
    if (type == 1 && subtype == 4) return "(1,4) public key";
    if (type == 2 && subtype == 4) return "(2,4) key pair";
    if (type == 0 && subtype == 1) return "(0,1) shared key";
    if (type == 0 && subtype == 0) return "(0,0) AES-128 key";
    return nullptr;
}

std::string describeObject(uint32_t handle, const std::optional<ObjectInfo>& info) {
    // Tested before info, so the board key is described even when the caller has no info for it.
    if (handle == IOPSIM_ZEPC_BOARD_KEY_HANDLE) return "(0,0) AES-128 key of the board";
    if (!info) return "no object";
    const char* name = kindName(info->type, info->subtype);
    const std::string kind = name ? name : fmt::format("({},{}) no kind of the contract", info->type, info->subtype);
    return kind + (info->loaded ? ", loaded" : ", empty");
}

std::optional<uint32_t> secretKeyLength(uint32_t handle, const std::optional<ObjectInfo>& info) {
    // Only type 0 has a length: (0,1) gives the shared key size, while the public key (1,4) and
    // the key pair (2,4) give nothing.
    if (handle == IOPSIM_ZEPC_BOARD_KEY_HANDLE || !info || info->type != 0) return std::nullopt;
    switch (info->subtype) {
    case 4: return IOPSIM_ZEPC_PRIVATE_KEY_SIZE;
    case 1: return IOPSIM_ZEPC_SHARED_KEY_SIZE;
    case 0: return IOPSIM_ZEPC_AES_KEY_SIZE;
    default: return std::nullopt;
    }
}

}  // namespace iop
