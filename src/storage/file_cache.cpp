// The files row cache behind Backend::CachedReadableFile.
#include "storage/storage.h"

namespace storage {

uint64_t FileRowCache::ticket() const {
    std::lock_guard lock(mu_);
    return erasures_;
}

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
    std::lock_guard lock(mu_);
    if (!live_) return nullptr;
    return find_shared(rows_, file_hash);
}

void FileRowCache::put_blob(uint64_t ticket, const BlobInfo& blob) {
    std::lock_guard lock(mu_);
    if (ticket != erasures_ || capacity_ == 0 || !live_) return;
    put_bounded(blobs_, capacity_, blob);
}

std::shared_ptr<const BlobInfo> FileRowCache::blob(const std::string& file_hash) const {
    std::lock_guard lock(mu_);
    if (!live_) return nullptr;
    return find_shared(blobs_, file_hash);
}

void FileRowCache::erase(const std::string& file_hash) {
    std::lock_guard lock(mu_);
    ++erasures_;
    rows_.erase(file_hash);
    blobs_.erase(file_hash);
}

void FileRowCache::set_live(bool live) {
    std::lock_guard lock(mu_);
    ++erasures_;
    rows_.clear();
    blobs_.clear();
    live_ = live;
}

bool FileRowCache::live() const {
    std::lock_guard lock(mu_);
    return live_;
}

std::size_t FileRowCache::size() const {
    std::lock_guard lock(mu_);
    return rows_.size();
}

}  // namespace storage
