/*
 * Answers whether an info hash is known from two in-memory sources: the shared upload records and
 * a set copied from the database. Each look-up may queue a reload of that set but answers from
 * what is there now. The reloading_ flag keeps look-ups from queueing a second reload while one is
 * pending.
 */
#include "catalog/known_info_hashes.h"

#include "catalog/catalog.h"
#include "storage/storage.h"
#include "util/worker_pool.h"

namespace catalog {

KnownInfoHashes::KnownInfoHashes(std::shared_ptr<storage::Backend> store, std::shared_ptr<const MetadataStore> records,
                                 std::chrono::milliseconds refresh)
    : store_(std::move(store)), records_(std::move(records)), refresh_(refresh) {}

std::shared_ptr<KnownInfoHashes> KnownInfoHashes::load(std::shared_ptr<storage::Backend> store,
                                                       std::shared_ptr<const MetadataStore> records,
                                                       std::chrono::milliseconds refresh) {
    // Owned by a shared_ptr from the start, since refresh_when_due() needs weak_from_this().
    std::shared_ptr<KnownInfoHashes> k(new KnownInfoHashes(std::move(store), std::move(records), refresh));
    k->reload();
    return k;
}

namespace {
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void KnownInfoHashes::reload() {
    auto hashes = store_->get_info_hashes();
    // Set on failure too, so a failing database is asked again only after another refresh period.
    due_ns_.store(now_ns() + std::chrono::nanoseconds(refresh_).count(), std::memory_order_relaxed);
    reloading_.store(false);
    if (!hashes) return;  // keeps what it had
    std::unordered_set<std::string> fresh(std::make_move_iterator(hashes->begin()),
                                          std::make_move_iterator(hashes->end()));
    // The new set is built before locking, so look-ups wait only for the swap.
    std::unique_lock lock(mu_);
    stored_.swap(fresh);
}

void KnownInfoHashes::refresh_when_due() {
    // The flag is taken only once the time has come; finding it already true means a reload is
    // pending.
    if (now_ns() < due_ns_.load(std::memory_order_relaxed) || reloading_.exchange(true)) return;
    // A weak pointer lets the object be destroyed while the task still waits in the queue; the
    // task then does nothing.
    auto self = weak_from_this();
    const bool queued = util::blocking_pool().try_submit([self] {
        if (auto k = self.lock()) k->reload();
    });
    // The task was not accepted, so nothing else would clear the flag and no later look-up could
    // queue a reload.
    if (!queued) reloading_.store(false);
}

bool KnownInfoHashes::has(const std::string& info_hash) {
    refresh_when_due();
    if (records_->has_info_hash(info_hash)) return true;
    std::shared_lock lock(mu_);
    return stored_.contains(info_hash);
}

}  // namespace catalog
