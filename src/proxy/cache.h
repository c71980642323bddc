// The proxy's cache of reassembled chunked files: least recently used first out, bounded in
// entries and in bytes, entries older than the maximum age read as misses and are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace proxy {

struct CachedBlob {
    std::string Data;
    std::string MimeType;
    int64_t Size = 0;
    std::string Hash;
};

class LRUCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // capacity entries and max_bytes bytes of Data at most.
    LRUCache(std::size_t capacity, int64_t max_bytes, std::chrono::steady_clock::duration max_age,
             Clock clock = [] { return std::chrono::steady_clock::now(); });
    LRUCache(const LRUCache&) = delete;
    LRUCache& operator=(const LRUCache&) = delete;

    // A hit moves the entry to the front; an expired entry is removed and is a miss. Blobs are
    // shared, so a reader keeps its copy while the entry is replaced or evicted.
    std::shared_ptr<const CachedBlob> Get(const std::string& key);
    // Replaces or adds the entry, evicting from the back until both bounds hold. A blob larger
    // than max_bytes is not kept.
    void Put(const std::string& key, std::shared_ptr<const CachedBlob> blob);
    std::size_t Size() const;
    int64_t Bytes() const;

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const CachedBlob> blob;
        std::chrono::steady_clock::time_point cached_at;
    };
    void remove_locked(std::list<Entry>::iterator it);
    void evictLRU_locked();

    const std::size_t capacity_;
    const int64_t max_bytes_;
    const std::chrono::steady_clock::duration max_age_;
    Clock clock_;
    mutable std::mutex mu_;  // guards lru_, index_, bytes_
    std::list<Entry> lru_;   // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    int64_t bytes_ = 0;
};

}  // namespace proxy
