/*
 * Limits requests by token bucket and answers 429 when no token is left. Each middleware picks a
 * key, then goes through limit() with a bucket of this process or, once share_buckets has been
 * called, through limit_shared() and take_shared() with an outside store asked on the blocking
 * pool. Handlers hold the State by shared pointer, so they may outlive the RateLimiter.
 * share_buckets must come before requests are served, as the pointer it sets is read without a
 * lock. A periodic clean-up drops refilled buckets from the two keyed tables.
 */
#include "middleware/rate_limit.h"

#include "http/offload.h"
#include "log/log.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

namespace middleware {

namespace {

using BucketMap = std::map<std::string, std::shared_ptr<TokenBucket>>;

// Buckets by key, spread over shards with a lock each, so requests for different keys on
// different loops seldom meet on one lock.
class BucketTable {
public:
    // Finds or creates under the shard's lock, so two first requests for a key get the same
    // bucket. rate and capacity count at creation alone; an existing bucket keeps its own. The
    // returned shared_ptr keeps the bucket valid even if drop_full erases it meanwhile.
    std::shared_ptr<TokenBucket> lookup(const std::string& key, double rate, int capacity, const Clock& clock) {
        Shard& s = shard(key);
        std::lock_guard lock(s.mu);
        auto& slot = s.map[key];
        if (!slot) slot = std::make_shared<TokenBucket>(rate, capacity, clock);
        return slot;
    }

    // A full bucket holds nothing worth keeping, since lookup would make an equal one for the next
    // request. capacity must be the one the table's buckets were created with: a larger value
    // would keep full buckets for good, a smaller one would drop buckets still in debt.
    void drop_full(int capacity) {
        for (Shard& s : shards_) {
            std::lock_guard lock(s.mu);
            std::erase_if(s.map, [capacity](const auto& kv) { return kv.second->tokens() >= capacity; });
        }
    }

