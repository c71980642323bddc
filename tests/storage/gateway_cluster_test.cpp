// Gateway processes started from the built binary over the shared services: the start-up
// check of each service, and several processes serving one bucket and one database.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <cstring>
#include <future>
#include <thread>

#include "cluster_support.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "quenlow_process.h"
#include "storage_support.h"

namespace storage_test {
namespace {

using namespace apptest;

TEST(GatewayCluster, AnUnreachableServiceStopsTheStartNamingIt) {
    struct Case {
        const char* name;
        std::string storage, extra, message;
    } cases[] = {
        {"object store",
         "  backend: s3\n  s3:\n    endpoint: http://127.0.0.1:1\n    bucket: files\n    access_key: a\n    "
         "secret_key: s\n",
         "",
         "Failed to initialize storage backend: object store http://127.0.0.1:1 bucket files: object store "
         "unreachable"},
        {"postgres", "  metadata: postgres\n  postgres:\n    url: host=127.0.0.1 port=1 dbname=q connect_timeout=2\n",
         "",
         "Failed to initialize storage backend: metadata database (PostgreSQL): failed to set up the PostgreSQL "
         "schema: "
         "PostgreSQL unreachable"},
        {"redis", "", "cluster:\n  redis_url: redis://127.0.0.1:1\n",
         "Failed to reach cluster.redis_url: Redis at 127.0.0.1:1 unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quenlow q;
        q.start(with_storage(q, c.storage, c.extra));
        EXPECT_EQ(q.wait_exit(20s), 1) << q.log();
        EXPECT_NE(q.log().find(c.message), std::string::npos) << q.log();
    }
}

// A blob on the Blossom port of a process on the object store, with no local copies kept (the
// way a blob too large for them is read): whole and in ranges, the stored bytes.
TEST(BlossomOnTheObjectStore, BlobsWithoutALocalCopyAreServedWhole) {
    if (!have_s3()) GTEST_SKIP() << "no object store in the environment (scripts/test-cluster.sh)";
    if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
    const auto s3 = test_s3_options();
    setenv("QUENLOW_S3_ACCESS_KEY", s3.access_key.c_str(), 1);
    setenv("QUENLOW_S3_SECRET_KEY", s3.secret_key.c_str(), 1);
    Quenlow q;
    std::string yaml = q.config("unified", true, true, false);
    const std::string blossom = "blossom_server:\n  enabled: true\n";
    yaml.insert(yaml.find(blossom) + blossom.size(), "  require_auth: false\n");
    const std::string anchor = "tracker:\n";
    yaml.insert(yaml.find(anchor), "  backend: s3\n  s3:\n    endpoint: " + s3.endpoint + "\n    region: " + s3.region +
                                       "\n    bucket: " + s3.bucket + "\n    prefix: " + fresh_prefix() +
                                       "\n  cache:\n    max_bytes: 0\n");
    q.start(yaml);
    ASSERT_TRUE(q.wait_for_port(q.blossom_port)) << q.log();

    const std::string content = pattern(300000, 5);
    const fs::path file = q.dir() / "blob.bin";
    std::ofstream(file, std::ios::binary) << content;
    const std::string base = "http://127.0.0.1:" + std::to_string(q.blossom_port) + "/";
    auto put = run_command("curl -sf -X PUT --data-binary @" + file.string() + " " + base + "upload");
    ASSERT_EQ(put.second, 0) << put.first << q.log();
    const std::string hash = crypto::sha256_hex(content);
    const struct {
        const char* range;
        std::string want;
    } cases[] = {
        {"", content}, {"-r 1000-200999", content.substr(1000, 200000)}, {"-r 299990-", content.substr(299990)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const fs::path out = q.dir() / "got.bin";
        auto got = run_command("curl -s -w '%{http_code}' " + std::string(c.range) + " -o " + out.string() + " " +
                               base + hash);
        EXPECT_EQ(got.first, std::string(*c.range ? "206" : "200")) << q.log();
        std::ifstream f(out, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == c.want) << "the bytes differ";
    }
}

constexpr const char* kToken = "cluster-session-token";
const std::string kOwner(64, 'c');

class ThreeGateways : public ::testing::Test {
protected:
    void SetUp() override { start_all(); }
    // Starts the three processes; settings go into their storage sections.
    void start_all(const std::string& settings = "", int64_t chunk_size = 1 << 20) {
        if (!have_s3() || !have_postgres()) GTEST_SKIP() << "no cluster in the environment (scripts/test-cluster.sh)";
        if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
        const auto s3 = test_s3_options();
        const std::string schema = fresh_schema();
        auto pool = new_test_pg_pool(schema, 1);  // creates the schema and its tables
        ASSERT_TRUE(pool);
        const std::string url = test_pg_url(schema);
        {
            pqxx::connection c(url);
            pqxx::work w(c);
            w.exec_params("INSERT INTO sessions (token, pubkey, expires_at) VALUES ($1, $2, now() + interval '1 day')",
                          crypto::sha256_hex(kToken), kOwner);
            w.commit();
        }
        url_ = url;
        storage_ = "  backend: s3\n  s3:\n    endpoint: " + s3.endpoint + "\n    region: " + s3.region +
                   "\n    bucket: " + s3.bucket + "\n    prefix: " + prefix_ +
                   "\n  metadata: postgres\n  postgres:\n    url: " + url + "\n    pool_size: 4\n";
        chunk_size_ = chunk_size;
        setenv("QUENLOW_S3_ACCESS_KEY", s3.access_key.c_str(), 1);
        setenv("QUENLOW_S3_SECRET_KEY", s3.secret_key.c_str(), 1);
        for (auto& q : gw_) q.start(with_storage(q, storage_ + settings, "", "", "gateway-only", chunk_size_));
        for (auto& q : gw_) ASSERT_TRUE(q.wait_for_port(q.gateway_port)) << q.log();
    }
    static std::string url(const Quenlow& q, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(q.gateway_port) + path;
    }
    // curl uploading a file through q; its output and exit status.
    static std::pair<std::string, int> upload(const Quenlow& q, const fs::path& file) {
        return run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" +
                           file.string() + "' " + url(q, "/api/upload"));
    }
    // The HTTP status of a download through q, the body written to out.
    static std::string download(const Quenlow& q, const std::string& hash, const fs::path& out = "/dev/null") {
        return run_command("curl -s -A Mozilla/5.0 -w '%{http_code}' -o '" + out.string() + "' " +
                           url(q, "/api/download/" + hash))
            .first;
    }

    const std::string prefix_ = fresh_prefix();
    std::string url_, storage_;
    int64_t chunk_size_ = 0;
    Quenlow gw_[3];
};

TEST_F(ThreeGateways, AFileUploadedThroughOneIsServedAndDeletedThroughTheOthers) {
    const std::string content = pattern((5u << 20) + 999, 11);  // several chunks
    const fs::path file = gw_[0].dir() / "upload.bin";
    std::ofstream(file, std::ios::binary) << content;
    auto up = run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" + file.string() +
                          "' " + url(gw_[0], "/api/upload"));
    ASSERT_EQ(up.second, 0) << up.first << gw_[0].log();
    auto answer = json::parse(up.first);
    ASSERT_TRUE(answer.ok()) << up.first;
    const std::string hash = (*answer)["file_hash"].get<std::string>();
    ASSERT_EQ(hash, crypto::sha256_hex(content));

    for (auto& q : gw_) {
        const fs::path out = q.dir() / "download.bin";
        auto got = run_command("curl -s -A Mozilla/5.0 -w '%{http_code}' -o '" + out.string() + "' " +
                               url(q, "/api/download/" + hash));
        std::ifstream f(out, std::ios::binary);
        ASSERT_EQ(got.first, "200") << std::ifstream(out).rdbuf() << q.log();
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == content) << "copy differs";
    }

