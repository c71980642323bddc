// Gateway processes started from the built binary over the shared services: the start-up
// check of each service, and several processes serving one bucket and one database.
#include <gtest/gtest.h>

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
         "  backend: s3\n  s3:\n    endpoint: http://127.0.0.1:1\n    bucket: files\n    access_key: a\n    secret_key: s\n", "",
         "Failed to initialize storage backend: object store http://127.0.0.1:1 bucket files: object store unreachable"},
        {"postgres", "  metadata: postgres\n  postgres:\n    url: host=127.0.0.1 port=1 dbname=q connect_timeout=2\n", "",
         "Failed to initialize storage backend: metadata database (PostgreSQL): failed to set up the PostgreSQL schema: "
         "PostgreSQL unreachable"},
        {"redis", "", "cluster:\n  redis_url: redis://127.0.0.1:1\n",
         "Failed to reach cluster.redis_url: Redis at 127.0.0.1:1 unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quenlow q;
        q.start(WithStorage(q, c.storage, c.extra));
        EXPECT_EQ(q.wait_exit(20s), 1) << q.log();
        EXPECT_NE(q.log().find(c.message), std::string::npos) << q.log();
    }
}

constexpr const char* kToken = "cluster-session-token";
const std::string kOwner(64, 'c');

class ThreeGateways : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveS3() || !HavePostgres()) GTEST_SKIP() << "no cluster in the environment (scripts/test-cluster.sh)";
        if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
        ASSERT_NO_FATAL_FAILURE(cluster_.start(3));
        cluster_.add_session(kToken, kOwner);
    }
    static std::string url(const Quenlow& q, const std::string& path) { return GatewayProcesses::url(q, path); }
    GatewayProcesses cluster_;
};

TEST_F(ThreeGateways, AFileUploadedThroughOneIsServedAndDeletedThroughTheOthers) {
    const std::string content = pattern((5u << 20) + 999, 11);  // several chunks
    auto& gw = cluster_.gw;
    const fs::path file = gw[0]->dir() / "upload.bin";
    std::ofstream(file, std::ios::binary) << content;
    auto up = run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" +
                          file.string() + "' " + url(*gw[0], "/api/upload"));
    ASSERT_EQ(up.second, 0) << up.first << gw[0]->log();
    auto answer = json::parse(up.first);
    ASSERT_TRUE(answer.ok()) << up.first;
    const std::string hash = (*answer)["file_hash"].get<std::string>();
    ASSERT_EQ(hash, crypto::sha256_hex(content));

    for (auto& qp : gw) {
        auto& q = *qp;
        const fs::path out = q.dir() / "download.bin";
        auto got = run_command("curl -s -A Mozilla/5.0 -w '%{http_code}' -o '" + out.string() + "' " + url(q, "/api/download/" + hash));
        std::ifstream f(out, std::ios::binary);
        ASSERT_EQ(got.first, "200") << std::ifstream(out).rdbuf() << q.log();
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == content) << "copy differs";
    }

    // The session made for one process is valid on the others: a delete through the third.
    auto del = run_command("curl -sf -X DELETE -H 'Authorization: Bearer " + std::string(kToken) + "' " +
                           url(*gw[2], "/api/users/me/files/" + hash));
    ASSERT_EQ(del.second, 0) << del.first << gw[2]->log();
    for (auto& q : gw) {
        auto gone = run_command("curl -s -A Mozilla/5.0 -o /dev/null -w '%{http_code}' " + url(*q, "/api/download/" + hash));
        EXPECT_EQ(gone.first, "403");  // an unknown file is refused as a private one is
    }
}

}  // namespace
}  // namespace storage_test
