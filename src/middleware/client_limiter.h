// Per-client token buckets (the Blossom port, DHT queries, profile look-ups): each client
// address has its own bucket of the configured rate and burst, so one busy client cannot use
// up everyone's requests.
// Buckets that have refilled completely are dropped every cleanup interval, and the table
// never holds more than max_clients buckets. A large table is spread over shards with a lock
// each (each shard holds its part of max_clients), so clients on different loops seldom
// meet on one lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "middleware/token_bucket.h"

namespace middleware {

class ClientRateLimiter {
public:
    struct Options {
        double rate = 1;  // tokens per second
        int burst = 10;
        std::chrono::steady_clock::duration cleanup_interval = std::chrono::minutes(5);
        std::size_t max_clients = 100'000;
    };
    explicit ClientRateLimiter(Options options, Clock clock = steady_clock());
    ClientRateLimiter(const ClientRateLimiter&) = delete;
    ClientRateLimiter& operator=(const ClientRateLimiter&) = delete;

    // Takes one token from the client's bucket; false when it has none left.
    bool allow(const std::string& client);
    std::size_t clients() const;

private:
    static constexpr std::size_t kShards = 16;
    // Tables smaller than this stay one shard: their bound is too small to split.
    static constexpr std::size_t kMinShardedClients = 64 * kShards;

    struct alignas(64) Shard {
        mutable std::mutex mu;  // guards buckets, last_sweep; bucket locks are taken inside it
        std::unordered_map<std::string, std::unique_ptr<TokenBucket>> buckets;
        std::chrono::steady_clock::time_point last_sweep;
    };
    // With the shard's lock held: drops full buckets; when the shard is still full, drops one
    // more so a new client always gets a bucket.
    void sweep_locked(Shard& s, bool make_room);

    const Options options_;
    Clock clock_;
    const std::size_t shard_count_;  // 1 or kShards
    const std::size_t shard_max_;    // buckets one shard may hold
    std::array<Shard, kShards> shards_;
};

}  // namespace middleware
