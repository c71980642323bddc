// Token-bucket rate limits of the gateway API: uploads per client address, downloads for the
// whole server, streaming per file hash. Refusals are 429 JSON replies with Retry-After.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "http/client_ip.h"
#include "http/http.h"
#include "middleware/token_bucket.h"
#include "util/periodic.h"
#include "util/result.h"

namespace middleware {

using config::RateLimitConfig;

// The file hash a request is limited under: the path segment after the first "files"
// segment, else the query parameter hash, else file_hash; empty when none is given.
std::optional<std::string> extractFileHash(const http::Request& req);

// Token buckets kept outside the process (cluster::RedisBuckets), so that a client's limit
// holds across the processes of a cluster. take is a blocking round trip.
class SharedBuckets {
public:
    virtual ~SharedBuckets() = default;
    // Takes one token from the bucket of this limit class and key, made full when absent: the
    // fill left, or empty when less than one token was there.
    virtual util::Result<std::optional<double>> take(std::string_view limit_class, const std::string& key, double rate,
                                                     int capacity) = 0;
    // A token this process already holds for the bucket, taken without waiting: the fill left
    // as last known; empty when take must be asked.
    virtual std::optional<double> take_reserved(std::string_view /*limit_class*/, const std::string& /*key*/) {
        return std::nullopt;
    }
};

struct SharedTake {
    enum class Outcome { pass, refused, overloaded };
    Outcome outcome = Outcome::pass;
    double left = -1;  // tokens left after a pass; negative when not known
};
// Takes a token from a shared bucket on the blocking pool: overloaded when the pool refuses
// the work (answer http::overloaded()). When the store cannot be reached the request passes
// (limits fail open) and a warning is logged at most once a minute.
http::Task<SharedTake> take_shared(const std::shared_ptr<SharedBuckets>& shared, std::string_view limit_class,
                                   const std::string& key, double rate, int capacity);

// Owns the buckets and a clean-up thread that, every CleanupInterval, drops the per-address
// and per-file buckets that have refilled completely. The thread stops when the limiter is
// destroyed; handlers made by the middleware functions keep the buckets alive on their own.
class RateLimiter {
public:
    RateLimiter(const RateLimitConfig& config, http::TrustedProxies trusted, Clock clock);
    ~RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Takes tokens from shared buckets instead of this process's (on the blocking pool; a
    // request the pool cannot take gets 503). When they cannot be reached, requests pass and
    // a warning is logged at most once a minute. Call before making the middlewares.
    void share_buckets(std::shared_ptr<SharedBuckets> shared);

    http::Handler UploadMiddleware(http::Handler next) const;
    http::Handler DownloadMiddleware(http::Handler next) const;
    http::Handler StreamMiddleware(http::Handler next) const;

    // The bucket for a key, created full when absent.
    std::shared_ptr<TokenBucket> getUploadLimiter(const std::string& address) const;
    std::shared_ptr<TokenBucket> getStreamLimiter(const std::string& file_hash) const;

    // One clean-up pass, as the background thread runs it.
    void cleanup() const;
    std::size_t upload_limiter_count() const;
    std::size_t stream_limiter_count() const;
    const RateLimitConfig& config() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    util::PeriodicWorker cleaner_;  // declared last: stopped before state_ goes
};

// Non-positive rates and capacities take their defaults, as does a non-positive clean-up
// interval; no config means all defaults. Client addresses come from ClientIP with trusted.
std::unique_ptr<RateLimiter> NewRateLimiter(std::optional<RateLimitConfig> config = std::nullopt,
                                            http::TrustedProxies trusted = http::TrustedProxies::defaults(),
                                            Clock clock = steady_clock());

}  // namespace middleware
