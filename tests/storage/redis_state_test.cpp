// The Redis forms of the shared state against a real Redis: the client's deadlines and
// reconnects, the tracker's swarms, the rate-limit buckets, login challenges and counters.
// Two objects over one Redis stand for two gateway processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cluster/redis_client.h"
#include "cluster/redis_dht_leases.h"
#include "cluster/redis_limits.h"
#include "cluster/redis_swarms.h"
#include "cluster/shared_counters.h"
#include "cluster_support.h"
#include "crypto/hash.h"

namespace storage_test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<cluster::RedisClient> client_for(const std::string& url, cluster::RedisOptions o = {}) {
    auto a = cluster::parse_redis_url(url);
    EXPECT_TRUE(a);
    return std::make_shared<cluster::RedisClient>(a ? *a : cluster::RedisAddress{}, o);
}

// Keys of one test under a prefix of their own.
std::string fresh_prefix() { return "test:" + crypto::to_hex(crypto::random_bytes(6)) + ":"; }

class RedisState : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = test_redis_url();
        if (url_.empty()) GTEST_SKIP() << "no Redis in the environment (scripts/test-cluster.sh)";
        a_ = client_for(url_);
        b_ = client_for(url_);
    }
    std::string url_, prefix_ = fresh_prefix();
    std::shared_ptr<cluster::RedisClient> a_, b_;  // two processes' clients
};

TEST(RedisClientTest, DeadlinesHoldAndARestartedServerIsReachedAgain) {
    PrivateRedis redis;
    if (!redis.start()) GTEST_SKIP() << "redis-server is not installed";
    cluster::RedisOptions o;
    o.command_timeout = 300ms;
    o.retry_pause = 200ms;
    auto c = client_for(redis.url(), o);
    const cluster::RedisScript script("return tonumber(ARGV[1]) + 1");
    auto run = [&] { return c->eval(script, {}, {"41"}); };
    ASSERT_TRUE(run()) << "first use loads the script";

    // A command that outlives its deadline fails in time and its connection is not reused.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->command({"BLPOP", "test:never-pushed", "2"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    auto again = run();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->integer, 42);

    // Down: calls fail, and within the pause they fail without a connect.
    redis.stop();
    auto down = run();
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().message().find("Redis at 127.0.0.1:" + std::to_string(redis.port())), std::string::npos)
        << down.error().message();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(run());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);

    // Back, with an empty script cache: the pooled connections are remade and the script
    // loaded again.
    ASSERT_TRUE(redis.start());
    std::this_thread::sleep_for(250ms);
    auto back = run();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->integer, 42);
    EXPECT_LE(c->open_connections(), 1u);

    // Restarted while several connections sit idle: the first call that meets a dead one
    // drops them all and connects afresh, so no call fails.
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { (void)c->command({"BLPOP", "test:never-pushed", "0.1"}); });
    for (auto& t : callers) t.join();
    EXPECT_GE(c->open_connections(), 2u);
    redis.stop();
    ASSERT_TRUE(redis.start());
    for (int i = 0; i < 6; ++i) {
        auto r = run();
        ASSERT_TRUE(r) << i << ": " << r.error().message();
    }
}

