// Two gateway processes over one bucket, one database and a Redis of the test's own: each keeps
// the files rows it has read in memory, and a change made through one process is never answered
// from the other's stale copy, with Redis up or stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cluster_support.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "quenlow_process.h"
#include "storage_support.h"

namespace storage_test {
namespace {

using namespace apptest;
using namespace std::chrono_literals;

constexpr const char* kToken = "row-cache-session-token";
const std::string kOwner(64, 'e');

class SharedRowCache : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_s3() || !have_postgres()) GTEST_SKIP() << "no cluster in the environment (scripts/test-cluster.sh)";
        if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
        if (!redis_.start()) GTEST_SKIP() << "redis-server is not installed";
        procs_.start(2, "", "cluster:\n  redis_url: " + redis_.url() + "\n");
        procs_.add_session(kToken, kOwner);
        for (auto& q : procs_.gw) ASSERT_TRUE(wait_live(*q, true)) << q->log();
    }

    Quenlow& a() { return *procs_.gw[0]; }
    Quenlow& b() { return *procs_.gw[1]; }
    std::string at(const Quenlow& q, const std::string& path) { return GatewayProcesses::url(q, path); }

    // A chunked upload through q; its file hash.
    std::string upload(Quenlow& q, int seed) {
        const std::string content = pattern((2u << 20) + 77, seed);
        const fs::path file = q.dir() / ("upload" + std::to_string(seed) + ".bin");
        std::ofstream(file, std::ios::binary) << content;
        auto up = run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" +
                              file.string() + "' " + at(q, "/api/upload"));
        EXPECT_EQ(up.second, 0) << up.first << q.log();
        return crypto::sha256_hex(content);
    }
    // The status of an anonymous 256 KiB WebSeed range and of a download through q.
    std::string webseed(const Quenlow& q, const std::string& hash, bool owner = false) {
        const std::string auth = owner ? "-H 'Authorization: Bearer " + std::string(kToken) + "' " : "";
        return run_command("curl -s -A Mozilla/5.0 -o /dev/null -w '%{http_code}' -r 262144-524287 " + auth +
                           at(q, "/api/webseed/" + hash))
            .first;
    }
    std::string download(const Quenlow& q, const std::string& hash) {
        return run_command("curl -s -A Mozilla/5.0 -o /dev/null -w '%{http_code}' " + at(q, "/api/download/" + hash))
            .first;
    }
    // Reads through q until its cache holds the file's row (a lookup fills it, the next read uses it).
    void warm(const Quenlow& q, const std::string& hash) {
        for (int i = 0; i < 3; ++i) ASSERT_EQ(webseed(q, hash), "206") << q.log();
        ASSERT_EQ(download(q, hash), "200") << q.log();
    }
    std::string change(const Quenlow& q, const std::string& method, const std::string& path,
                       const std::string& body = "") {
        return run_command("curl -s -o /dev/null -w '%{http_code}' -X " + method + " -H 'Authorization: Bearer " +
                           std::string(kToken) + "' -H 'Content-Type: application/json'" +
                           (body.empty() ? "" : " -d '" + body + "'") + " " + at(q, path))
            .first;
    }
    bool wait_live(const Quenlow& q, bool live, std::chrono::milliseconds limit = 10s) {
        const std::string want = std::string("\nquenlow_file_row_cache_live ") + (live ? "1\n" : "0\n");
        for (auto waited = 0ms; waited < limit; waited += 50ms) {
            if (http_get(q.gateway_port, "/metrics").find(want) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    PrivateRedis redis_;
    GatewayProcesses procs_;
};

TEST_F(SharedRowCache, AChangeThroughOneProcessIsSeenByTheOtherAtOnce) {
    struct Case {
        const char* name;
        std::string method, path_suffix, body;
        std::string anonymous_after, owner_after;
    } cases[] = {
        {"made private", "PUT", "/access", R"({"access_level":"private"})", "403", "206"},
        {"deleted", "DELETE", "", "", "404", "404"},
    };
    int seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hash = upload(a(), ++seed);
        warm(b(), hash);
        ASSERT_EQ(change(a(), c.method, "/api/users/me/files/" + hash + c.path_suffix, c.body), "200") << a().log();
        EXPECT_EQ(webseed(b(), hash), c.anonymous_after);
        EXPECT_EQ(download(b(), hash), c.anonymous_after);
        EXPECT_EQ(webseed(b(), hash, true), c.owner_after);
    }
}

TEST_F(SharedRowCache, WithRedisStoppedNothingStaleIsServedAndTheCacheReturnsWithIt) {
    const std::string first = upload(a(), 50);
    warm(b(), first);
    redis_.stop();
    ASSERT_TRUE(wait_live(b(), false)) << "the cache stays in use without Redis";
    ASSERT_EQ(change(a(), "DELETE", "/api/users/me/files/" + first), "200") << a().log();
    EXPECT_EQ(webseed(b(), first), "404");
    EXPECT_EQ(download(b(), first), "404");

    // Back: each process subscribes again and starts from an empty cache, which changes reach.
    ASSERT_TRUE(redis_.start());
    for (auto& q : procs_.gw) ASSERT_TRUE(wait_live(*q, true)) << q->log();
    const std::string second = upload(a(), 51);
    warm(b(), second);
    ASSERT_EQ(change(a(), "DELETE", "/api/users/me/files/" + second), "200") << a().log();
    EXPECT_EQ(webseed(b(), second), "404");
}

}  // namespace
}  // namespace storage_test
