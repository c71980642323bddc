// The files row cache behind Backend::CachedReadableFile.
#include "storage/storage.h"

namespace storage {

namespace {

// Copies of rows a thread keeps for each cache, at most this many of each kind.
constexpr std::size_t kThreadCopies = 256;

std::atomic<uint64_t> next_cache_id{1};

}  // namespace

struct FileRowCache::ThreadCopies {
    uint64_t cache = 0;
    uint64_t erasures = 0;
    std::unordered_map<std::string, std::shared_ptr<const FileMetadata>> rows;
    std::unordered_map<std::string, std::shared_ptr<const BlobInfo>> blobs;
};

FileRowCache::FileRowCache(std::size_t capacity, bool live)
    : capacity_(capacity), id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)), live_(live) {}

FileRowCache::ThreadCopies& FileRowCache::copies() const {
    thread_local ThreadCopies copies;
    const uint64_t erasures = erasures_.load(std::memory_order_acquire);
    if (copies.cache != id_ || copies.erasures != erasures) {
        copies.rows.clear();
        copies.blobs.clear();
        copies.cache = id_;
        copies.erasures = erasures;
    }
    return copies;
}

uint64_t FileRowCache::ticket() const { return erasures_.load(std::memory_order_acquire); }

namespace {

// Replaces or adds the entry, making room by dropping another when the map is full.
template <class Row>
void put_bounded(std::unordered_map<std::string, std::shared_ptr<const Row>>& map, std::size_t capacity,
                 const Row& row) {
    auto shared = std::make_shared<const Row>(row);
    if (auto it = map.find(row.Hash); it != map.end()) {
        it->second = std::move(shared);
        return;
    }
    if (map.size() >= capacity) map.erase(map.begin());
    map.emplace(row.Hash, std::move(shared));
}

// The thread's copy of the row when it has one, else a copy of the shared row kept for the
// next read; null when neither has it. The copy is made from a row read after the thread's
// copies were checked against the erasures, so an erase since makes the next check drop it.
template <class Row, class Find>
std::shared_ptr<const Row> via_copies(std::unordered_map<std::string, std::shared_ptr<const Row>>& copies,
                                      const std::string& hash, const Find& find) {
    if (auto it = copies.find(hash); it != copies.end()) return it->second;
    std::shared_ptr<const Row> shared = find();
    if (!shared) return nullptr;
    auto copy = std::make_shared<const Row>(*shared);
    if (copies.size() >= kThreadCopies) copies.clear();
    copies.emplace(hash, copy);
    return copy;
}

template <class Row>
std::shared_ptr<const Row> find_shared(const std::unordered_map<std::string, std::shared_ptr<const Row>>& map,
                                       const std::string& hash) {
    auto it = map.find(hash);
    return it == map.end() ? nullptr : it->second;
}

}  // namespace

void FileRowCache::put(uint64_t ticket, const FileMetadata& row) {
    std::lock_guard lock(mu_);
    // An erase since the ticket may have been for this row, read before that write.
    if (ticket != erasures_ || capacity_ == 0 || !live_) return;
    put_bounded(rows_, capacity_, row);
}

std::shared_ptr<const FileMetadata> FileRowCache::get(const std::string& file_hash) const {
    if (capacity_ == 0 || !live_.load(std::memory_order_acquire)) return nullptr;
    return via_copies(copies().rows, file_hash, [&] {
        std::lock_guard lock(mu_);
        return live_.load(std::memory_order_relaxed) ? find_shared(rows_, file_hash) : nullptr;
    });
}

void FileRowCache::put_blob(uint64_t ticket, const BlobInfo& blob) {
    std::lock_guard lock(mu_);
    if (ticket != erasures_ || capacity_ == 0 || !live_) return;
    put_bounded(blobs_, capacity_, blob);
}

std::shared_ptr<const BlobInfo> FileRowCache::blob(const std::string& file_hash) const {
    if (capacity_ == 0 || !live_.load(std::memory_order_acquire)) return nullptr;
    return via_copies(copies().blobs, file_hash, [&] {
        std::lock_guard lock(mu_);
        return live_.load(std::memory_order_relaxed) ? find_shared(blobs_, file_hash) : nullptr;
    });
}

void FileRowCache::erase(const std::string& file_hash) {
    std::lock_guard lock(mu_);
    erasures_.fetch_add(1, std::memory_order_release);
    rows_.erase(file_hash);
    blobs_.erase(file_hash);
}

void FileRowCache::set_live(bool live) {
    std::lock_guard lock(mu_);
    erasures_.fetch_add(1, std::memory_order_release);
    rows_.clear();
    blobs_.clear();
    live_ = live;
}

bool FileRowCache::live() const { return live_.load(std::memory_order_acquire); }

std::size_t FileRowCache::size() const {
    std::lock_guard lock(mu_);
    return rows_.size();
}

}  // namespace storage
