/*
 * Counts downloads per blob hash in a map under mu_ and hands the whole map to the write callback
 * as one batch. A batch starts from the periodic worker, which add() wakes early once the map is
 * full, or from a direct flush(). The map is swapped out before the callback runs, so add() never
 * waits for a write.
 */
#include "storage/access_counts.h"

#include <vector>

#include "log/log.h"

namespace storage {

AccessCounts::AccessCounts(Writer write, std::chrono::milliseconds interval, std::size_t capacity)
    : write_(std::move(write)), interval_(interval), capacity_(capacity) {
    writer_.start(interval_, [this] { (void)flush(); });
}

AccessCounts::~AccessCounts() { stop(); }

void AccessCounts::add(const std::string& blob_hash) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (auto it = pending_.find(blob_hash); it != pending_.end()) {
        ++it->second;
        return;
    }
    // With capacity 2 and blobs a and b pending, c only raises dropped_, while a still counts.
    if (pending_.size() >= capacity_) {
        ++dropped_;
        writer_.wake();
        return;
    }
    pending_.emplace(blob_hash, 1);
    if (pending_.size() == capacity_) writer_.wake();
}

util::Status AccessCounts::flush() {
    std::lock_guard order(flush_mu_);
    std::unordered_map<std::string, int64_t> taken;
    int64_t dropped = 0;
    {
        std::lock_guard lock(mu_);
        taken.swap(pending_);
        std::swap(dropped, dropped_);
    }
    if (dropped > 0)
        logx::logf("Warning: {} blob downloads went uncounted: more than {} blobs waited to be counted", dropped,
                   capacity_);
    if (taken.empty()) return util::ok();
    std::vector<BlobAccessCount> batch;
    batch.reserve(taken.size());
    for (auto& [hash, n] : taken) batch.push_back({hash, n});
    // A batch that fails is not put back into pending_.
    auto s = write_(batch);
    if (!s) logx::logf("Warning: failed to update blob access stats: {}", s.error().message());
    return s;
}

void AccessCounts::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    writer_.stop();
    (void)flush();
}

}  // namespace storage