    // Locks one shard at a time, so the sum is not a snapshot while requests are adding buckets.
    std::size_t size() {
        std::size_t n = 0;
        for (Shard& s : shards_) {
            std::lock_guard lock(s.mu);
            n += s.map.size();
        }
        return n;
    }

private:
    // The alignment keeps the locks of neighbouring shards off the same 64-byte cache line.
    struct alignas(64) Shard {
        std::mutex mu;  // guards map
        BucketMap map;
    };
    // A key maps to the same shard each time: a hash of 35 gives 35 % 16 = 3.
    Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

}  // namespace

struct RateLimiter::State {
    RateLimitConfig config;
    http::TrustedProxies trusted;
    Clock clock;
    BucketTable uploadLimiters;
    std::shared_ptr<TokenBucket> downloadLimit;  // one for the whole server: lock-free
    BucketTable streamLimiters;
    std::shared_ptr<SharedBuckets> shared;  // set before any middleware is made
};

namespace {

using State = RateLimiter::State;

// Holds a pointer and a view, not copies, so the text must outlive the replies; the constants
// below use string literals.
struct Refusal {
    const char* retry_after;
    std::string_view body;
};

// The headers must be set before write_header sends the status.
void refuse(const Refusal& refusal, http::ResponseWriter& w) {
    http::Headers& h = w.header();
    h.set("Content-Type", "application/json");
    h.set("X-RateLimit-Remaining", "0");
    h.set("Retry-After", refusal.retry_after);
    w.write_header(429);
    w.write(refusal.body);
}

// Takes a token and either sets the rate-limit headers and calls next, or answers 429.
http::Task<void> limit(TokenBucket& bucket, const Refusal& refusal, const http::Handler& next, http::ResponseWriter& w,
                       http::Request& req) {
    http::Headers& h = w.header();
    auto left = bucket.take();
    // Set before the outcome is looked at, so both allowed and refused replies carry the limit.
    h.set("X-RateLimit-Limit", std::to_string(bucket.capacity()));
    if (left) {
        // The fraction is cut off: 4.7 tokens left is reported as 4.
        h.set("X-RateLimit-Remaining", std::to_string(static_cast<long long>(*left)));
        co_await next(w, req);
        co_return;
    }
    refuse(refusal, w);
}

void warn_fail_open(const util::Error& e) {
    static std::atomic<int64_t> last{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Zero means nothing has been logged yet, so the first warning goes out whatever the clock
    // reads. After one at second 100, a failure at 130 is silent and one at 160 is logged.
    int64_t seen = last.load();
    if (now - seen < 60 && seen != 0) return;
    // When several threads get this far together, the exchange succeeds for one of them and the
    // others return without logging.
    if (!last.compare_exchange_strong(seen, now)) return;
    logx::logf("Warning: rate limits not applied, shared buckets unavailable: {}", e.message());
}

// limit() with the bucket in the shared store.
http::Task<void> limit_shared(const std::shared_ptr<SharedBuckets>& shared, std::string_view limit_class,
                              const std::string& key, double rate, int capacity, const Refusal& refusal,
                              const http::Handler& next, http::ResponseWriter& w, http::Request& req) {
    // The parameters are references kept across this wait, so the caller must hold key, next and
    // the rest until the task ends; the middlewares do so by awaiting it directly.
    const SharedTake taken = co_await take_shared(shared, limit_class, key, rate, capacity);
    if (taken.outcome == SharedTake::Outcome::overloaded) {
        http::overloaded(w);
        co_return;
    }
    w.header().set("X-RateLimit-Limit", std::to_string(capacity));
    if (taken.outcome == SharedTake::Outcome::refused) {
        refuse(refusal, w);
        co_return;
    }
    // left is negative when the store could not be reached; the request still passes, but without
    // a Remaining header.
    if (taken.left >= 0) w.header().set("X-RateLimit-Remaining", std::to_string(static_cast<long long>(taken.left)));
    co_await next(w, req);
}

// Retry-After is a fixed number of seconds for each limit, not worked out from the configured
// rate.
constexpr Refusal kUploadRefusal{"60", R"({"error": "Upload rate limit exceeded. Please try again later."})"};
constexpr Refusal kDownloadRefusal{"10",
                                   R"({"error": "Global download rate limit exceeded. Please try again later."})"};
constexpr Refusal kStreamRefusal{"5",
                                 R"({"error": "Stream rate limit exceeded for this file. Please try again later."})"};

// Shared by UploadMiddleware and getUploadLimiter, so whichever asks first creates the bucket with
// the same settings.
std::shared_ptr<TokenBucket> upload_bucket(State& s, const std::string& address) {
    return s.uploadLimiters.lookup(address, s.config.UploadRatePerIP, s.config.UploadBurstPerIP, s.clock);
}

std::shared_ptr<TokenBucket> stream_bucket(State& s, const std::string& hash) {
    return s.streamLimiters.lookup(hash, s.config.StreamRatePerFile, s.config.StreamBurstPerFile, s.clock);
}

}  // namespace

http::Task<SharedTake> take_shared(const std::shared_ptr<SharedBuckets>& shared, std::string_view limit_class,
                                   const std::string& key, double rate, int capacity) {
    // A reserved token saves the trip through the blocking pool.
    if (auto left = shared->take_reserved(limit_class, key)) co_return SharedTake{SharedTake::Outcome::pass, *left};
    // The lambda runs on another thread and owns copies of shared and key. limit_class is copied
    // as a view, so its text must outlive the call; the middlewares pass literals.
    auto take = [shared, limit_class, key, rate, capacity] { return shared->take(limit_class, key, rate, capacity); };
    auto taken = co_await http::offload(std::move(take));
    // The result has three layers, peeled in turn: empty when the pool refused the work, then an
    // error when the store failed, then empty when the bucket had no token. Past all three,
    // ***taken is the fill left.
    if (!taken) co_return SharedTake{SharedTake::Outcome::overloaded};
    if (!*taken) {
        warn_fail_open(taken->error());
        co_return SharedTake{SharedTake::Outcome::pass};
    }
    if (!**taken) co_return SharedTake{SharedTake::Outcome::refused};
    co_return SharedTake{SharedTake::Outcome::pass, ***taken};
}

// "/api/files/abc/stream" gives "abc". Slashes at either end are stripped first, so they produce
// no empty segments.
std::optional<std::string> extractFileHash(const http::Request& req) {
    std::string_view path = req.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        // For the last segment slash is npos, and substr cuts the oversized length at the end of
        // the path.
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Stops one short of the end, because a final "files" has no segment after it to use.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i] != "files") continue;
        if (!segments[i + 1].empty()) return std::string(segments[i + 1]);
        // An empty segment, as in "/files//x", ends the search; a later "files" is not tried, and
        // the query parameters decide.
        break;
    }
    if (auto h = req.query_value("hash"); !h.empty()) return h;
    if (auto h = req.query_value("file_hash"); !h.empty()) return h;
    return std::nullopt;
}