TEST_F(RedisState, SwarmsAreSharedWithTheInProcessTrackersRules) {
    config::TrackerConfig cfg;
    cfg.peer_timeout = 1500ms;
    cfg.max_peers_per_ip = 2;
    cluster::RedisSwarms one(a_, cfg, prefix_), two(b_, cfg, prefix_);
    const std::string ih = std::string(39, 'a') + "1";
    auto req = [&](char id, const std::string& ip, int64_t left, std::string event = "") {
        tracker::AnnounceRequest r;
        r.InfoHash = ih;
        r.PeerID = std::string(20, id);
        r.IP = ip;
        r.Port = 6881;
        r.Left = left;
        r.Event = std::move(event);
        return r;
    };
    auto ids = [](const tracker::SharedSwarms::Announced& a) {
        std::string out;
        for (const auto& p : a.peers) out += p.PeerID[0];
        std::sort(out.begin(), out.end());
        return out;
    };
    auto announce = [&](cluster::RedisSwarms& s, const tracker::AnnounceRequest& r) {
        auto got = s.Announce(r, 50);
        EXPECT_TRUE(got) << got.error().message();
        return got ? *got : tracker::SharedSwarms::Announced{};
    };

    announce(one, req('a', "10.0.0.1", 100, "started"));
    auto seen = announce(two, req('b', "10.0.0.2", 0, "started"));
    EXPECT_EQ(ids(seen), "a") << "a peer announced through the other process";
    EXPECT_EQ(seen.seeders, 1);
    EXPECT_EQ(seen.leechers, 1);

    // "completed" makes a seeder whatever left says; a later announce with left > 0 does not.
    seen = announce(one, req('a', "10.0.0.1", 5, "completed"));
    EXPECT_EQ(seen.seeders, 2);
    seen = announce(one, req('a', "10.0.0.1", 5));
    EXPECT_EQ(seen.seeders, 1);

    // Two peers per address: a third replaces the address's oldest, a re-announce does not move it.
    announce(two, req('c', "10.0.0.3", 1));
    announce(two, req('d', "10.0.0.3", 1));
    announce(two, req('c', "10.0.0.3", 1));
    seen = announce(one, req('e', "10.0.0.3", 1));
    EXPECT_EQ(ids(seen), "abd");

    // A peer id that moves to another address leaves its old address's count.
    seen = announce(two, req('d', "10.0.0.4", 1));
    EXPECT_EQ(ids(seen), "abe");
    announce(one, req('f', "10.0.0.3", 1));
    seen = announce(two, req('g', "10.0.0.3", 1));
    EXPECT_EQ(ids(seen), "abdf") << "e was the oldest of 10.0.0.3";

    // "stopped" removes, through either process.
    announce(two, req('a', "10.0.0.1", 0, "stopped"));
    auto scrape = one.scrape({ih, std::string(40, 'f')});
    ASSERT_TRUE(scrape) << scrape.error().message();
    ASSERT_EQ(scrape->size(), 2u);
    EXPECT_EQ((*scrape)[0].Complete, 1);
    EXPECT_EQ((*scrape)[0].Incomplete, 3);
    EXPECT_EQ((*scrape)[0].Downloaded, 1);
    EXPECT_EQ((*scrape)[1].Complete + (*scrape)[1].Incomplete, 0);
    auto totals = two.sweep();
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->torrents, 1);
    EXPECT_EQ(totals->peers, 4);
    EXPECT_EQ(totals->seeders, 1);

    // Peers not heard from within peer_timeout are gone; the one that announces stays.
    std::this_thread::sleep_for(900ms);
    announce(one, req('b', "10.0.0.2", 0));
    std::this_thread::sleep_for(900ms);
    seen = announce(two, req('h', "10.0.0.5", 1));
    EXPECT_EQ(ids(seen), "b");
    EXPECT_EQ(seen.seeders + seen.leechers, 2);
}

TEST_F(RedisState, ABucketSpentThroughOneProcessIsEmptyForTheOther) {
    cluster::RedisBuckets one(a_, prefix_), two(b_, prefix_);
    const std::string client = "203.0.113.9";
    for (int i = 0; i < 3; ++i) {
        auto t = (i % 2 ? two : one).take("upload", client, 0.001, 3);
        ASSERT_TRUE(t && *t) << i;
        EXPECT_NEAR(**t, 2 - i, 0.01);
    }
    auto refused = two.take("upload", client, 0.001, 3);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    // Other clients and other limit classes have buckets of their own.
    EXPECT_TRUE(*one.take("upload", "203.0.113.10", 0.001, 3));
    EXPECT_TRUE(*one.take("stream", client, 0.001, 3));
    // Tokens flow back at the rate.
    auto fast = [&] { return one.take("download", "all", 20, 1); };
    EXPECT_TRUE(*fast());
    EXPECT_FALSE(*fast());
    std::this_thread::sleep_for(80ms);
    EXPECT_TRUE(*fast());
    // The key lives about as long as the bucket takes to fill again.
    auto ttl = a_->command({"PTTL", cluster::bucket_key(prefix_, "download", "all")});
    ASSERT_TRUE(ttl);
    EXPECT_GT(ttl->integer, 0);
    EXPECT_LE(ttl->integer, 1050);
}

// A take brings a batch of a large bucket's tokens that later takes spend without Redis; the
// processes together still pass no more than the bucket holds, and a batch left unspent lapses.
TEST_F(RedisState, TokensTakenInBatchesNeverExceedTheSharedBucket) {
    const cluster::ReserveOptions reserve{.capacity_share = 8, .max_batch = 5, .lifetime = 200ms, .max_buckets = 2};
    cluster::RedisBuckets one(a_, prefix_, reserve), two(b_, prefix_, reserve);
    const int capacity = 40;  // batches of 5
    auto take = [&](cluster::RedisBuckets& b) -> bool {
        if (b.take_reserved("download", "all")) return true;
        auto t = b.take("download", "all", 0.001, capacity);
        EXPECT_TRUE(t);
        return t && *t;
    };
    EXPECT_FALSE(one.take_reserved("download", "all"));
    ASSERT_TRUE(take(one));
    // One round trip took five: the shared bucket holds 35, this process four more.
    auto fill = b_->command({"HGET", cluster::bucket_key(prefix_, "download", "all"), "tokens"});
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->str, "35");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(one.take_reserved("download", "all")) << i;
    EXPECT_FALSE(one.take_reserved("download", "all"));

    int passed = 5;
    for (int i = 0; i < 60; ++i) passed += take(i % 3 ? two : one) ? 1 : 0;
    EXPECT_EQ(passed, capacity);

    // Unspent tokens lapse; a table full of live batches takes no more of them.
    cluster::RedisBuckets three(a_, prefix_, reserve);
    for (const char* key : {"k1", "k2", "k3"}) ASSERT_TRUE(*three.take("stream", key, 0.001, capacity));
    EXPECT_TRUE(three.take_reserved("stream", "k1"));
    EXPECT_FALSE(three.take_reserved("stream", "k3")) << "more buckets kept than the bound";
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(three.take_reserved("stream", "k1"));
}