    // The session made for one process is valid on the others: a delete through the third.
    auto del = run_command("curl -sf -X DELETE -H 'Authorization: Bearer " + std::string(kToken) + "' " +
                           url(gw_[2], "/api/users/me/files/" + hash));
    ASSERT_EQ(del.second, 0) << del.first << gw_[2].log();
    for (auto& q : gw_) {
        auto gone =
            run_command("curl -s -A Mozilla/5.0 -o /dev/null -w '%{http_code}' " + url(q, "/api/download/" + hash));
        EXPECT_EQ(gone.first, "404");  // no record of it is left anywhere
    }
}

// Two processes over one PostgreSQL with the admin API on: what an administrator does through
// one holds on the other.
class TwoAdminGateways : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_postgres()) GTEST_SKIP() << "no PostgreSQL in the environment (scripts/test-cluster.sh)";
        if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
        schema_ = fresh_schema();
        ASSERT_TRUE(new_test_pg_pool(schema_, 1));  // creates the schema and its tables
        sql("INSERT INTO sessions (token, pubkey, expires_at) VALUES ('" + crypto::sha256_hex(kAdminToken) + "', '" +
            k_admin_key_ + "', now() + interval '1 day'), ('" + crypto::sha256_hex(kToken) + "', '" + kOwner +
            "', now() + interval '1 day')");
        const std::string storage =
            "  metadata: postgres\n  postgres:\n    url: " + test_pg_url(schema_) + "\n    pool_size: 4\n";
        const std::string admin = "admin:\n  enabled: true\n  pubkeys: [\"" + k_admin_key_ + "\"]\n";
        for (auto& q : gw_) q.start(with_storage(q, storage, admin));
        for (auto& q : gw_) ASSERT_TRUE(q.wait_for_port(q.gateway_port)) << q.log();
    }
    void sql(const std::string& statement) {
        pqxx::connection c(test_pg_url(schema_));
        pqxx::work w(c);
        w.exec(statement);
        w.commit();
    }
    bool cleanup_lock_held() {
        pqxx::connection c(test_pg_url(schema_));
        pqxx::nontransaction n(c);
        return n
            .exec_params(
                "SELECT EXISTS(SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted "
                "AND objsubid = 2 AND objid::BIGINT = (hashtext($1)::BIGINT & 4294967295))",
                schema_)[0][0]
            .as<bool>();
    }
    // The status and body of a request with the token as bearer.
    static std::pair<int, std::string> call(const Quenlow& q, const std::string& method, const std::string& path,
                                            const std::string& token, const std::string& body = "") {
        auto r = run_command("curl -s -X " + method + " -H 'Authorization: Bearer " + token +
                             "' -H 'Content-Type: application/json' " + (body.empty() ? "" : "-d '" + body + "' ") +
                             "-w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(q.gateway_port) + "/api" + path);
        const auto nl = r.first.rfind('\n');
        if (nl == std::string::npos) return {0, r.first};
        return {std::atoi(r.first.c_str() + nl + 1), r.first.substr(0, nl)};
    }

    static constexpr const char* kAdminToken = "cluster-admin-token";
    const std::string k_admin_key_ = std::string(64, 'a');
    std::string schema_;
    Quenlow gw_[2];
};

