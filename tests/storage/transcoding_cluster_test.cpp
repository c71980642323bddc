// The transcoding status of gateway processes over one PostgreSQL: written by the process that
// ran the job, answered by any process, and cleaned up at start-up only by its own writer.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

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

// SetUp registers this token for kOwner, and the curl calls send it as their bearer token.
constexpr const char* kToken = "transcoding-session-token";
const std::string kOwner(64, 'f');

class SharedTranscodingStatus : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp, so no gateway process is started unless S3, PostgreSQL, curl
    // and both ffmpeg tools are at hand. The session is added only after both processes have been
    // started.
    void SetUp() override {
        if (!have_s3() || !have_postgres()) GTEST_SKIP() << "no cluster in the environment (scripts/test-cluster.sh)";
        if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
        if (run_command("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null").second != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        procs_.start(2, "", "transcoding:\n  enabled: true\n  auto_transcode: true\n");
        procs_.add_session(kToken, kOwner);
    }

    Quenlow& gw(int i) { return *procs_.gw[static_cast<std::size_t>(i)]; }
    // A field of q's status answer for the owner's file ("" when it has none).
    std::string status(const Quenlow& q, const std::string& hash, const char* field = "status") {
        auto r = run_command("curl -s -H 'Authorization: Bearer " + std::string(kToken) + "' " +
                             GatewayProcesses::url(q, "/api/users/me/files/" + hash + "/transcoding-status"));
        auto v = json::parse(r.first);
        // An answer that does not parse, lacks the field or holds a non-string there becomes "",
        // so a caller that polls simply sees a value other than the one it waits for.
        if (!v || !v->contains(field) || !(*v)[field].is_string()) return "";
        return (*v)[field].get<std::string>();
    }
    // Reads the first word of the id file in q's data directory; a file that cannot be read gives
    // "".
    std::string process_id(const Quenlow& q) {
        std::ifstream in(q.dir() / "data" / "process-id");
        std::string id;
        in >> id;
        return id;
    }
    // Stops q and starts it again on the same configuration.
    void restart(Quenlow& q) {
        // The configuration is read before the stop and handed back to start as text. The ASSERT
        // at the end leaves only this helper, not the test that called it.
        std::ifstream in(q.dir() / "config.yaml");
        const std::string yaml(std::istreambuf_iterator<char>(in), {});
        q.stop();
        q.start(yaml);
        ASSERT_TRUE(q.wait_for_port(q.gateway_port)) << q.log();
    }
    // Writes straight to the database, past both gateways, so a test can plant a job under
    // whichever owner id it likes. Without the commit, pqxx would roll the insert back when the
    // transaction object is destroyed.
    void set_row(const std::string& hash, const std::string& status, const std::string& owner) {
        pqxx::connection c(procs_.db_url);
        pqxx::work w(c);
        w.exec_params("INSERT INTO transcoding_status (file_hash, status, owner) VALUES ($1, $2, $3)", hash, status,
                      owner);
        w.commit();
    }
    // Reads the table directly rather than through a gateway. A missing row gives "", which
    // matches neither "queued" nor "failed".
    std::string row_status(const std::string& hash) {
        pqxx::connection c(procs_.db_url);
        pqxx::nontransaction n(c);
        auto r = n.exec_params("SELECT status FROM transcoding_status WHERE file_hash = $1", hash);
        return r.empty() ? "" : r[0][0].as<std::string>();
    }

    GatewayProcesses procs_;
};

TEST_F(SharedTranscodingStatus, AnyProcessAnswersAndStartUpClearsOnlyItsOwnJobs) {
    // A "video" ffprobe refuses: the uploading process records the failure.
    const std::string content = crypto::to_hex(crypto::random_bytes(40000));
    const fs::path file = gw(0).dir() / "clip.mp4";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl reads it.
    std::ofstream(file, std::ios::binary) << content;
    // With -f curl exits non-zero on an HTTP error status, so the exit code checked below also
    // covers a refused upload.
    auto up = run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" + file.string() +
                          "' " + GatewayProcesses::url(gw(0), "/api/upload"));
    ASSERT_EQ(up.second, 0) << up.first << gw(0).log();
    const std::string hash = crypto::sha256_hex(content);
    std::string seen;
    // Asks the process that did not take the upload, up to 100 times with 100 ms between tries, so
    // about ten seconds plus the requests. The last answer stays in seen for the assertion.
    for (int i = 0; i < 100 && (seen = status(gw(1), hash)) != "failed"; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(seen, "failed") << gw(0).log();
    EXPECT_NE(status(gw(1), hash, "error").find("probe"), std::string::npos);

    // Jobs left queued by each process; a restart of the second fails its own only.
    const std::string first_job(64, '1'), second_job(64, '2');
    const std::string first = process_id(gw(0)), second = process_id(gw(1));
    // An unreadable id file would give "" here; the length checks stop the test before rows are
    // planted under an empty owner.
    ASSERT_EQ(first.size(), 32u);
    ASSERT_EQ(second.size(), 32u);
    ASSERT_NE(first, second);
    set_row(first_job, "queued", first);
    set_row(second_job, "queued", second);
    restart(gw(1));
    EXPECT_EQ(process_id(gw(1)), second) << "the id lasts across restarts";
    EXPECT_EQ(row_status(first_job), "queued") << "a restart failed another process's job";
    EXPECT_EQ(row_status(second_job), "failed");
    // The first process now restarts in its turn, which fails the job that the other's restart had
    // left queued.
    restart(gw(0));
    EXPECT_EQ(row_status(first_job), "failed");
    EXPECT_EQ(status(gw(1), hash), "failed") << "the uploader's rows outlive its restart";
}

}  // namespace
}  // namespace storage_test
