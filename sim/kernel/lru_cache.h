// A bounded map from fixed-size byte keys to values, the least recently used entry giving way to
// a new one. Sized for a few dozen entries: a lookup scans them, which costs less than hashing
// would at that size and allocates nothing after construction. The keys may be secrets: they are
// wiped when the cache goes.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <openssl/crypto.h>

namespace iop {

template <size_t KeySize, class Value>
class LruCache {
public:
    using Key = std::array<uint8_t, KeySize>;

    // At least one entry.
    explicit LruCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) { entries_.reserve(capacity_); }
    ~LruCache() { clear(); }
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // The value stored for key, now the most recently used; nullptr when there is none.
    Value* find(const Key& key) {
        for (Entry& e : entries_)
            if (std::memcmp(e.key.data(), key.data(), KeySize) == 0) {
                e.used = ++clock_;
                return &e.value;
            }
        return nullptr;
    }

    // The slot for a key that find() did not give: a new entry while there is room, else the
    // least recently used one's, its key replaced and its value left for the caller to set
    // (a value that owns a resource can be reused that way).
    Value& add(const Key& key) {
        Entry* slot = nullptr;
        if (entries_.size() < capacity_) {
            slot = &entries_.emplace_back();
        } else {
            slot = &*std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; });
        }
        slot->key = key;
        slot->used = ++clock_;
        return slot->value;
    }

    size_t size() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }

    void clear() {
        for (Entry& e : entries_) {
            OPENSSL_cleanse(e.key.data(), e.key.size());
            if constexpr (std::is_trivially_copyable_v<Value>) OPENSSL_cleanse(&e.value, sizeof e.value);
        }
        entries_.clear();
    }

private:
    struct Entry {
        Key key{};
        uint64_t used = 0;
        Value value{};
    };

    size_t capacity_;
    std::vector<Entry> entries_;
    uint64_t clock_ = 0;
};

}  // namespace iop
