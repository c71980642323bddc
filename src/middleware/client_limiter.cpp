/*
 * Limits requests per client with one token bucket each, spread by hash over shards that have
 * their own mutex. allow() also does the housekeeping: there is no timer, so a shard is swept only
 * when one of its clients calls.
 */
#include "middleware/client_limiter.h"

#include <functional>

namespace middleware {

// Few clients share one shard, so the limit is not split into tiny parts.
ClientRateLimiter::ClientRateLimiter(Options options, Clock clock)
    : options_(options), clock_(std::move(clock)),
      shard_count_(options.max_clients >= kMinShardedClients ? kShards : 1),
      shard_max_(std::max<std::size_t>(1, options.max_clients / shard_count_)) {
    const auto now = clock_();
    for (Shard& s : shards_) s.last_sweep = now;
}

bool ClientRateLimiter::allow(const std::string& client) {
    Shard& s = shards_[shard_count_ == 1 ? 0 : std::hash<std::string>{}(client) % shard_count_];
    std::lock_guard lock(s.mu);
    const auto now = clock_();
    if (now - s.last_sweep >= options_.cleanup_interval) {
        sweep_locked(s, false);
        s.last_sweep = now;
    }
    auto it = s.buckets.find(client);
    if (it == s.buckets.end()) {
        if (s.buckets.size() >= shard_max_) sweep_locked(s, true);
        it = s.buckets.emplace(client, std::make_unique<TokenBucket>(options_.rate, options_.burst, clock_)).first;
    }
    return it->second->take().has_value();
}

// Shards are locked one after another, so the total is not a snapshot.
std::size_t ClientRateLimiter::clients() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        std::lock_guard lock(shards_[i].mu);
        n += shards_[i].buckets.size();
    }
    return n;
}

void ClientRateLimiter::sweep_locked(Shard& s, bool make_room) {
    for (auto it = s.buckets.begin(); it != s.buckets.end();) {
        if (it->second->tokens() >= static_cast<double>(it->second->capacity()))
            it = s.buckets.erase(it);
        else
            ++it;
    }
    // If no bucket was full, an arbitrary one goes, keeping the shard within shard_max_.
    if (make_room && s.buckets.size() >= shard_max_) s.buckets.erase(s.buckets.begin());
}

}  // namespace middleware
