// Rate-limit buckets and login challenges in Redis, shared by the gateway processes of a
// cluster. Times are the Redis server's, so processes on hosts with different clocks agree.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/auth.h"
#include "cluster/redis_client.h"
#include "middleware/rate_limit.h"

namespace cluster {

// "<prefix>rate:<class>:<key>"; a key longer than 64 bytes or with bytes outside printable
// ASCII is replaced by "h:" and its SHA-256, so a caller cannot make keys of any size or shape.
std::string bucket_key(const std::string& prefix, std::string_view limit_class, const std::string& key);

// Tokens a process takes from a shared bucket at once and spends itself: a round trip brings up
// to capacity / capacity_share of them (at most max_batch), and what is not spent within
// lifetime is dropped. Tokens are only ever taken from the shared bucket, so the processes
// together never pass more than its limit; the ones dropped make it a little stricter.
struct ReserveOptions {
    int64_t capacity_share = 16;
    int64_t max_batch = 64;
    std::chrono::milliseconds lifetime{1000};
    std::size_t max_buckets = 4096;  // buckets with tokens kept at once
};

// One hash per bucket {tokens, last refill in ms}, refilled and taken from by one script; the
// key expires once the bucket would be full again, which is the same as no bucket.
class RedisBuckets final : public middleware::SharedBuckets {
public:
    explicit RedisBuckets(std::shared_ptr<RedisClient> client,
                          std::string prefix = "quenlow:", ReserveOptions reserve = {});
    util::Result<std::optional<double>> take(std::string_view limit_class, const std::string& key, double rate,
                                             int capacity) override;
    std::optional<double> take_reserved(std::string_view limit_class, const std::string& key) override;

private:
    struct Reserve {
        int64_t tokens = 0;
        double fill = 0;  // the shared bucket's fill when they were taken
        std::chrono::steady_clock::time_point until;
    };
    int64_t batch(int capacity) const;
    void keep(const std::string& bucket, int64_t tokens, double fill);

    std::shared_ptr<RedisClient> client_;
    std::string prefix_;
    const ReserveOptions reserve_;
    std::mutex mu_;                                      // guards reserves_; taken alone
    std::unordered_map<std::string, Reserve> reserves_;  // by bucket key, at most max_buckets
};

// A challenge is a key set with NX and an expiry of ttl and removed with GETDEL when taken; a
// sorted set by the time each was handed out holds the pending ones, at most capacity (the oldest go first).
class RedisChallenges final : public auth::SharedChallenges {
public:
    RedisChallenges(std::shared_ptr<RedisClient> client, std::chrono::seconds ttl, std::size_t capacity,
                    std::string prefix = "quenlow:");
    util::Status record(const std::string& challenge) override;
    util::Result<bool> take(const std::string& challenge) override;

private:
    std::shared_ptr<RedisClient> client_;
    std::string prefix_;
    std::string ttl_s_, capacity_;
};

}  // namespace cluster
