/*
 * Keeps checkpoints of RAM by copying the pages stored to since the last one. A store to a
 * protected page faults, onFault() finds the tracker that owns the address, and open() notes the
 * page and unprotects it; takeWritten() hands the noted pages over and protects them again.
 * record() files copies of them under a new mark, restore() puts older bytes back through put(),
 * and forget() passes a mark's copies on to the next mark. Versions are sparse: a page without one
 * at a mark is unchanged since its previous version, or zero if it has none.
 */
#include "sim/history/ram_history.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include <signal.h>
#include <sys/mman.h>

namespace iop {

namespace {

constexpr size_t kMaxTrackers = 64;
// A fixed array of atomics, because onFault() reads it inside a signal handler, where taking a
// lock or allocating could deadlock.
std::array<std::atomic<WriteTracker*>, kMaxTrackers> g_trackers{};
struct sigaction g_previous {};
std::once_flag g_installed;

void onFault(int sig, siginfo_t* info, void* context) {
    auto* address = static_cast<uint8_t*>(info->si_addr);
    for (auto& slot : g_trackers) {
        WriteTracker* t = slot.load(std::memory_order_acquire);
        if (t && t->open(address)) return;  // the store is retried on the opened page
    }
    // Not a tracked page: whoever handled SIGSEGV before us decides.
    if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
        g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
    } else {
        signal(SIGSEGV, SIG_DFL);  // the faulting access repeats and ends the process as usual
    }
}

void installHandler() {
    std::call_once(g_installed, [] {
        struct sigaction sa {};
        sa.sa_sigaction = &onFault;
        // SA_NODEFER leaves SIGSEGV deliverable while the handler runs, so a second fault in it,
        // or in the earlier handler it calls, still reaches a handler.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGSEGV, &sa, &g_previous) != 0) throw std::runtime_error("cannot install the write tracker");
    });
}

bool allZero(const uint8_t* p) {
    static const std::array<uint8_t, kPageSize> zeros{};
    return std::memcmp(p, zeros.data(), kPageSize) == 0;
}

}  // namespace

WriteTracker::WriteTracker(uint8_t* base, size_t size)
    : base_(base),
      pages_(size / kPageSize),
      written_(new uint8_t[pages_]()),
      list_(new uint32_t[pages_]) {
    if (reinterpret_cast<uintptr_t>(base) % kPageSize != 0 || size % kPageSize != 0)
        throw std::invalid_argument("write tracking needs a page-aligned range");
    installHandler();
    for (auto& slot : g_trackers) {
        WriteTracker* expected = nullptr;
        if (slot.compare_exchange_strong(expected, this)) return;
    }
    throw std::runtime_error("too many boards with checkpoints in one process");
}

WriteTracker::~WriteTracker() {
    for (auto& slot : g_trackers) {
        WriteTracker* self = this;
        slot.compare_exchange_strong(self, nullptr);
    }
    // The memory may outlive the tracker, and a store to a page left read-only would then find no
    // tracker to open it.
    mprotect(base_, pages_ * kPageSize, PROT_READ | PROT_WRITE);
}

bool WriteTracker::open(uint8_t* address) {
    if (address < base_ || address >= base_ + pages_ * kPageSize) return false;
    const size_t i = size_t(address - base_) / kPageSize;
    // A page is listed at its first store alone, so listed_ cannot pass pages_ and list_ needs no
    // growth inside the signal handler.
    if (!written_[i]) {
        written_[i] = 1;
        list_[listed_++] = uint32_t(i);
    }
    mprotect(page(i), kPageSize, PROT_READ | PROT_WRITE);
    return true;
}

std::vector<uint32_t> WriteTracker::takeWritten() {
    std::vector<uint32_t> out;
    // Nothing is protected before the first call, so no store has been noted; all pages are
    // reported and one mprotect covers the range.
    if (everything_) {
        everything_ = false;
        out.resize(pages_);
        for (size_t i = 0; i < pages_; ++i) out[i] = uint32_t(i);
        listed_ = 0;
        std::memset(written_.get(), 0, pages_);
        mprotect(base_, pages_ * kPageSize, PROT_READ);
        return out;
    }
    out.assign(list_.get(), list_.get() + listed_);
    for (uint32_t i : out) {
        written_[i] = 0;
        mprotect(page(i), kPageSize, PROT_READ);
    }
    listed_ = 0;
    return out;
}

