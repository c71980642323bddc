/*
 * Gathers download counts per blob in a map that a background thread hands to the writer callback,
 * at each interval or as soon as the map is full. mu_ covers only the in-memory state and is not
 * held during a write, while flush_mu_ spans a whole flush.
 */
#include "storage/access_counts.h"

#include <vector>

#include "log/log.h"

namespace storage {

AccessCounts::AccessCounts(Writer write, std::chrono::milliseconds interval, std::size_t capacity)
    : write_(std::move(write)), interval_(interval), capacity_(capacity), thread_([this] { run(); }) {}

AccessCounts::~AccessCounts() { stop(); }

void AccessCounts::add(const std::string& blob_hash) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (auto it = pending_.find(blob_hash); it != pending_.end()) {
        ++it->second;
        return;
    }
    // Only blobs not yet in the map are turned away; those already waiting keep counting.
    if (pending_.size() >= capacity_) {
        ++dropped_;
        cv_.notify_all();
        return;
    }
    pending_.emplace(blob_hash, 1);
    if (pending_.size() == capacity_) cv_.notify_all();
}

util::Status AccessCounts::flush() {
    std::lock_guard order(flush_mu_);
    std::unordered_map<std::string, int64_t> taken;
    int64_t dropped = 0;
    {
        std::lock_guard lock(mu_);
        // Swapping empties the map in one short step, so add() can go on while the batch is
        // written. Counts of a failed write are not put back.
        taken.swap(pending_);
        std::swap(dropped, dropped_);
    }
    if (dropped > 0)
        logx::logf("Warning: {} blob downloads went uncounted: more than {} blobs waited to be counted", dropped,
                   capacity_);
    if (taken.empty()) return util::OK();
    std::vector<BlobAccessCount> batch;
    batch.reserve(taken.size());
    for (auto& [hash, n] : taken) batch.push_back({hash, n});
    auto s = write_(batch);
    if (!s) logx::logf("Warning: failed to update blob access stats: {}", s.error().message());
    return s;
}

void AccessCounts::run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        // The predicate is tested before sleeping, so a map that filled up during the last flush
        // is written at once.
        cv_.wait_for(lock, interval_, [&] { return stopping_ || pending_.size() >= capacity_; });
        if (stopping_) break;
        lock.unlock();
        (void)flush();
        lock.lock();
    }
}

void AccessCounts::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        cv_.notify_all();
    }
    // Joined without mu_, which run() needs to wake up and leave its loop.
    if (thread_.joinable()) thread_.join();
    (void)flush();
}

}  // namespace storage
