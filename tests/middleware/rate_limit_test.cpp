/*
 * Drives the rate limiting middleware through a fake gateway and checks which requests pass, which
 * get 429 and what the headers say. Uploads draw on a bucket per client address, downloads on one
 * shared bucket and streams on a bucket per file hash. Token levels follow a fake clock that tests
 * advance by hand, so the expected counts are exact, while the background cleanup task is tested
 * in real time. The later tests leave the gateway out and exercise hash extraction, config
 * defaults, the limiter's lifetime and the token bucket directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_fakes.h"
#include "middleware/rate_limit.h"
#include "middleware_support.h"

namespace {

using namespace std::chrono_literals;
using mwtest::FakeWriter;
using mwtest::RequestSpec;

// The refusal checks compare these bodies character for character, so a change in wording or
// spacing on either side fails them.
const std::string kUploadBody = R"({"error": "Upload rate limit exceeded. Please try again later."})";
const std::string kDownloadBody = R"({"error": "Global download rate limit exceeded. Please try again later."})";
const std::string kStreamBody = R"({"error": "Stream rate limit exceeded for this file. Please try again later."})";

// A frozen clock makes the fill exact: nothing flows back unless the test advances time.
class RateLimitTest : public ::testing::Test {
protected:
    // Declaration order matters here: members are built top to bottom, the limiter takes its time
    // from clock_, and gw_ is built from the dereferenced limiter. Destruction runs in reverse, so
    // the clock goes last.
    mwtest::FakeClock clock_;
    std::unique_ptr<middleware::RateLimiter> limiter_ =
        middleware::NewRateLimiter(std::nullopt, http::TrustedProxies::defaults(), clock_.clock());
    mwtest::GatewayRouter gw_{*limiter_};

    // The Authorization header is added to every upload, because without one the route answers 401
    // once the limiter has let the request through. remote is "address:port".
    static RequestSpec upload(std::string remote, std::vector<std::pair<std::string, std::string>> extra = {}) {
        extra.emplace_back("Authorization", "Bearer x");
        return {.method = "POST", .target = "/api/upload", .headers = std::move(extra), .remote = std::move(remote)};
    }
};

// Checks a refusal in full. retry is the expected header text and not the time to the next token:
// uploads expect "60" although one token is back after a second.
void expect_refused(const FakeWriter& w, const std::string& limit, const std::string& retry, const std::string& body) {
    EXPECT_EQ(w.status(), 429);
    EXPECT_EQ(w.body(), body);
    EXPECT_EQ(w.sent().get("Content-Type"), "application/json");
    EXPECT_EQ(w.sent().get("X-RateLimit-Limit"), limit);
    EXPECT_EQ(w.sent().get("X-RateLimit-Remaining"), "0");
    EXPECT_EQ(w.sent().get("Retry-After"), retry);
    // The global chain ran first.
    EXPECT_EQ(w.sent().get("X-Frame-Options"), "DENY");
    EXPECT_TRUE(w.sent().has("Content-Security-Policy"));
    EXPECT_FALSE(w.sent().has("Access-Control-Allow-Credentials"));
}

TEST_F(RateLimitTest, UploadBucketPerAddress) {
    // The burst is 5, so the first request leaves 4 tokens and the fifth leaves 0 but still
    // passes.
    for (int i = 0; i < 5; ++i) {
        FakeWriter w = gw_.serve(upload("203.0.113.7:1000"));
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.sent().get("X-RateLimit-Limit"), "5");
        EXPECT_EQ(w.sent().get("X-RateLimit-Remaining"), std::to_string(4 - i));
        EXPECT_FALSE(w.sent().has("Retry-After"));
    }
    // The port differs from the earlier requests but the bucket is the same one, so only the
    // address forms the key.
    expect_refused(gw_.serve(upload("203.0.113.7:2000")), "5", "60", kUploadBody);
    // Still 5 after six requests: a refused one never reaches the handler behind the limiter.
    EXPECT_EQ(gw_.seen.calls, 5);

    // Another address has its own full bucket.
    EXPECT_EQ(gw_.serve(upload("198.51.100.1:1")).sent().get("X-RateLimit-Remaining"), "4");

    // One second brings back one token at the default rate, and only one.
    clock_.advance(1s);
    // The empty bucket gained 1 s x 1 token, and this request spends it, leaving 0. The next one
    // fails because the clock has not moved since.
    FakeWriter again = gw_.serve(upload("203.0.113.7:1000"));
    EXPECT_EQ(again.status(), 200);
    EXPECT_EQ(again.sent().get("X-RateLimit-Remaining"), "0");
    EXPECT_EQ(gw_.serve(upload("203.0.113.7:1000")).status(), 429);
}

TEST_F(RateLimitTest, UploadLimitSitsInFrontOfAuthentication) {
    RequestSpec anon{.method = "POST", .target = "/api/upload"};
    // Requests that fail authentication still cost a token each. That is why the sixth gets 429
    // and not another 401.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gw_.serve(anon).status(), 401);
    expect_refused(gw_.serve(anon), "5", "60", kUploadBody);
}

TEST_F(RateLimitTest, ForgedForwardingHeadersFromAnUntrustedAddressAreIgnored) {
    for (int i = 0; i < 5; ++i) {
        // The forged addresses change on every turn. If they were believed, each request would
        // open a fresh bucket and the sixth would pass.
        FakeWriter w = gw_.serve(upload("203.0.113.7:1000", {{"X-Forwarded-For", "10.9.9." + std::to_string(i)},
                                                             {"X-Real-IP", "10.8.8." + std::to_string(i)}}));
        EXPECT_EQ(w.status(), 200);
    }
    EXPECT_EQ(gw_.serve(upload("203.0.113.7:1000", {{"X-Forwarded-For", "10.9.9.99"}})).status(), 429);
}

TEST_F(RateLimitTest, ClientsBehindATrustedProxyKeyOnTheirForwardedAddress) {
    auto via_proxy = [&](const std::string& xff) {
        return gw_.serve(upload("127.0.0.1:40000", {{"X-Forwarded-For", xff}}));
    };
    // The peer is loopback, which the default proxy list trusts, so the key comes from the
    // forwarding header and not from 127.0.0.1.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(via_proxy("198.51.100.1").status(), 200);
    // Same client address, and a forged entry to its left changes nothing.
    expect_refused(via_proxy("6.6.6.6, 198.51.100.1"), "5", "60", kUploadBody);
    // This spends the first of five tokens for 198.51.100.2. The X-Real-IP request at the end
    // names the same address and so finds 4 left and reports 3, which shows that both headers lead
    // to one bucket.
    EXPECT_EQ(via_proxy("198.51.100.2").sent().get("X-RateLimit-Remaining"), "4");
    // The proxy itself is a different key from the clients behind it.
    EXPECT_EQ(gw_.serve(upload("127.0.0.1:40000")).sent().get("X-RateLimit-Remaining"), "4");
    // IPv6 loopback proxy, forwarding header with X-Real-IP only.
    EXPECT_EQ(gw_.serve(upload("[::1]:40000", {{"X-Real-IP", "198.51.100.2"}})).sent().get("X-RateLimit-Remaining"),
              "3");
}

TEST_F(RateLimitTest, DownloadBucketIsSharedByEveryone) {
    for (int i = 0; i < 100; ++i) {
        // Address changes on every request and the path alternates, so only a bucket common to all
        // clients and files can count down evenly from 99 to 0.
        FakeWriter w = gw_.serve({.target = i % 2 ? "/api/download/aa" : "/api/download/bb",
                                  .remote = "192.0.2." + std::to_string(i) + ":80"});
        ASSERT_EQ(w.status(), 200) << i;
        EXPECT_EQ(w.sent().get("X-RateLimit-Limit"), "100");
        EXPECT_EQ(w.sent().get("X-RateLimit-Remaining"), std::to_string(99 - i));
    }
    expect_refused(gw_.serve({.target = "/api/download/cc", .remote = "198.51.100.9:1"}), "100", "10", kDownloadBody);
}

TEST_F(RateLimitTest, StreamBucketPerFileHash) {
    // No "files" segment and no hash parameter: not limited at all.
    for (int i = 0; i < 30; ++i) {
        // Thirty requests exceed the stream burst of 20, so a bucket shared by requests without a
        // hash would have run dry here.
        FakeWriter w = gw_.serve({.target = "/api/stream/abc"});
        ASSERT_EQ(w.status(), 200);
        EXPECT_FALSE(w.sent().has("X-RateLimit-Limit"));
        EXPECT_FALSE(w.sent().has("X-RateLimit-Remaining"));
    }
    for (int i = 0; i < 20; ++i) {
        FakeWriter w = gw_.serve({.target = "/api/stream/abc?hash=X"});
        ASSERT_EQ(w.status(), 200);
        EXPECT_EQ(w.sent().get("X-RateLimit-Limit"), "20");
        EXPECT_EQ(w.sent().get("X-RateLimit-Remaining"), std::to_string(19 - i));
    }
    // A different path with the same hash is refused: the hash is the key, not the path.
    expect_refused(gw_.serve({.target = "/api/stream/other?hash=X"}), "20", "5", kStreamBody);
    // file_hash reaches the same bucket; another file is unaffected.
    EXPECT_EQ(gw_.serve({.target = "/api/stream/abc?file_hash=X"}).status(), 429);
    EXPECT_EQ(gw_.serve({.target = "/api/stream/abc?hash=Y"}).status(), 200);
    // 0.1 s x 10 tokens per second gives exactly the one token that the next request needs.
    clock_.advance(100ms);  // 10 tokens per second
    EXPECT_EQ(gw_.serve({.target = "/api/stream/abc?hash=X"}).status(), 200);
}

// Tokens are never handed out twice, and one key gets one bucket, however requests interleave.
TEST_F(RateLimitTest, ConcurrentRequestsShareBucketsExactly) {
    std::atomic<int> downloads{0}, uploads{0};
    http::Handler ok = http::inline_handler([](http::ResponseWriter& w, http::Request&) { w.write("ok"); });
    // The handlers are wrapped directly, without the gateway, so neither authentication nor
    // routing affects the counts.
    http::Handler dl = limiter_->DownloadMiddleware(ok);
    http::Handler up = limiter_->UploadMiddleware(ok);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds only because all threads are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                FakeWriter w1, w2;
                http::Request r1 = mwtest::make_request({.remote = "192.0.2." + std::to_string(t) + ":1"});
                http::Request r2 = mwtest::make_request({.remote = "198.51.100.1:" + std::to_string(t)});
                testsupport::serve(dl, w1, r1);
                testsupport::serve(up, w2, r2);
                if (w1.status() == 200) ++downloads;
                if (w2.status() == 200) ++uploads;
            }
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads x 40 turns make 320 requests per handler. With the clock frozen nothing refills,
    // so exactly the bursts get through: 100 downloads from eight addresses, and 5 uploads from
    // one address on eight ports.
    EXPECT_EQ(downloads.load(), 100);
    EXPECT_EQ(uploads.load(), 5);
    EXPECT_EQ(limiter_->upload_limiter_count(), 1u);
}

TEST(ExtractFileHash, PathSegmentThenQuery) {
    struct Case {
        std::string target;
        std::optional<std::string> want;
    };
    // The segment after the first "files" wins over the query, even if it is itself "files". When
    // it is missing or empty the query decides: hash first, then file_hash, with an empty value
    // counting as absent. Without a hash the result is nullopt.
    const std::vector<Case> cases = {
        {"/api/users/me/files/X/access", "X"},
        {"/api/users/me/files/X", "X"},
        {"/api/files", std::nullopt},
        {"/api/files/", std::nullopt},
        {"/files/A?hash=B", "A"},
        {"/api/files?hash=B", "B"},
        {"/a/files/files/b", "files"},
        {"/api/stream/abc", std::nullopt},
        {"/api/stream/abc?hash=X", "X"},
        {"/api/stream/abc?file_hash=Y", "Y"},
        {"/api/stream/abc?hash=&file_hash=Y", "Y"},
        {"/api/stream/abc?hash=X&file_hash=Y", "X"},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) {
        http::Request req = mwtest::make_request({.target = c.target});
        EXPECT_EQ(middleware::extractFileHash(req), c.want) << c.target;
    }
}

TEST(NewRateLimiter, DefaultsFillNonPositiveFields) {
    auto d = middleware::NewRateLimiter();
    const auto& c = d->config();
    EXPECT_EQ(c.UploadRatePerIP, 1);
    EXPECT_EQ(c.UploadBurstPerIP, 5);
    EXPECT_EQ(c.DownloadRate, 50);
    EXPECT_EQ(c.DownloadBurst, 100);
    EXPECT_EQ(c.StreamRatePerFile, 10);
    EXPECT_EQ(c.StreamBurstPerFile, 20);
    EXPECT_EQ(c.CleanupInterval, 5min);
    EXPECT_EQ(c.LimiterTTL, 15min);

    // Each field is judged on its own: zero or negative values take the default, positive ones
    // stay. So DownloadRate keeps 7 while the DownloadBurst beside it becomes 100.
    middleware::RateLimitConfig in{.UploadRatePerIP = 0,
                                   .UploadBurstPerIP = -1,
                                   .DownloadRate = 7,
                                   .DownloadBurst = 0,
                                   .StreamRatePerFile = -2,
                                   .StreamBurstPerFile = 3,
                                   .CleanupInterval = 0s,
                                   .LimiterTTL = 1min};
    auto l = middleware::NewRateLimiter(in);
    const auto& got = l->config();
    EXPECT_EQ(got.UploadRatePerIP, 1);
    EXPECT_EQ(got.UploadBurstPerIP, 5);
    EXPECT_EQ(got.DownloadRate, 7);
    EXPECT_EQ(got.DownloadBurst, 100);
    EXPECT_EQ(got.StreamRatePerFile, 10);
    EXPECT_EQ(got.StreamBurstPerFile, 3);
    EXPECT_EQ(got.CleanupInterval, 5min);
    EXPECT_EQ(got.LimiterTTL, 1min);
}

TEST_F(RateLimitTest, CleanupRemovesOnlyBucketsThatRefilledCompletely) {
    gw_.serve(upload("198.51.100.1:1"));
    gw_.serve(upload("198.51.100.2:1"));
    gw_.serve(upload("198.51.100.2:1"));
    gw_.serve({.target = "/api/stream/s?hash=X"});
    gw_.serve({.target = "/api/users/me/files/Z/access"});  // not a limited route: no bucket
    ASSERT_EQ(limiter_->upload_limiter_count(), 2u);
    ASSERT_EQ(limiter_->stream_limiter_count(), 1u);

    clock_.advance(500ms);  // upload fills 4.5 and 3.5; stream is full again (19 + 5)
    // Dropping a full bucket loses nothing, since a new one starts full as well. Dropping a partly
    // filled one would give its client tokens early.
    limiter_->cleanup();
    EXPECT_EQ(limiter_->upload_limiter_count(), 2u);
    EXPECT_EQ(limiter_->stream_limiter_count(), 0u);

    clock_.advance(500ms);  // first address full, second at 4.5
    limiter_->cleanup();
    EXPECT_EQ(limiter_->upload_limiter_count(), 1u);

    // The removed address starts over with a full bucket; the kept one kept its level.
    EXPECT_EQ(gw_.serve(upload("198.51.100.1:1")).sent().get("X-RateLimit-Remaining"), "4");
    // Two takes left 3 tokens and the full second added 1, so this take goes from 4 to 3. A
    // recreated bucket would report 4.
    EXPECT_EQ(gw_.serve(upload("198.51.100.2:1")).sent().get("X-RateLimit-Remaining"), "3");
    EXPECT_EQ(limiter_->upload_limiter_count(), 2u);
}

TEST(RateLimiterTask, BackgroundCleanupRunsEveryInterval) {
    mwtest::FakeClock clock;
    middleware::RateLimitConfig cfg;
    // The interval runs in real time, while refill follows the fake clock. Both buckets therefore
    // stay below full, however often cleanup runs, until the clock is advanced.
    cfg.CleanupInterval = 5ms;
    auto limiter = middleware::NewRateLimiter(cfg, {}, clock.clock());
    ASSERT_TRUE(limiter->getUploadLimiter("a")->take());
    ASSERT_TRUE(limiter->getStreamLimiter("h")->take());
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(limiter->upload_limiter_count(), 1u);  // not refilled while the clock stands still
    clock.advance(1h);
    // Polls for up to 400 x 5 ms, about two seconds, and stops as soon as both maps are empty, so
    // a slow machine does not fail the test.
    for (int i = 0; i < 400 && (limiter->upload_limiter_count() + limiter->stream_limiter_count()) > 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(limiter->upload_limiter_count(), 0u);
    EXPECT_EQ(limiter->stream_limiter_count(), 0u);
}

TEST(RateLimiterTask, DestructionStopsTheTaskAtOnceAndHandlersOutliveIt) {
    http::Handler h;
    auto start = std::chrono::steady_clock::now();
    {
        auto limiter = middleware::NewRateLimiter();  // 5-minute interval
        // h is declared outside the block and is called after the limiter is gone, so the handler
        // must not depend on the limiter object.
        h = limiter->DownloadMiddleware(
            http::inline_handler([](http::ResponseWriter& w, http::Request&) { w.write("ok"); }));
    }
    // The interval is five minutes, so finishing within a second means that destruction does not
    // wait for the next cleanup.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    FakeWriter w;
    http::Request req = mwtest::make_request({.target = "/api/download/x"});
    testsupport::serve(h, w, req);
    EXPECT_EQ(w.status(), 200);
    // 100 - 1 = 99: the handler still counts against its bucket after the limiter's destruction.
    EXPECT_EQ(w.sent().get("X-RateLimit-Remaining"), "99");
}

TEST(TokenBucket, ContinuousRefillCappedAtCapacity) {
    mwtest::FakeClock clock;
    // Two tokens per second, capacity three. take() returns what is left after the take, or
    // nullopt when less than one whole token is there, so a result of 0.0 is a success.
    middleware::TokenBucket b(2.0, 3, clock.clock());
    EXPECT_DOUBLE_EQ(b.tokens(), 3.0);
    EXPECT_EQ(b.take(), 2.0);
    EXPECT_EQ(b.take(), 1.0);
    EXPECT_EQ(b.take(), 0.0);
    EXPECT_EQ(b.take(), std::nullopt);
    clock.advance(250ms);  // half a token: still refused, and the half is not lost
    EXPECT_EQ(b.take(), std::nullopt);
    EXPECT_DOUBLE_EQ(b.tokens(), 0.5);
    // The half token kept from before plus 0.25 s x 2 makes exactly one, and taking it leaves 0.
    clock.advance(250ms);
    EXPECT_EQ(b.take(), 0.0);
    // An hour would add 7200 tokens, but the level stops at the capacity of 3.
    clock.advance(1h);
    EXPECT_DOUBLE_EQ(b.tokens(), 3.0);
}

// Loops take from one bucket at once (the server-wide download limit): together they get
// exactly what it holds, never a token twice.
TEST(TokenBucket, ConcurrentTakesGetExactlyTheCapacity) {
    mwtest::FakeClock clock;
    // The refill rate is negligible and the clock stands still too, so the 5000 starting tokens
    // are all there is.
    middleware::TokenBucket b(1e-9, 5000, clock.clock());
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // 8 x 1000 = 8000 attempts compete for 5000 tokens, so the bucket must run out. The
            // condition tests whether a value is present, which means the take that leaves 0 is
            // counted too.
            for (int i = 0; i < 1000; ++i)
                if (b.take()) taken.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 5000);
    EXPECT_LT(b.tokens(), 1.0);
}

}  // namespace
