// The RAM pages Unicorn's TLB holds, kept so that the CPU looks at every page's code before Unicorn
// translates any of it, and again after anything writes to the page. The TLB holds a page either
// executable (read and fetch) or writable (read and write), never both: the first fetch from a
// page, and the first after a write to it, come through a TLB fill, where the page is looked at;
// the first write after a fetch comes through one too, where it is marked to be looked at again.
// Code written at run time, copied or patched over old code is seen that way, whoever wrote it.
// (Unicorn itself drops the translations a store overwrites; this only decides when to look.)
#pragma once
#include <cstdint>
#include <vector>

#include <unicorn/unicorn.h>

namespace iop {

class CodePages {
public:
    CodePages(uint32_t base, uint32_t size, uint32_t pageSize);

    struct Grant {
        uint32_t perms = 0;  // UC_PROT_* for the TLB entry
        bool look = false;   // look at the page's code before this fetch goes on
        // Unicorn's TLB must drop every entry first: the page may be held the other way in
        // another mode's entries or in the victim entries, which a fill does not replace.
        bool flush = false;
    };
    // A TLB fill of the page holding address (in this range) for an access of this type.
    Grant fill(uint32_t address, uc_mem_type type);
    // The host wrote [address, address + size) behind Unicorn's back: the pages are looked at
    // again before they run. True when Unicorn's TLB must be flushed for it.
    bool hostWrote(uint32_t address, uint32_t size);
    // Whether Unicorn may hold translations of code in [address, address + size): only a page
    // fetched from since its last write does (a guest store drops them, a host write goes through
    // hostWrote).
    bool translated(uint32_t address, uint32_t size) const;

private:
    void flushed();
    static constexpr uint8_t kExecutable = 1;  // may be held executable somewhere in the TLB
    static constexpr uint8_t kWritable = 2;    // may be held writable somewhere in the TLB
    static constexpr uint8_t kLooked = 4;      // looked at since its last write
    uint32_t base_;
    uint32_t pageSize_;
    std::vector<uint8_t> pages_;
};

}  // namespace iop