void WriteTracker::put(size_t i, const uint8_t* data) {
    uint8_t* p = page(i);
    // A protected page is opened for the copy and closed again, so the host's write causes no
    // fault and no mark; one already open stays open and listed.
    if (!written_[i] && !everything_) mprotect(p, kPageSize, PROT_READ | PROT_WRITE);
    if (data)
        std::memcpy(p, data, kPageSize);
    else
        std::memset(p, 0, kPageSize);
    if (!written_[i] && !everything_) mprotect(p, kPageSize, PROT_READ);
}

RamHistory::RamHistory(std::vector<std::span<uint8_t>> ranges) {
    for (std::span<uint8_t> r : ranges) trackers_.push_back(std::make_unique<WriteTracker>(r.data(), r.size()));
}

uint64_t RamHistory::record() {
    const uint64_t mark = next_++;
    std::vector<Ref>& refs = marks_[mark];
    for (size_t t = 0; t < trackers_.size(); ++t) {
        WriteTracker& tracker = *trackers_[t];
        for (uint32_t i : tracker.takeWritten()) {
            const Ref ref{t, i};
            auto it = versions_.find(ref);
            const uint8_t* bytes = tracker.page(i);
            // A page that was never anything but zeros needs no copy.
            if (it == versions_.end() && allZero(bytes)) continue;
            auto copy = std::make_shared<std::array<uint8_t, kPageSize>>();
            std::memcpy(copy->data(), bytes, kPageSize);
            versions_[ref][mark] = std::move(copy);
            refs.push_back(ref);
            ++copies_;
        }
    }
    lastCopied_ = refs.size();
    base_ = mark;
    return mark;
}

bool RamHistory::restore(uint64_t mark, std::vector<std::pair<size_t, uint32_t>>* rewritten) {
    if (!marks_.count(mark)) return false;
    // What may differ from mark's state: the pages written since the last record or restore, and
    // every page a later mark has a version of.
    std::vector<Ref> stale;
    for (size_t t = 0; t < trackers_.size(); ++t)
        for (uint32_t i : trackers_[t]->takeWritten()) stale.push_back({t, i});
    // Marks after the restored one go, along with their copies; next_ is not wound back, so their
    // numbers are not given out again.
    for (auto it = marks_.upper_bound(mark); it != marks_.end();) {
        for (const Ref& ref : it->second) {
            stale.push_back(ref);
            auto& pageVersions = versions_[ref];
            pageVersions.erase(it->first);
            --copies_;
            // An empty entry left here would make record() copy a page of zeros it could skip.
            if (pageVersions.empty()) versions_.erase(ref);
        }
        it = marks_.erase(it);
    }
    for (const Ref& ref : stale) {
        const uint8_t* data = nullptr;  // no version: the page has been zeros all along
        if (auto v = versions_.find(ref); v != versions_.end()) {
            // With versions at marks 0 and 2, restoring mark 4 takes the one from 2: the page did
            // not change in between.
            auto at = v->second.upper_bound(mark);
            if (at != v->second.begin()) data = std::prev(at)->second->data();
        }
        trackers_[ref.tracker]->put(ref.page, data);
        if (rewritten) rewritten->push_back({ref.tracker, ref.page});
    }
    base_ = mark;
    return true;
}

void RamHistory::forget(uint64_t mark) {
    auto it = marks_.find(mark);
    if (it == marks_.end() || it == marks_.begin() || std::next(it) == marks_.end()) return;
    const uint64_t following = std::next(it)->first;
    std::vector<Ref>& next = std::next(it)->second;
    // Forgetting mark 2 of 1, 2 and 3: a page with a version at 2 but not at 3 has it refiled
    // under 3, where it still holds; if 3 has its own, no remaining mark needs the copy from 2 and
    // it is dropped.
    for (const Ref& ref : it->second) {
        auto& pageVersions = versions_[ref];
        Page page = std::move(pageVersions[mark]);
        pageVersions.erase(mark);
        // The page did not change before the next mark unless that mark has a version of it.
        if (pageVersions.emplace(following, std::move(page)).second)
            next.push_back(ref);
        else
            --copies_;
    }
    marks_.erase(it);
}

}  // namespace iop
