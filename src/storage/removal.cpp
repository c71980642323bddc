// Removal of released content when other processes share the index: pending removals, the
// hold a store takes before publishing, and the sweeps; and the removal of content that no
// record references (what a process killed during a delete or a store left behind).
#include <algorithm>

#include "log/log.h"
#include "storage/s3/content_store.h"
#include "storage/storage.h"

namespace storage {
namespace {

// Pending removals one sweep transaction takes: each holds its row lock until the batch commits.
constexpr int kSweepBatch = 64;
// Batches per sweep, so rows whose removal keeps failing cannot keep one sweep going.
constexpr int kMaxSweepBatches = 64;
// Files whose derived files one sweep removes.
constexpr std::size_t kMaxDerivedPerSweep = 1000;
// Held content renewed per statement.
constexpr std::size_t kHoldBatch = 512;

}  // namespace

util::Status Backend::publish(ContentKind kind, StagedContent& staged, const std::string& hash) {
    if (defer_removal_)
        if (auto s = index_->hold_removal(kind, hash); !s) return s;
    return content_->publish(staged, hash);
}

void Backend::release(ContentKind kind, const std::string& hash) {
    if (defer_removal_) {
        if (auto r = index_->release_if_unreferenced(kind, hash); !r)
            logx::logf("Warning: failed to release {} {}: {}", removal_kind_name(kind), hash, r.error().message());
        return;
    }
    (void)content_->remove(kind, hash);
}

util::Result<int> Backend::renew_holds() {
    if (!defer_removal_) return 0;
    std::vector<std::string> by_kind[2];
    for (auto& [kind, hash] : holds_.held()) by_kind[kind == ContentKind::blob ? 0 : 1].push_back(std::move(hash));
    {
        std::lock_guard lock(content_mu_);
        for (const auto& [hash, n] : unsettled_) by_kind[1].push_back(hash);
    }
    int covered = 0;
    for (ContentKind kind : {ContentKind::blob, ContentKind::chunk}) {
        auto& hashes = by_kind[kind == ContentKind::blob ? 0 : 1];
        std::sort(hashes.begin(), hashes.end());
        hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
        for (std::size_t at = 0; at < hashes.size(); at += kHoldBatch) {
            const auto batch = std::span(hashes).subspan(at, std::min(kHoldBatch, hashes.size() - at));
            if (auto s = index_->hold_removals(kind, batch); !s) return s.error();
        }
        covered += static_cast<int>(hashes.size());
    }
    return covered;
}

util::Result<int> Backend::renew_staging() {
    auto* swept = dynamic_cast<SweptContentStore*>(content_.get());
    return swept ? swept->renew_staging() : 0;
}

bool Backend::needs_sweeping() const {
    return defer_removal_ || dynamic_cast<SweptContentStore*>(content_.get()) != nullptr;
}

util::Result<int> Backend::sweep_released_content(std::chrono::seconds grace) {
    if (!defer_removal_) return 0;
    auto remove = [this](ContentKind kind, const std::string& hash) -> util::Status {
        auto gone = content_->remove(kind, hash);
        if (!gone) {
            logx::logf("Warning: failed to delete {} file {}: {}", removal_kind_name(kind), hash,
                       gone.error().message());
            return gone.error();
        }
        return util::ok();
    };
    int removed = 0;
    for (int i = 0; i < kMaxSweepBatches; ++i) {
        auto n = index_->sweep_removals(grace, kSweepBatch, remove);
        if (!n) return n.error();
        removed += n->removed;
        if (n->taken < kSweepBatch) break;
    }
    return removed;
}

util::Result<int> Backend::sweep_staging(std::chrono::system_clock::time_point now) {
    auto* swept = dynamic_cast<SweptContentStore*>(content_.get());
    if (!swept) return 0;
    return swept->sweep_staging(now);
}

util::Result<int> Backend::sweep_unreferenced_content(std::chrono::system_clock::time_point published_before) {
    int removed = 0;
    std::optional<util::Error> failed;
    for (ContentKind kind : {ContentKind::chunk, ContentKind::blob}) {
        auto listed = content_->for_each(kind, [&](const StoredContent& c) {
            if (c.modified >= published_before || !is_content_name(c.hash)) return true;
            // Under the content lock no store is between publishing content and committing the
            // record that references it, and chunks published ahead are marked unsettled.
            std::lock_guard lock(content_mu_);
            util::Result<bool> referenced = false;
            if (kind == ContentKind::chunk) {
                referenced = index_->chunk_referenced(c.hash);
            } else if (auto b = index_->blob(c.hash); b) {
                referenced = b->has_value();
            } else {
                referenced = b.error();
            }
            if (!referenced) {
                failed = referenced.error();
                return false;
            }
            if (*referenced || (kind == ContentKind::chunk && unsettled(c.hash))) return true;
            if (defer_removal_) {
                auto pending = index_->release_if_unreferenced(kind, c.hash);
                if (pending && *pending) ++removed;
                return true;
            }
            if (auto gone = content_->remove(kind, c.hash); gone && *gone) ++removed;
            return true;
        });
        if (failed) return util::wrap("failed to sweep unreferenced content", *failed);
        if (!listed) return util::wrap("failed to sweep unreferenced content", listed.error());
    }
    if (auto* swept = dynamic_cast<SweptContentStore*>(content_.get())) {
        auto n = sweep_derived(*swept, published_before);
        if (!n) return util::wrap("failed to sweep unreferenced content", n.error());
        removed += *n;
    }
    return removed;
}

util::Result<int> Backend::sweep_derived(SweptContentStore& store,
                                         std::chrono::system_clock::time_point published_before) {
    // Listed first and removed after, so that no listing stays open across the removals.
    std::vector<std::string> orphans;
    std::optional<util::Error> failed;
    auto listed =
        store.for_each_derived([&](const std::string& file_hash, std::chrono::system_clock::time_point newest) {
            if (newest >= published_before) return true;
            auto m = index_->lookup(file_hash);
            if (!m) {
                failed = m.error();
                return false;
            }
            if (!*m) orphans.push_back(file_hash);
            return orphans.size() < kMaxDerivedPerSweep;
        });
    if (failed) return *failed;
    if (!listed) return listed.error();
    int removed = 0;
    for (const auto& h : orphans) {
        auto n = store.remove_derived(h);
        if (!n) return n.error();
        removed += *n > 0 ? 1 : 0;
    }
    return removed;
}

}  // namespace storage
