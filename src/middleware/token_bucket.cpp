#include "middleware/token_bucket.h"

#include <algorithm>

namespace middleware {

namespace {

// A rate of zero or less never refills: one token takes longer than any clock runs.
double token_time(double rate) { return rate > 0 ? 1e9 / rate : 1e30; }

}  // namespace

Clock steady_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

TokenBucket::TokenBucket(double rate, int capacity, Clock clock)
    : token_ns_(token_time(rate)), capacity_ns_(token_ns_ * std::max(0, capacity)), capacity_(capacity),
      clock_(std::move(clock)), full_at_(now_ns()) {}

double TokenBucket::now_ns() const {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count());
}

std::optional<double> TokenBucket::take() {
    const double now = now_ns();
    double full_at = full_at_.load(std::memory_order_relaxed);
    for (;;) {
        // What the bucket misses of full after this take; more than a whole bucket's time is
        // less than one token left before it.
        const double from = std::max(full_at, now);
        const double missing = from - now + token_ns_;
        if (missing > capacity_ns_) return std::nullopt;
        if (full_at_.compare_exchange_weak(full_at, from + token_ns_, std::memory_order_relaxed))
            return (capacity_ns_ - missing) / token_ns_;
    }
}

double TokenBucket::tokens() const {
    const double missing = std::max(0.0, full_at_.load(std::memory_order_relaxed) - now_ns());
    return std::max(0.0, (capacity_ns_ - missing) / token_ns_);
}

}  // namespace middleware
