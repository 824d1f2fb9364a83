// The board's RAM across checkpoints, paid for by what changed. Between checkpoints the RAM is
// write-protected page by page; the first store to a page (by the guest through Unicorn, or by
// the host through a span) takes a SIGSEGV that marks the page and opens it again. A checkpoint
// copies only the marked pages; a page's copies are shared by every checkpoint until it changes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace iop {

constexpr size_t kPageSize = 4096;

// Write tracking of one page-aligned host range (an mmap of the board's). One SIGSEGV handler
// serves every tracker of the process and passes other faults on to the handler before it.
class WriteTracker {
public:
    WriteTracker(uint8_t* base, size_t size);
    ~WriteTracker();
    WriteTracker(const WriteTracker&) = delete;
    WriteTracker& operator=(const WriteTracker&) = delete;

    size_t pages() const { return pages_; }
    uint8_t* page(size_t i) const { return base_ + i * kPageSize; }
    // The pages written since the last call (every page at the first), write-protected again.
    std::vector<uint32_t> takeWritten();
    // Replaces a page's bytes without marking it written (data null: zeros).
    void put(size_t i, const uint8_t* data);

    // The fault handler's view (async-signal-safe).
    bool open(uint8_t* address);

private:
    uint8_t* base_;
    size_t pages_;
    bool everything_ = true;                 // no protection yet: every page counts as written
    std::unique_ptr<uint8_t[]> written_;     // per page
    std::unique_ptr<uint32_t[]> list_;       // the written pages, in order of first write
    size_t listed_ = 0;
};

// Versions of the board's RAM pages, one timeline of checkpoints. Restoring a checkpoint forgets
// the ones taken after it: what follows may now differ (the debugger may change memory).
class RamHistory {
public:
    explicit RamHistory(std::vector<std::span<uint8_t>> ranges);

    // Records the RAM as it is now under the next mark, and returns it.
    uint64_t record();
    // Brings the RAM back to the state recorded under mark (false: it was forgotten); each page it
    // rewrote is added to rewritten as (range index, page index).
    bool restore(uint64_t mark, std::vector<std::pair<size_t, uint32_t>>* rewritten = nullptr);
    // Forgets one mark that is neither the first nor the latest; its pages move to the next
    // mark that does not have its own.
    void forget(uint64_t mark);
    bool has(uint64_t mark) const { return marks_.count(mark) != 0; }
    // Bytes of page copies held, and how many pages the latest record copied.
    size_t bytes() const { return copies_ * kPageSize; }
    size_t lastCopied() const { return lastCopied_; }

private:
    using Page = std::shared_ptr<const std::array<uint8_t, kPageSize>>;
    struct Ref {
        size_t tracker;
        uint32_t page;
        bool operator<(const Ref& o) const { return tracker != o.tracker ? tracker < o.tracker : page < o.page; }
    };

    std::vector<std::unique_ptr<WriteTracker>> trackers_;
    std::map<Ref, std::map<uint64_t, Page>> versions_;  // per page: mark -> its bytes at that mark
    std::map<uint64_t, std::vector<Ref>> marks_;        // mark -> the pages it has a version of
    uint64_t next_ = 0;
    uint64_t base_ = 0;  // the RAM is this mark's state plus the pages written since
    size_t copies_ = 0;
    size_t lastCopied_ = 0;
};

}  // namespace iop
