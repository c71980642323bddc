// The proxy's cache of reassembled chunked files: least recently used first out, bounded in
// entries and in bytes, entries older than the maximum age read as misses and are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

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

    // Bytes set aside for a blob before it is built, so that the cache and what is being built
    // for it never pass max_bytes together; given back when dropped unused.
    class Room {
    public:
        Room() = default;
        Room(Room&& o) noexcept : held_(std::move(o.held_)), bytes_(std::exchange(o.bytes_, 0)) {}
        Room& operator=(Room&& o) noexcept;
        ~Room();
        int64_t bytes() const { return bytes_; }

    private:
        friend class LRUCache;
        Room(std::shared_ptr<std::atomic<int64_t>> held, int64_t bytes) : held_(std::move(held)), bytes_(bytes) {}
        std::shared_ptr<std::atomic<int64_t>> held_;
        int64_t bytes_ = 0;
    };

    // A hit moves the entry to the front; an expired entry is removed and is a miss. Blobs are
    // shared, so a reader keeps its copy while the entry is replaced or evicted; its bytes
    // count against max_bytes until the last reader lets go.
    std::shared_ptr<const CachedBlob> Get(const std::string& key);
    // Room for bytes, evicting from the back; std::nullopt when even an empty cache would not
    // have it (blobs readers still hold and rooms taken count).
    std::optional<Room> Reserve(int64_t bytes);
    // Replaces or adds the entry in the room taken for it (grown when the blob came out larger)
    // and answers the cache's copy to read from. A blob that does not fit is answered as it
    // is and not kept.
    std::shared_ptr<const CachedBlob> Put(const std::string& key, std::shared_ptr<const CachedBlob> blob, Room room);
    std::shared_ptr<const CachedBlob> Put(const std::string& key, std::shared_ptr<const CachedBlob> blob);
    std::size_t Size() const;
    // Bytes of cached blobs, of evicted blobs readers still hold, and of rooms taken.
    int64_t Bytes() const;

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const CachedBlob> blob;
        std::chrono::steady_clock::time_point cached_at;
    };
    void remove_locked(std::list<Entry>::iterator it);
    void evictLRU_locked();
    // Evicts from the back until bytes more fit; false when they cannot.
    bool makeRoom_locked(int64_t bytes, std::size_t entries);

    const std::size_t capacity_;
    const int64_t max_bytes_;
    const std::chrono::steady_clock::duration max_age_;
    Clock clock_;
    mutable std::mutex mu_;  // guards lru_ and index_; additions to held_ are made under it
    std::list<Entry> lru_;   // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    // Counted bytes; a blob's share goes when the last copy handed out by the cache goes.
    std::shared_ptr<std::atomic<int64_t>> held_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace proxy
