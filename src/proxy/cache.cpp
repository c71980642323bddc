/*
 * Keeps blobs in memory, bounded by entry count, total bytes and age. A list holds the entries
 * from most to least recently used, and a map points from each key to its list node; list, map and
 * byte count change together under mu_. The methods ending in _locked expect the caller to hold
 * that mutex.
 */
#include "proxy/cache.h"

#include "log/log.h"

namespace proxy {

LRUCache::LRUCache(std::size_t capacity, int64_t max_bytes, std::chrono::steady_clock::duration max_age,
                   Clock clock)
    : capacity_(capacity), max_bytes_(max_bytes), max_age_(max_age), clock_(std::move(clock)) {}

std::shared_ptr<const CachedBlob> LRUCache::Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    auto it = found->second;
    // Age runs from Put and a hit does not renew it. Expired entries are dropped only when looked
    // up or evicted.
    if (clock_() - it->cached_at > max_age_) {
        remove_locked(it);
        return nullptr;
    }
    // Splicing moves the node without invalidating its iterator, so index_ stays correct.
    lru_.splice(lru_.begin(), lru_, it);
    return it->blob;
}

void LRUCache::Put(const std::string& key, std::shared_ptr<const CachedBlob> blob) {
    const auto bytes = static_cast<int64_t>(blob->Data.size());
    std::lock_guard lock(mu_);
    // The old blob goes first, even if the new one is then refused, so a later Get cannot return
    // the replaced data.
    if (auto found = index_.find(key); found != index_.end()) remove_locked(found->second);
    // Without this test an oversized blob would empty the whole cache and still not fit.
    if (bytes > max_bytes_ || capacity_ == 0) return;
    while (!lru_.empty() && (lru_.size() >= capacity_ || bytes_ + bytes > max_bytes_)) evictLRU_locked();
    lru_.push_front(Entry{key, std::move(blob), clock_()});
    index_[key] = lru_.begin();
    bytes_ += bytes;
}

std::size_t LRUCache::Size() const {
    std::lock_guard lock(mu_);
    return lru_.size();
}

int64_t LRUCache::Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

// The key lives in the list node, so the map entry must be erased before the node.
void LRUCache::remove_locked(std::list<Entry>::iterator it) {
    bytes_ -= static_cast<int64_t>(it->blob->Data.size());
    index_.erase(it->key);
    lru_.erase(it);
}

void LRUCache::evictLRU_locked() {
    if (lru_.empty()) return;
    auto last = std::prev(lru_.end());
    logx::logf("Evicted cached blob: {}", last->key);
    remove_locked(last);
}

}  // namespace proxy
