/*
 * Keeps recently used blobs in a list, newest first, with an index from key to list position,
 * bounded by entry count and by bytes. The byte counter holds reservations plus each stored blob
 * until its last reader drops it, so eviction alone may not lower it. Reserve claims bytes before
 * a blob exists, and Put trades that claim for the blob's real size. Methods ending in _locked
 * expect mu_ to be held.
 */
#include "proxy/cache.h"

#include "log/log.h"

namespace proxy {

// Gives back the room held so far before taking over the other's, which is left with zero bytes so
// that they are subtracted only once.
LRUCache::Room& LRUCache::Room::operator=(Room&& o) noexcept {
    if (this != &o) {
        if (held_) held_->fetch_sub(bytes_);
        held_ = std::move(o.held_);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

LRUCache::Room::~Room() {
    if (held_) held_->fetch_sub(bytes_);
}

LRUCache::LRUCache(std::size_t capacity, int64_t max_bytes, std::chrono::steady_clock::duration max_age,
                   Clock clock)
    : capacity_(capacity), max_bytes_(max_bytes), max_age_(max_age), clock_(std::move(clock)) {}

std::shared_ptr<const CachedBlob> LRUCache::Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    auto it = found->second;
    // Age runs from insertion, since a hit moves the entry without renewing cached_at; an entry
    // exactly max_age_ old still hits.
    if (clock_() - it->cached_at > max_age_) {
        remove_locked(it);
        return nullptr;
    }
    // splice keeps iterators valid, so index_ needs no update.
    lru_.splice(lru_.begin(), lru_, it);
    return it->blob;
}

bool LRUCache::makeRoom_locked(int64_t bytes, std::size_t entries) {
    if (bytes > max_bytes_ || entries > capacity_) return false;
    // Evicting a blob still being read frees no bytes, so the loop may empty the list and the
    // final check still fail.
    while (!lru_.empty() && (lru_.size() + entries > capacity_ || held_->load() + bytes > max_bytes_))
        evictLRU_locked();
    return lru_.size() + entries <= capacity_ && held_->load() + bytes <= max_bytes_;
}

std::optional<LRUCache::Room> LRUCache::Reserve(int64_t bytes) {
    std::lock_guard lock(mu_);
    if (!makeRoom_locked(bytes, 0)) return std::nullopt;
    held_->fetch_add(bytes);
    return Room(held_, bytes);
}

std::shared_ptr<const CachedBlob> LRUCache::Put(const std::string& key, std::shared_ptr<const CachedBlob> blob,
                                                Room room) {
    const auto bytes = static_cast<int64_t>(blob->Data.size());
    std::lock_guard lock(mu_);
    if (auto found = index_.find(key); found != index_.end()) remove_locked(found->second);
    if (capacity_ == 0) return blob;
    // The room goes back first: the blob's bytes are counted in its place from here on.
    const int64_t reserved = room.bytes();
    held_->fetch_sub(reserved);
    // Zeroed so that the destructor of room does not subtract the same bytes again.
    room.bytes_ = 0;
    if (!makeRoom_locked(bytes, 1)) return blob;
    held_->fetch_add(bytes);
    // Copies handed out share one count: the bytes stay counted until the last one goes.
    const CachedBlob* raw = blob.get();
    // The deleter owns the original pointer and its own handle on the counter.
    std::shared_ptr<const CachedBlob> counted(raw, [keep = std::move(blob), held = held_, bytes](const CachedBlob*) {
        held->fetch_sub(bytes);
    });
    lru_.push_front(Entry{key, counted, clock_()});
    index_[key] = lru_.begin();
    return counted;
}

std::shared_ptr<const CachedBlob> LRUCache::Put(const std::string& key, std::shared_ptr<const CachedBlob> blob) {
    return Put(key, std::move(blob), Room());
}

std::size_t LRUCache::Size() const {
    std::lock_guard lock(mu_);
    return lru_.size();
}

int64_t LRUCache::Bytes() const { return held_->load(); }

void LRUCache::remove_locked(std::list<Entry>::iterator it) {
    // The index goes first, because the key is read from the entry that the next line destroys.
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
