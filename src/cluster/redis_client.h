// A Redis client for request paths: a bounded pool of hiredis connections made on demand,
// each connect and command under a deadline, broken connections dropped and remade, and a
// pause after a failed connect so that a Redis that is down costs callers no wait. Calls
// block their thread: handler coroutines reach them through http::offload or worker-pool
// handlers, never on an I/O thread. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/redis.h"
#include "cluster/redis_replies.h"
#include "util/result.h"

struct redisContext;
struct redisReply;

namespace cluster {

struct RedisOptions {
    std::size_t max_connections = 16;
    std::chrono::milliseconds connect_timeout{500};
    std::chrono::milliseconds command_timeout{1000};
    // After a failed connect, calls fail at once for this long instead of connecting again.
    std::chrono::milliseconds retry_pause{1000};
};

// A Lua script run with EVALSHA, loaded again when the server does not know it (a restart
// or SCRIPT FLUSH).
class RedisScript {
public:
    explicit RedisScript(std::string body);
    const std::string& body() const { return body_; }
    const std::string& sha() const { return sha_; }

private:
    std::string body_;
    std::string sha_;  // SHA-1 of body in hex, as the server names it
};

// A connection outside any pool (a subscriber's): connected, authenticated and on the
// address's database, or the reason it is not. The caller frees it with redisFree.
util::Result<redisContext*> connect_redis(const RedisAddress& address, std::chrono::milliseconds connect_timeout,
                                          std::chrono::milliseconds command_timeout);

class RedisClient {
public:
    RedisClient(RedisAddress address, RedisOptions options = {});
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    util::Result<RedisReply> command(const std::vector<std::string>& argv);
    util::Result<RedisReply> eval(const RedisScript& script, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& args);

    // "host:port", for messages.
    const std::string& where() const { return where_; }
    std::size_t open_connections() const;

private:
    util::Result<redisContext*> acquire(bool& reused);
    void release(redisContext* c, bool healthy);
    util::Result<redisContext*> connect();
    // Returns c to the pool, or drops it when broken (no answer came).
    util::Result<RedisReply> run(redisContext* c, const std::vector<std::string>& argv, bool& broken);
    util::Result<RedisReply> call(const std::vector<std::string>& argv);

    const RedisAddress address_;
    const RedisOptions options_;
    const std::string where_;
    mutable std::mutex mu_;  // guards idle_, open_, failed_at_
    std::condition_variable freed_;
    std::vector<redisContext*> idle_;
    std::size_t open_ = 0;  // idle and leased
    std::optional<std::chrono::steady_clock::time_point> failed_at_;
};

}  // namespace cluster
