/*
 * Keeps piece bytes in a map with a running byte total and picks eviction victims by last access
 * time. A lookup refreshes that time; an insert first removes an entry of the same key, then
 * evicts if a bound would be passed. totalSize_ must change together with the map, under the
 * exclusive lock.
 */
#include <algorithm>
#include <vector>

#include "webseed/webseed.h"

namespace webseed {

std::shared_ptr<const std::string> PieceCache::getPieceFromCache(const std::string& key) {
    // Exclusive even for a lookup, because a hit writes the counter and the access time.
    std::unique_lock lock(mutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    it->second.hits++;
    it->second.lastAccess = Clock::now();
    return it->second.data;
}

void PieceCache::cachePiece(const std::string& key, std::shared_ptr<const std::string> data) {
    const auto size = static_cast<int64_t>(data->size());
    if (size > kMaxPieceSize) return;
    std::unique_lock lock(mutex_);
    // Removed before the bounds are checked, so a replaced piece is not counted twice and forces
    // no needless eviction.
    if (auto old = cache_.find(key); old != cache_.end()) {
        totalSize_ -= old->second.size;
        cache_.erase(old);
    }
    if (static_cast<int64_t>(cache_.size()) >= maxPieces_ || totalSize_ + size > maxSize_) evictLRUPieces(size);
    cache_[key] = PieceCacheEntry{std::move(data), size, 1, Clock::now()};
    totalSize_ += size;
}

void PieceCache::evictLRUPieces(int64_t needed) {
    struct cacheEntry {
        std::string key;
        Clock::time_point lastAccess;
        int64_t size;
    };
    // Copies the keys, since the loop below erases from the map while it walks in age order.
    std::vector<cacheEntry> entries;
    entries.reserve(cache_.size());
    for (const auto& [k, e] : cache_) entries.push_back({k, e.lastAccess, e.size});
    std::sort(entries.begin(), entries.end(),
              [](const cacheEntry& a, const cacheEntry& b) { return a.lastAccess < b.lastAccess; });
    for (const auto& e : entries) {
        // At 200 of 200 entries, one eviction settles the count; the bytes may need more.
        if (static_cast<int64_t>(cache_.size()) < maxPieces_ && totalSize_ + needed <= maxSize_) break;
        cache_.erase(e.key);
        totalSize_ -= e.size;
    }
}

std::size_t PieceCache::count() const {
    std::shared_lock lock(mutex_);
    return cache_.size();
}

int64_t PieceCache::totalSize() const {
    std::shared_lock lock(mutex_);
    return totalSize_;
}

void PieceCache::clear() {
    std::unique_lock lock(mutex_);
    cache_.clear();
    totalSize_ = 0;
}

PieceCache& pieceCacheInstance() {
    static PieceCache cache;
    return cache;
}

void resetWebSeedState() {
    pieceCacheInstance().clear();
    resetWebSeedStats();
}

}  // namespace webseed
