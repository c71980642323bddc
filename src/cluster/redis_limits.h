// Rate-limit buckets and login challenges in Redis, shared by the gateway processes of a
// cluster. Times are the Redis server's, so processes on hosts with different clocks agree.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "cluster/redis_client.h"
#include "middleware/rate_limit.h"

namespace cluster {

// "<prefix>rate:<class>:<key>"; a key longer than 64 bytes or with bytes outside printable
// ASCII is replaced by "h:" and its SHA-256, so a caller cannot make keys of any size or shape.
std::string BucketKey(const std::string& prefix, std::string_view limit_class, const std::string& key);

// One hash per bucket {tokens, last refill in ms}, refilled and taken from by one script; the
// key expires once the bucket would be full again, which is the same as no bucket.
class RedisBuckets final : public middleware::SharedBuckets {
public:
    explicit RedisBuckets(std::shared_ptr<RedisClient> client, std::string prefix = "quenlow:");
    util::Result<std::optional<double>> take(std::string_view limit_class, const std::string& key, double rate,
                                             int capacity) override;

private:
    std::shared_ptr<RedisClient> client_;
    std::string prefix_;
};

// A challenge is a key set with NX and an expiry of ttl and removed with GETDEL when taken; a
// sorted set by the time each was handed out holds the pending ones, at most capacity (the oldest go first).
class RedisChallenges final : public auth::SharedChallenges {
public:
    RedisChallenges(std::shared_ptr<RedisClient> client, std::chrono::seconds ttl, std::size_t capacity,
                    std::string prefix = "quenlow:");
    util::Status Record(const std::string& challenge) override;
    util::Result<bool> Take(const std::string& challenge) override;

private:
    std::shared_ptr<RedisClient> client_;
    std::string prefix_;
    std::string ttl_s_, capacity_;
};

}  // namespace cluster