RateLimiter::RateLimiter(const RateLimitConfig& config, http::TrustedProxies trusted, Clock clock)
    : state_(std::make_shared<State>()) {
    state_->config = config;
    state_->trusted = std::move(trusted);
    state_->clock = std::move(clock);
    // Uses state_->clock because the clock parameter has been moved from by now.
    state_->downloadLimit = std::make_shared<TokenBucket>(config.DownloadRate, config.DownloadBurst, state_->clock);
    // Started last, since the callback uses state_ from the worker's thread. It captures this, so
    // the limiter must stay where it is.
    cleaner_.start(state_->config.CleanupInterval, [this] { cleanup(); });
}

// Stops the worker while the members its callback reaches through this still exist.
RateLimiter::~RateLimiter() { cleaner_.stop(); }

// The download bucket is a single one outside the tables and stays for the life of the State.
void RateLimiter::cleanup() const {
    state_->uploadLimiters.drop_full(state_->config.UploadBurstPerIP);
    state_->streamLimiters.drop_full(state_->config.StreamBurstPerFile);
}

std::size_t RateLimiter::upload_limiter_count() const { return state_->uploadLimiters.size(); }

std::size_t RateLimiter::stream_limiter_count() const { return state_->streamLimiters.size(); }

const RateLimitConfig& RateLimiter::config() const { return state_->config; }

std::shared_ptr<TokenBucket> RateLimiter::getUploadLimiter(const std::string& address) const {
    return upload_bucket(*state_, address);
}

std::shared_ptr<TokenBucket> RateLimiter::getStreamLimiter(const std::string& file_hash) const {
    return stream_bucket(*state_, file_hash);
}

void RateLimiter::share_buckets(std::shared_ptr<SharedBuckets> shared) { state_->shared = std::move(shared); }

http::Handler RateLimiter::UploadMiddleware(http::Handler next) const {
    // Captures state_ rather than this, which is what lets the handler outlive the limiter.
    return [s = state_, next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        if (s->shared) {
            const std::string client = http::client_ip(req, s->trusted);
            co_await limit_shared(s->shared, "upload", client, s->config.UploadRatePerIP, s->config.UploadBurstPerIP,
                                  kUploadRefusal, next, w, req);
            co_return;
        }
        auto bucket = upload_bucket(*s, http::client_ip(req, s->trusted));
        co_await limit(*bucket, kUploadRefusal, next, w, req);
    };
}

http::Handler RateLimiter::DownloadMiddleware(http::Handler next) const {
    return [s = state_, next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        if (s->shared) {
            // One constant key, so all processes using the store draw on the same download bucket.
            const std::string all = "all";
            co_await limit_shared(s->shared, "download", all, s->config.DownloadRate, s->config.DownloadBurst,
                                  kDownloadRefusal, next, w, req);
            co_return;
        }
        co_await limit(*s->downloadLimit, kDownloadRefusal, next, w, req);
    };
}

http::Handler RateLimiter::StreamMiddleware(http::Handler next) const {
    return [s = state_, next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        auto hash = extractFileHash(req);
        // Without a hash there is no bucket to charge, so the request goes on unlimited and
        // without rate-limit headers.
        if (!hash) {
            co_await next(w, req);
            co_return;
        }
        if (s->shared) {
            co_await limit_shared(s->shared, "stream", *hash, s->config.StreamRatePerFile, s->config.StreamBurstPerFile,
                                  kStreamRefusal, next, w, req);
            co_return;
        }
        // The temporary shared_ptr lives until the whole co_await expression ends, so the bucket
        // stays valid while next runs.
        co_await limit(*stream_bucket(*s, *hash), kStreamRefusal, next, w, req);
    };
}

std::unique_ptr<RateLimiter> NewRateLimiter(std::optional<RateLimitConfig> config, http::TrustedProxies trusted,
                                            Clock clock) {
    // Defaults are filled in here; the RateLimiter constructor uses its config as given, so code
    // that calls it directly must pass usable values.
    const RateLimitConfig c = config.value_or(RateLimitConfig{}).with_defaults();
    return std::make_unique<RateLimiter>(c, std::move(trusted), std::move(clock));
}

}  // namespace middleware