TEST_F(TwoAdminGateways, ABanThroughOneEndsTheSessionOnTheOtherAndCleanupsRunOneAtATime) {
    ASSERT_EQ(call(gw_[1], "GET", "/users/me/files", kToken).first, 200);
    auto ban = call(gw_[0], "POST", "/admin/users/" + kOwner + "/ban", kAdminToken, R"({"reason":"spam"})");
    ASSERT_EQ(ban.first, 200) << ban.second << gw_[0].log();
    EXPECT_EQ(call(gw_[1], "GET", "/users/me/files", kToken).first, 401);
    auto stats = json::parse(call(gw_[1], "GET", "/admin/stats", kAdminToken).second);
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ((*stats)["banned_users"], 1);
    auto logs = call(gw_[1], "GET", "/admin/logs?limit=100", kAdminToken);
    EXPECT_NE(logs.second.find("\"ban_user\""), std::string::npos) << logs.second;

    // Enough inactive users that the first clean-up is still deleting them when the second
    // request arrives at the other process.
    sql("INSERT INTO users (pubkey, last_login) SELECT md5(i::TEXT) || md5(i::TEXT), now() - interval '400 days' "
        "FROM generate_series(1, 4000) i");
    const std::string cleanup = R"({"operation":"inactive_users","max_age":"30"})";
    auto first =
        std::async(std::launch::async, [&] { return call(gw_[0], "POST", "/admin/cleanup", kAdminToken, cleanup); });
    bool held = false;
    while (!held && first.wait_for(5ms) != std::future_status::ready) held = cleanup_lock_held();
    ASSERT_TRUE(held) << "the first clean-up ended before it was seen running";
    auto second = call(gw_[1], "POST", "/admin/cleanup", kAdminToken, cleanup);
    EXPECT_EQ(second.first, 409) << second.second;
    EXPECT_EQ(second.second, "Cleanup already running\n");
    auto done = first.get();
    ASSERT_EQ(done.first, 200) << done.second;
    auto result = json::parse(done.second);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ((*result)["result"]["deleted_count"], 4000);
    // Released with the first one's end.
    EXPECT_EQ(call(gw_[1], "POST", "/admin/cleanup", kAdminToken, cleanup).first, 200);
}

