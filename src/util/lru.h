// A thread-safe cache of shared values by key: least recently used first out, bounded in entries
// and in bytes, entries older than the maximum age read as misses and are dropped. The byte
// bound covers everything the cache has handed out: a value evicted while a reader still holds
// it counts until the last copy goes, and so does room set aside for a value still being built.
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

namespace util {

struct LruLimits {
    std::size_t max_entries = 0;
    int64_t max_bytes = 0;
    std::chrono::steady_clock::duration max_age = std::chrono::steady_clock::duration::max();
};

template <class Value>
class BoundedLru {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The bytes a value counts for.
    using SizeOf = std::function<int64_t(const Value&)>;

    BoundedLru(
        LruLimits limits, SizeOf size_of, Clock clock = [] { return std::chrono::steady_clock::now(); })
        : limits_(limits), size_of_(std::move(size_of)), clock_(std::move(clock)) {}
    BoundedLru(const BoundedLru&) = delete;
    BoundedLru& operator=(const BoundedLru&) = delete;

    // Bytes set aside for a value before it is built, so that the cache and what is being built
    // for it never pass max_bytes together; given back when dropped unused.
    class Room {
    public:
        Room() = default;
        Room(Room&& o) noexcept : held_(std::move(o.held_)), bytes_(std::exchange(o.bytes_, 0)) {}
        Room& operator=(Room&& o) noexcept {
            if (this != &o) {
                release();
                held_ = std::move(o.held_);
                bytes_ = std::exchange(o.bytes_, 0);
            }
            return *this;
        }
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;
        ~Room() { release(); }
        int64_t bytes() const { return bytes_; }

    private:
        friend class BoundedLru;
        Room(std::shared_ptr<std::atomic<int64_t>> held, int64_t bytes) : held_(std::move(held)), bytes_(bytes) {}
        void release() {
            if (held_) held_->fetch_sub(bytes_);
            bytes_ = 0;
        }
        std::shared_ptr<std::atomic<int64_t>> held_;
        int64_t bytes_ = 0;
    };

    // A hit moves the entry to the front; an expired entry is removed and is a miss.
    std::shared_ptr<const Value> get(const std::string& key) {
        std::lock_guard lock(mu_);
        auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        auto it = found->second;
        if (clock_() - it->cached_at > limits_.max_age) {
            remove_locked(it);
            return nullptr;
        }
        lru_.splice(lru_.begin(), lru_, it);
        return it->value;
    }

    // Room for bytes, evicting from the back; std::nullopt when even an empty cache would not
    // have it (values readers still hold and rooms taken count).
    std::optional<Room> reserve(int64_t bytes) {
        std::lock_guard lock(mu_);
        if (!make_room_locked(bytes, 0)) return std::nullopt;
        held_->fetch_add(bytes);
        return Room(held_, bytes);
    }

    // Replaces or adds the entry in the room taken for it (grown when the value came out
    // larger) and answers the cache's copy, the one to read from. A value that does not fit is
    // answered as it is and not kept.
    std::shared_ptr<const Value> put(const std::string& key, std::shared_ptr<const Value> value, Room room = {}) {
        const int64_t bytes = size_of_(*value);
        std::lock_guard lock(mu_);
        if (auto found = index_.find(key); found != index_.end()) remove_locked(found->second);
        // The room goes back first: the value's bytes are counted in its place from here on.
        room.release();
        if (!make_room_locked(bytes, 1)) return value;
        held_->fetch_add(bytes);
        // Copies handed out share one count: the bytes stay counted until the last one goes.
        const Value* raw = value.get();
        std::shared_ptr<const Value> counted(
            raw, [keep = std::move(value), held = held_, bytes](const Value*) { held->fetch_sub(bytes); });
        lru_.push_front(Entry{key, counted, clock_()});
        index_[key] = lru_.begin();
        return counted;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return lru_.size();
    }
    // Bytes of cached values, of evicted values readers still hold, and of rooms taken.
    int64_t bytes() const { return held_->load(); }
    const LruLimits& limits() const { return limits_; }
    void clear() {
        std::lock_guard lock(mu_);
        index_.clear();
        lru_.clear();
    }

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const Value> value;
        std::chrono::steady_clock::time_point cached_at;
    };

    void remove_locked(typename std::list<Entry>::iterator it) {
        index_.erase(it->key);
        lru_.erase(it);
    }

    // Evicts from the back until bytes (and entries more entries) fit; false when they cannot.
    bool make_room_locked(int64_t bytes, std::size_t entries) {
        if (bytes > limits_.max_bytes || entries > limits_.max_entries) return false;
        auto fits = [&] {
            return lru_.size() + entries <= limits_.max_entries && held_->load() + bytes <= limits_.max_bytes;
        };
        while (!lru_.empty() && !fits()) remove_locked(std::prev(lru_.end()));
        return fits();
    }

    const LruLimits limits_;
    const SizeOf size_of_;
    const Clock clock_;
    mutable std::mutex mu_;  // guards lru_ and index_; additions to held_ are made under it
    std::list<Entry> lru_;   // most recently used first
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
    // Counted bytes; a value's share goes when the last copy handed out by the cache goes.
    std::shared_ptr<std::atomic<int64_t>> held_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace util
