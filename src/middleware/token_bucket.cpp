/*
 * Computes the fill on demand from the time elapsed since last_, so no timer is needed; take
 * stores the result, while tokens only reports it.
 */
#include "middleware/token_bucket.h"

#include <algorithm>

namespace middleware {

Clock SteadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

TokenBucket::TokenBucket(double rate, int capacity, Clock clock)
    : rate_(rate),
      capacity_(capacity),
      clock_(std::move(clock)),
      tokens_(static_cast<double>(capacity)),
      last_(clock_()) {}

double TokenBucket::refill_locked(std::chrono::steady_clock::time_point now) const {
    // The clock is read before the lock is taken, so a thread can arrive with an older time; last_
    // must not move back, or the same interval would be credited twice.
    if (now <= last_) return tokens_;
    double elapsed = std::chrono::duration<double>(now - last_).count();
    return std::min(static_cast<double>(capacity_), tokens_ + elapsed * rate_);
}

std::optional<double> TokenBucket::take() {
    auto now = clock_();
    std::lock_guard lock(mu_);
    double fill = refill_locked(now);
    if (now > last_) last_ = now;
    tokens_ = fill;
    // A refusal keeps the partial refill: at rate 0.5, one second after empty stores 0.5, and the
    // next second reaches 1.0.
    if (fill < 1.0) return std::nullopt;
    tokens_ = fill - 1.0;
    return tokens_;
}

double TokenBucket::tokens() const {
    auto now = clock_();
    std::lock_guard lock(mu_);
    return refill_locked(now);
}

}  // namespace middleware
