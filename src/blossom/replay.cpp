/*
 * Remembers used event ids in two maps that change together under one lock: one answers whether an
 * id is known, the other finds what has expired.
 */
#include "blossom/replay.h"

namespace blossom {

UsedAuthorizations::Use UsedAuthorizations::use(const std::string& id, int64_t expiration, int64_t now) {
    std::lock_guard lock(mu_);
    // Purging comes first so that expired entries take up no capacity.
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
        ids_.erase(by_expiry_.begin()->second);
        by_expiry_.erase(by_expiry_.begin());
    }
    if (ids_.contains(id)) return Use::replay;
    if (ids_.size() >= capacity_) return Use::full;
    ids_.emplace(id, expiration);
    by_expiry_.emplace(expiration, id);
    return Use::first;
}

void UsedAuthorizations::release(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    // Several ids can share an expiration, so the range is searched for this one.
    auto [lo, hi] = by_expiry_.equal_range(it->second);
    for (auto e = lo; e != hi; ++e)
        if (e->second == id) {
            by_expiry_.erase(e);
            break;
        }
    ids_.erase(it);
}

}  // namespace blossom
