#include "middleware/client_limiter.h"

namespace middleware {

ClientRateLimiter::ClientRateLimiter(Options options, Clock clock)
    : options_(options), clock_(std::move(clock)), last_sweep_(clock_()) {}

bool ClientRateLimiter::allow(const std::string& client) {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    if (now - last_sweep_ >= options_.cleanup_interval) {
        sweep_locked(false);
        last_sweep_ = now;
    }
    auto it = buckets_.find(client);
    if (it == buckets_.end()) {
        if (buckets_.size() >= options_.max_clients) sweep_locked(true);
        it = buckets_.emplace(client, std::make_unique<TokenBucket>(options_.rate, options_.burst, clock_))
                 .first;
    }
    return it->second->take().has_value();
}

std::size_t ClientRateLimiter::clients() const {
    std::lock_guard lock(mu_);
    return buckets_.size();
}

void ClientRateLimiter::sweep_locked(bool make_room) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        if (it->second->tokens() >= static_cast<double>(it->second->capacity())) it = buckets_.erase(it);
        else ++it;
    }
    if (make_room && buckets_.size() >= options_.max_clients) buckets_.erase(buckets_.begin());
}

}  // namespace middleware