TEST_F(RedisState, AChallengeIsAcceptedOnceAndPendingOnesAreBounded) {
    cluster::RedisChallenges one(a_, 1s, 3, prefix_), two(b_, 1s, 3, prefix_);
    auto make = [] { return crypto::to_hex(crypto::random_bytes(16)); };
    const std::string c = make();
    ASSERT_TRUE(one.record(c));
    EXPECT_TRUE(*two.take(c));
    EXPECT_FALSE(*one.take(c));
    EXPECT_FALSE(*two.take(make())) << "never issued";
    EXPECT_FALSE(*two.take("../" + std::string(29, 'a'))) << "not a challenge";

    std::vector<std::string> issued;
    for (int i = 0; i < 5; ++i) {
        issued.push_back(make());
        ASSERT_TRUE((i % 2 ? two : one).record(issued.back()));
    }
    auto pending = a_->command({"ZCARD", prefix_ + "challenges"});
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->integer, 3);
    EXPECT_FALSE(*one.take(issued[0])) << "the oldest went first";
    EXPECT_FALSE(*one.take(issued[1]));
    EXPECT_TRUE(*two.take(issued[2]));

    std::this_thread::sleep_for(1100ms);
    EXPECT_FALSE(*one.take(issued[3])) << "expired";
}

TEST_F(RedisState, CountersAddUpAcrossProcessesWithinTheRecordBound) {
    cluster::SharedCounters::Options o;
    o.name = "webseed";
    o.max_records = 2;
    o.start_flusher = false;
    cluster::SharedCounters one(a_, o, prefix_), two(b_, o, prefix_);
    one.add("aa", "bytes_served", 100);
    one.add("aa", "bytes_served", 20);
    two.add("aa", "bytes_served", 3);
    two.add("aa", "cache_hits", 1);
    two.add("bb", "cache_misses", 2);
    ASSERT_TRUE(one.flush());
    ASSERT_TRUE(two.flush());
    one.add("cc", "bytes_served", 9);  // a third record: over the bound
    ASSERT_TRUE(one.flush());
    auto got = two.snapshot();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)["aa"]["bytes_served"], 123);
    EXPECT_EQ((*got)["aa"]["cache_hits"], 1);
    EXPECT_EQ((*got)["bb"]["cache_misses"], 2);
    EXPECT_FALSE(got->contains("cc"));
}

TEST(SharedCountersTest, SumsThatCannotBeSentAreKeptForTheNextFlush) {
    PrivateRedis redis;
    if (!redis.start()) GTEST_SKIP() << "redis-server is not installed";
    cluster::RedisOptions ro;
    ro.retry_pause = 0ms;
    auto c = client_for(redis.url(), ro);
    cluster::SharedCounters::Options o;
    o.start_flusher = false;
    cluster::SharedCounters counters(c, o);
    counters.add("aa", "bytes_served", 5);
    redis.stop();
    EXPECT_FALSE(counters.flush());
    counters.add("aa", "bytes_served", 7);
    ASSERT_TRUE(redis.start());
    ASSERT_TRUE(counters.flush());
    auto got = counters.snapshot();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["aa"]["bytes_served"], 12);
}

}  // namespace
}  // namespace storage_test

namespace storage_test {
namespace {

// One process at a time announces a torrent: the first claim holds it, its holder renews it,
// and when the holder stops renewing another process takes it over.
TEST_F(RedisState, ADHTLeaseHasOneHolderUntilItLapses) {
    cluster::RedisAnnounceLeases one(a_, "one", prefix_), two(b_, "two", prefix_);
    using V = std::vector<std::string>;
    auto claim = [](cluster::RedisAnnounceLeases& l, V hashes, std::chrono::milliseconds ttl) {
        auto r = l.claim(hashes, ttl);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : V{"error"};
    };
    EXPECT_EQ(claim(one, {"x", "y"}, 400ms), (V{"x", "y"}));
    EXPECT_EQ(claim(two, {"y", "z"}, 10s), (V{"z"}));
    EXPECT_EQ(claim(one, {"x"}, 10s), (V{"x"}));  // renewed
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(claim(two, {"x", "y"}, 10s), (V{"y"}));
    EXPECT_EQ(claim(one, {"y", "z"}, 10s), V{});
}

}  // namespace
}  // namespace storage_test
