// The files row cache behind Backend::CachedReadableFile.
#include "storage/storage.h"

namespace storage {

uint64_t FileRowCache::ticket() const {
    std::lock_guard lock(mu_);
    return erasures_;
}

void FileRowCache::put(uint64_t ticket, const FileMetadata& row) {
    std::lock_guard lock(mu_);
    // An erase since the ticket may have been for this row, read before that write.
    if (ticket != erasures_ || capacity_ == 0 || !live_) return;
    auto shared = std::make_shared<const FileMetadata>(row);
    auto it = rows_.find(row.Hash);
    if (it != rows_.end()) {
        it->second = std::move(shared);
        return;
    }
    if (rows_.size() >= capacity_) rows_.erase(rows_.begin());
    rows_.emplace(row.Hash, std::move(shared));
}

std::shared_ptr<const FileMetadata> FileRowCache::get(const std::string& file_hash) const {
    std::lock_guard lock(mu_);
    if (!live_) return nullptr;
    auto it = rows_.find(file_hash);
    if (it == rows_.end()) return nullptr;
    return it->second;
}

void FileRowCache::erase(const std::string& file_hash) {
    std::lock_guard lock(mu_);
    ++erasures_;
    rows_.erase(file_hash);
}

void FileRowCache::set_live(bool live) {
    std::lock_guard lock(mu_);
    ++erasures_;
    rows_.clear();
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
