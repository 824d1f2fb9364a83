// The contract's five object kinds as the gate sees them in any implementation: their names for
// traces and the byte count ImportSecretKey/ExportSecretKey move, both from (type, subtype) alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace iop {

// A live object's kind and whether it holds a key, as an implementation reports it.
struct ObjectInfo {
    uint32_t type = 0;
    uint32_t subtype = 0;
    bool loaded = false;
};

// "(0,1) shared key", ...; nullptr for a (type, subtype) that is none of the five kinds.
const char* kindName(uint32_t type, uint32_t subtype);

// For traces: "(0,1) shared key, loaded", "no object", "(0,0) AES-128 key of the board" for
// handle 4; never key bytes.
std::string describeObject(uint32_t handle, const std::optional<ObjectInfo>& info);

// What ImportSecretKey/ExportSecretKey move for the object (30, 20 or 16 bytes); nothing for handle
// 4, an unknown handle or a kind without a secret key.
std::optional<uint32_t> secretKeyLength(uint32_t handle, const std::optional<ObjectInfo>& info);

}  // namespace iop
