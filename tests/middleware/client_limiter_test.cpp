// Per-client buckets: one client's burst does not touch another's, and the table stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "middleware/client_limiter.h"

namespace {

using namespace std::chrono_literals;

// Hand-driven time for the limiter. The offset is shared, so a function from fn() that the limiter
// already holds still follows later calls of advance().
struct Clock {
    std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
    middleware::Clock fn() const {
        auto p = ns;
        // The base is taken anew on each call of fn(), so functions from two calls do not agree on
        // the exact time; the tests here take one per limiter.
        const auto start = std::chrono::steady_clock::now();
        return [p, start] { return start + std::chrono::nanoseconds(p->load()); };
    }
    void advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
};

// The clock stands still during the loop, so 10 of 11 calls pass on the burst alone. One second at
// a rate of 1 then earns exactly one token: the next call passes and the one after it is refused.
TEST(ClientRateLimiter, EachClientHasItsOwnBurstAndRefill) {
    Clock clock;
    middleware::ClientRateLimiter limiter({.rate = 1, .burst = 10}, clock.fn());
    int allowed = 0;
    for (int i = 0; i < 11; ++i) allowed += limiter.allow("198.51.100.1") ? 1 : 0;
    EXPECT_EQ(allowed, 10);
    EXPECT_TRUE(limiter.allow("198.51.100.2")) << "another client is not locked out";
    clock.advance(1s);
    EXPECT_TRUE(limiter.allow("198.51.100.1"));
    EXPECT_FALSE(limiter.allow("198.51.100.1"));
}

TEST(ClientRateLimiter, FullBucketsAreDroppedAndTheTableIsBounded) {
    Clock clock;
    middleware::ClientRateLimiter limiter({.rate = 1, .burst = 2, .cleanup_interval = 5min, .max_clients = 3},
                                          clock.fn());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("c" + std::to_string(i)));
    EXPECT_EQ(limiter.clients(), 3u);
    EXPECT_TRUE(limiter.allow("newcomer")) << "a full table still admits a new client";
    EXPECT_LE(limiter.clients(), 3u);

    // At 1 token per second a bucket of 2 is full again after 2 seconds at the latest, so all are
    // dropped after 5 minutes, the newcomer's own included. Its call then makes a new bucket,
    // which is the one counted.
    clock.advance(5min);
    EXPECT_TRUE(limiter.allow("newcomer"));  // the sweep runs first and drops the refilled buckets
    EXPECT_EQ(limiter.clients(), 1u);
}

// A table large enough to be split keeps its whole bound and still admits every newcomer.
TEST(ClientRateLimiter, AShardedTableKeepsItsBound) {
    Clock clock;
    middleware::ClientRateLimiter limiter({.rate = 1, .burst = 2, .cleanup_interval = 5min, .max_clients = 2048},
                                          clock.fn());
    for (int i = 0; i < 6000; ++i) ASSERT_TRUE(limiter.allow("c" + std::to_string(i))) << i;
    EXPECT_LE(limiter.clients(), 2048u);
    EXPECT_GE(limiter.clients(), 1024u) << "each shard fills before it gives way";
    // The loop spent one token of c5999 and this call spends the second. The clock never moves, so
    // nothing is refilled, and a third pass would mean that the bucket had been thrown away and
    // made anew.
    EXPECT_TRUE(limiter.allow("c5999"));
    EXPECT_FALSE(limiter.allow("c5999")) << "a client kept its bucket: its burst of two is spent";
}

}  // namespace
