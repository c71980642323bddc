// Token bucket: rate tokens per second flow in continuously up to the capacity; a request
// takes one whole token or is refused without waiting. Safe for concurrent use without a lock:
// the bucket is one atomic word, the time at which it would be full again (the fill follows
// from it and the clock), moved forward by one token's time per take.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace middleware {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
Clock steady_clock();

class TokenBucket {
public:
    // Starts full.
    TokenBucket(double rate, int capacity, Clock clock = steady_clock());
    TokenBucket(const TokenBucket&) = delete;
    TokenBucket& operator=(const TokenBucket&) = delete;

    // Takes one token: the fill left afterwards, or empty when less than one token was there.
    std::optional<double> take();
    double tokens() const;  // the current fill
    int capacity() const { return capacity_; }

private:
    double now_ns() const;

    const double token_ns_;     // the time one token takes to flow in
    const double capacity_ns_;  // the time a whole bucket takes
    const int capacity_;
    Clock clock_;
    // Nanoseconds of the clock at which the bucket is full again; at or before now: full.
    std::atomic<double> full_at_;
};

}  // namespace middleware
