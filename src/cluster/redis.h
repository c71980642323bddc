// The Redis server shared by the gateway processes of one cluster.
#pragma once

#include <chrono>
#include <string>

#include "util/result.h"

namespace cluster {

// host, port, password and database of a "redis://[user:password@]host[:port][/db]" URL.
struct RedisAddress {
    std::string host;
    int port = 6379;
    std::string user, password;
    int db = 0;
};
util::Result<RedisAddress> parse_redis_url(const std::string& url);

// Connects, authenticates, selects the database and sends PING: the start-up check.
util::Status ping_redis(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace cluster
