// Guest memory as services see it: a range is handed out only when it lies wholly in board RAM.
#pragma once
#include <cstdint>
#include <span>

namespace iop {

class GuestMemory {
public:
    virtual ~GuestMemory() = default;
    // The host bytes behind [addr, addr + len), or an empty span when any byte of the range lies
    // outside RAM. A zero-length range at a RAM address gives a valid empty span (data() non-null).
    virtual std::span<uint8_t> span(uint32_t addr, uint32_t len) = 0;
    // The same for bytes a host service is to write: empty, too, where the guest could not store
    // them (the board's word-write range takes whole aligned words only). Like a guest store, it
    // drops the translations of code there, so the CPU runs what the host writes.
    virtual std::span<uint8_t> writable(uint32_t addr, uint32_t len) { return span(addr, len); }
    // The host is about to write [addr, addr + len) of RAM through span(): translations of code
    // there are dropped, as writable() drops them.
    virtual void hostWrites(uint32_t /*addr*/, uint32_t /*len*/) {}
};

// Big-endian word access to byte buffers: the one pair of helpers host code uses.
inline uint32_t loadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace iop
