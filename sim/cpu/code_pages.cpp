#include "sim/cpu/code_pages.h"

namespace iop {

CodePages::CodePages(uint32_t base, uint32_t size, uint32_t pageSize)
    : base_(base), pageSize_(pageSize), pages_((size + pageSize - 1) / pageSize, 0) {}

// Unicorn's TLB is to be flushed: no page is held any way after it.
void CodePages::flushed() {
    for (uint8_t& p : pages_) p &= kLooked;
}

CodePages::Grant CodePages::fill(uint32_t address, uc_mem_type type) {
    uint8_t& page = pages_[(address - base_) / pageSize_];
    Grant g;
    if (type == UC_MEM_FETCH) {
        g.flush = page & kWritable;
        if (g.flush) flushed();
        g.look = !(page & kLooked);
        page = kExecutable | kLooked;
        g.perms = UC_PROT_READ | UC_PROT_EXEC;
        return g;
    }
    if (type == UC_MEM_WRITE) {
        g.flush = page & kExecutable;
        if (g.flush) flushed();
        page = kWritable;
        g.perms = UC_PROT_READ | UC_PROT_WRITE;
        return g;
    }
    // A read changes nothing: a page looked at since its last write may be fetched from as well
    // (its code reads its own literals), any other is held for reading only, so that neither a
    // first fetch nor a first write after it needs a flush.
    if (page & kLooked) {
        page |= kExecutable;
        g.perms = UC_PROT_READ | UC_PROT_EXEC;
        return g;
    }
    g.perms = UC_PROT_READ;
    return g;
}

bool CodePages::hostWrote(uint32_t address, uint32_t size) {
    if (size == 0) return false;
    bool flush = false;
    const uint32_t first = (address - base_) / pageSize_;
    const uint32_t last = (address - base_ + size - 1) / pageSize_;
    for (uint32_t i = first; i <= last && i < pages_.size(); ++i) {
        flush |= (pages_[i] & kExecutable) != 0;
        pages_[i] &= uint8_t(~kLooked);
    }
    if (flush) flushed();
    return flush;
}

bool CodePages::translated(uint32_t address, uint32_t size) const {
    if (size == 0) return false;
    const uint32_t first = (address - base_) / pageSize_;
    const uint32_t last = (address - base_ + size - 1) / pageSize_;
    for (uint32_t i = first; i <= last && i < pages_.size(); ++i)
        if (pages_[i] & kLooked) return true;
    return false;
}

}  // namespace iop