// Gateways with chunks larger than one part of the object store, so that a large upload
// stages its chunks as multipart uploads and staging objects before it publishes any.
class KilledGateway : public ThreeGateways {
protected:
    void SetUp() override { start_all("", 8 << 20); }

    // Staging objects and unfinished multipart uploads under the gateways' prefix.
    int staging() {
        int n = 0;
        EXPECT_TRUE(s3_.list(prefix_ + "staging/", [&](const storage::S3Object&) { return ++n, true; }));
        EXPECT_TRUE(s3_.list_multipart(prefix_ + "staging/",
                                       [&](const storage::S3Object&, const std::string&) { return ++n, true; }));
        return n;
    }
    int leases() {
        int n = 0;
        EXPECT_TRUE(s3_.list(prefix_ + "staging-leases/", [&](const storage::S3Object&) { return ++n, true; }));
        return n;
    }

    storage::S3Client s3_{test_s3_options()};
};

// kill -9 of the gateway storing a large upload, once the upload has staged part of its
// content: the other gateways serve throughout, nothing of the upload is visible under any
// name, and the restarted process's sweeper removes the staging the killed one left.
TEST_F(KilledGateway, AKillMidUploadLeavesNothingVisibleAndItsStagingIsSwept) {
    using Clock = std::chrono::steady_clock;
    const std::string small = pattern((2u << 20) + 5, 21);
    const fs::path small_file = gw_[1].dir() / "small.bin";
    std::ofstream(small_file, std::ios::binary) << small;
    auto up = upload(gw_[1], small_file);
    ASSERT_EQ(up.second, 0) << up.first << gw_[1].log();
    const std::string small_hash = crypto::sha256_hex(small);

    // 500 MiB that no earlier run stored: a random seed for every mebibyte.
    constexpr int kMiB = 500;
    const fs::path big_file = gw_[0].dir() / "big.bin";
    crypto::Hasher whole(crypto::Hasher::Kind::sha256);
    {
        std::ofstream out(big_file, std::ios::binary);
        const unsigned seed = static_cast<unsigned>(crypto::random_bytes(1)[0]) << 16;
        for (int i = 0; i < kMiB; ++i) {
            const std::string block = pattern(1 << 20, seed + static_cast<unsigned>(i));
            whole.update(block);
            out << block;
        }
    }
    const std::string big_hash = whole.final_hex();

    const auto started = Clock::now();
    std::thread uploader([&] { (void)upload(gw_[0], big_file); });
    // Killed once the store is staging a chunk: in the middle of writing to the store, with
    // earlier chunks already published under their names.
    bool mid_upload = false;
    while (!mid_upload && Clock::now() - started < 120s) {
        if (staging() < 1) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        // Frozen, the process cannot finish what it is staging: killed only if some is still there.
        gw_[0].signal(SIGSTOP);
        mid_upload = staging() >= 1;
        if (!mid_upload) gw_[0].signal(SIGCONT);
    }
    EXPECT_EQ(download(gw_[2], small_hash), "200") << "no download during the upload";
    const auto killed_after = Clock::now() - started;
    EXPECT_EQ(gw_[0].stop(SIGKILL), 128 + SIGKILL);
    uploader.join();
    ASSERT_TRUE(mid_upload) << "the upload never reached the store\n" << gw_[0].log();
    std::cout << "killed " << std::chrono::duration_cast<std::chrono::milliseconds>(killed_after).count()
              << " ms into the upload, with " << staging() << " staging objects" << std::endl;

    // The others keep serving, and none of them knows the upload.
    for (Quenlow* q : {&gw_[1], &gw_[2]}) {
        const fs::path out = q->dir() / "small.out";
        EXPECT_EQ(download(*q, small_hash, out), "200") << q->log();
        std::ifstream f(out, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == small) << "copy differs";
        const std::string status = download(*q, big_hash);
        EXPECT_TRUE(status == "404" || status == "403") << status;
    }
    for (const char* dir : {"blobs/", "chunks/"}) {
        auto there = s3_.head(prefix_ + dir + big_hash);
        ASSERT_TRUE(there) << there.error().message();
        EXPECT_FALSE(there->has_value()) << dir << big_hash;
    }
    // Every object under a content name holds the bytes of that name: what no row references
    // is read back and hashed.
    pqxx::connection db(url_);
    pqxx::nontransaction n(db);
    EXPECT_EQ(n.exec_params("SELECT COUNT(*) FROM files WHERE hash = $1", big_hash)[0][0].as<int>(), 0);
    for (const char* dir : {"blobs/", "chunks/"}) {
        std::vector<std::string> names;
        ASSERT_TRUE(s3_.list(prefix_ + dir, [&](const storage::S3Object& o) {
            names.push_back(o.key.substr(prefix_.size() + std::strlen(dir)));
            return true;
        }));
        for (const auto& name : names) {
            const bool referenced = n.exec_params(
                                         "SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = $1) OR "
                                         "EXISTS(SELECT 1 FROM blobs WHERE hash = $1)",
                                         name)[0][0]
                                        .as<bool>();
            if (referenced) continue;
            auto size = s3_.head(prefix_ + dir + name);
            ASSERT_TRUE(size && *size);
            std::string bytes(static_cast<std::size_t>(**size), '\0');
            ASSERT_EQ(*s3_.get_range(prefix_ + dir + name, 0, bytes.data(), bytes.size()), bytes.size());
            EXPECT_EQ(crypto::sha256_hex(bytes), name) << "torn content under " << dir << name;
        }
    }

    // Restarted with a short grace period, its sweeper removes the abandoned staging on one of
    // its passes.
    ASSERT_GT(staging(), 0);
    gw_[0].start(with_storage(gw_[0], storage_ + "  staging_grace: 2s\n  sweep_interval: 1s\n", "", "", "gateway-only",
                              chunk_size_));
    ASSERT_TRUE(gw_[0].wait_for_port(gw_[0].gateway_port)) << gw_[0].log();
    const auto restarted = Clock::now();
    int left = 0;
    while ((left = staging()) > 0 && Clock::now() - restarted < 30s) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(left, 0) << gw_[0].log();
    EXPECT_TRUE(gw_[0].wait_for_log("abandoned staging objects")) << gw_[0].log();
    EXPECT_EQ(download(gw_[0], small_hash), "200");
}

}  // namespace
}  // namespace storage_test

