// Token bucket: rate tokens per second flow in continuously up to the capacity; a request
// takes one whole token or is refused without waiting. Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace middleware {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
Clock SteadyClock();

class TokenBucket {
public:
    // Starts full.
    TokenBucket(double rate, int capacity, Clock clock = SteadyClock());
    TokenBucket(const TokenBucket&) = delete;
    TokenBucket& operator=(const TokenBucket&) = delete;

    // Takes one token: the fill left afterwards, or empty when less than one token was there.
    std::optional<double> take();
    double tokens() const;  // the current fill
    int capacity() const { return capacity_; }

private:
    double refill_locked(std::chrono::steady_clock::time_point now) const;

    const double rate_;
    const int capacity_;
    Clock clock_;
    mutable std::mutex mu_;  // guards tokens_, last_
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace middleware