namespace storage_test {
namespace {

// Processes that sweep staging older than two seconds, twice a second, storing chunks of 16 MiB
// (each one staged as a multipart upload).
class ShortStagingGrace : public KilledGateway {
protected:
    void SetUp() override { start_all("  staging_grace: 2s\n  sweep_interval: 500ms\n", 16 << 20); }
};

// An upload trickling in for several grace periods keeps its staging: the other processes'
// sweeps leave it while its process renews the lease, and the file arrives whole.
TEST_F(ShortStagingGrace, ASlowUploadOutlivesTheGraceOfEveryProcessesSweep) {
    // Its one chunk's multipart upload lives from about 2.5 s to 8 s into the upload.
    const std::string content = pattern((16u << 20) - 3, 31);
    const fs::path file = gw_[0].dir() / "slow.bin";
    std::ofstream(file, std::ios::binary) << content;
    auto up = run_command("curl -sf --limit-rate 2M -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" +
                          file.string() + "' " + url(gw_[0], "/api/upload"));
    ASSERT_EQ(up.second, 0) << up.first << gw_[0].log() << gw_[1].log();
    const std::string hash = crypto::sha256_hex(content);
    const fs::path out = gw_[1].dir() / "slow.out";
    ASSERT_EQ(download(gw_[1], hash, out), "200") << gw_[1].log();
    std::ifstream f(out, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == content) << "copy differs";
    // Nothing is left behind: no staging and no lease.
    int left = 0;
    for (int i = 0; i < 50 && (left = staging() + leases()) > 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace storage_test
