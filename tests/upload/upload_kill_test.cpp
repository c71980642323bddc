// kill -9 at random points of an upload: after a restart nothing torn is published, the
// staging is gone, no record names content that is missing, and the same upload succeeds.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "crypto/hash.h"
#include "json/json.h"
#include "process_session.h"
#include "quenlow_process.h"
#include "storage/sqlite/db.h"

namespace {

using namespace apptest;
using namespace std::chrono_literals;

constexpr const char* kToken = "upload-kill-session-token";
const std::string kOwner(64, 'c');

class KilledUpload : public ::testing::Test {
protected:
    // The session is added once, after the first start, and the last upload still sends the same
    // token, so it has to outlive five kills and restarts.
    void SetUp() override {
        if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
        yaml_ = q_.config("gateway-only", true, false, false);
        // The patterns must match the generated config to the letter, line break and indent
        // included. The limit goes up because the 24 MiB test body would not fit in 10MB.
        replace("blob_threshold: 1024\n  chunk_size: 4096", "blob_threshold: 1048576\n  chunk_size: 1048576");
        replace("max_upload_size: 10MB", "max_upload_size: 200MB");
        start();
        ASSERT_TRUE(add_session(q_, kToken, kOwner));
    }
    void replace(const std::string& from, const std::string& to) {
        auto at = yaml_.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        yaml_.replace(at, from.size(), to);
    }
    // Reuses the same yaml_, so a restart comes back to the directories the killed process left.
    // Callers check for leftover staging as soon as this returns, so the clean-up has to be done
    // by the time the port answers.
    void start() {
        q_.start(yaml_);
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
    }
    // Returns curl's output, errors merged in, and its exit code. The empty Expect header keeps
    // curl from pausing for a 100 Continue, which would shift the kill point. Without -f an HTTP
    // error still exits 0, so callers have to look at the body too.
    std::pair<std::string, int> upload(const fs::path& file, const std::string& rate = "") {
        return run_command("curl -sS " + (rate.empty() ? "" : "--limit-rate " + rate + " ") +
                           "-H 'Expect:' -H 'Authorization: Bearer " + kToken + "' -F 'file=@\"" + file.string() +
                           "\"' http://127.0.0.1:" + std::to_string(q_.gateway_port) + "/api/upload 2>&1");
    }
    // Staged files left in the content directories; every other file is checked to hold the
    // bytes its name says.
    int staged_and_check_whole() {
        int staged = 0;
        for (const char* dir : {"data/chunks", "data/blobs"}) {
            if (!fs::exists(q_.dir() / dir)) continue;
            for (const auto& e : fs::directory_iterator(q_.dir() / dir)) {
                const std::string name = e.path().filename().string();
                // A staged file may be cut off at any byte, so it is counted and its content is
                // not checked.
                if (name.starts_with(".tmp-")) {
                    ++staged;
                    continue;
                }
                std::ifstream f(e.path(), std::ios::binary);
                // Published files are named by the SHA-256 of their bytes, so a half-written one
                // hashes to something other than its name.
                EXPECT_EQ(crypto::sha256_hex(std::string(std::istreambuf_iterator<char>(f), {})), name)
                    << "torn content " << dir << "/" << name;
            }
        }
        return staged;
    }
    // Stored chunks no record names (content published by a commit the kill cut short).
    int unreferenced_chunks() {
        // -1 means there was nothing to count. The result is only printed: content without a
        // record is tolerated, while the reverse, in missing_chunks(), fails the test.
        auto db = storage::DB::open((q_.dir() / "data/meta.db").string());
        if (!db.ok() || !fs::exists(q_.dir() / "data/chunks")) return -1;
        int n = 0;
        for (const auto& e : fs::directory_iterator(q_.dir() / "data/chunks")) {
            auto r = (*db)->query("SELECT 1 FROM chunks WHERE chunk_hash = ? LIMIT 1", e.path().filename().string());
            if (r.ok() && r->empty()) ++n;
        }
        return n;
    }
    // Chunks the index names that are not in the store.
    int missing_chunks() {
        // A failure returns -1, which also fails the caller's comparison with 0. A chunk shared by
        // several records counts once.
        auto db = storage::DB::open((q_.dir() / "data/meta.db").string());
        EXPECT_TRUE(db.ok());
        if (!db.ok()) return -1;
        int missing = 0;
        auto rows = (*db)->query("SELECT DISTINCT chunk_hash FROM chunks");
        EXPECT_TRUE(rows.ok());
        if (!rows.ok()) return -1;
        for (const auto& r : *rows)
            if (!fs::exists(q_.dir() / "data/chunks" / r.text(0))) ++missing;
        return missing;
    }

    Quenlow q_;
    std::string yaml_;
};

TEST_F(KilledUpload, AtRandomPointsLeavesNothingTornAndTheUploadSucceedsAgain) {
    std::random_device rd;
    // The one generator gives both the content and the delays, so the printed seed is enough to
    // repeat a run's choices.
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    std::cout << "kill points from seed " << seed << std::endl;
    std::string content(24 << 20, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    const fs::path file = q_.dir() / "big.bin";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl reads it.
    std::ofstream(file, std::ios::binary) << content;
    const std::string hash = crypto::sha256_hex(content);

    // At 16 MB/s the body takes about 1.5 s; the kill lands anywhere in it, the answer's
    // commit included.
    std::uniform_int_distribution<int> delay_ms(0, 1700);
    for (int round = 0; round < 5; ++round) {
        const int delay = delay_ms(rng);
        SCOPED_TRACE("kill after " + std::to_string(delay) + " ms");
        // The result is dropped because a killed gateway normally breaks the transfer. The delay
        // counts from here, curl's own start included.
        std::thread uploader([&] { (void)upload(file, "16M"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // 128 + 9 = 137 shows that the signal ended the process; a gateway that had already exited
        // by itself would give another code.
        EXPECT_EQ(q_.stop(SIGKILL), 128 + SIGKILL);
        uploader.join();
        // Before the restart staging is allowed and only reported, but published files must
        // already be whole.
        std::cout << "round " << round << ": killed " << delay << " ms in, " << staged_and_check_whole()
                  << " staged files left" << std::endl;

        start();
        EXPECT_EQ(staged_and_check_whole(), 0) << "the restart left staging behind";
        EXPECT_EQ(missing_chunks(), 0) << "a record names chunks the store lacks";
        std::cout << "  after the restart: " << unreferenced_chunks() << " chunks no record names" << std::endl;
        // In "HTTP/1.1 200 OK" the status code starts at index 9 and is three characters long.
        const std::string status = http_get(q_.gateway_port, "/api/info/" + hash).substr(9, 3);
        // The kill may land before or after the commit, so found and not found are both fine; a
        // server error is not.
        EXPECT_TRUE(status == "200" || status == "403" || status == "404") << status;
    }

    auto again = upload(file);
    ASSERT_EQ(again.second, 0) << again.first;
    auto v = json::parse(again.first);
    ASSERT_TRUE(v.ok()) << again.first;
    EXPECT_EQ((*v)["file_hash"], hash);
    const std::string got = http_get(q_.gateway_port, "/api/download/" + hash);
    const auto body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Compares everything after the four-character header end, so missing or extra bytes fail too.
    // EXPECT_TRUE keeps 24 MiB of binary out of the failure message.
    EXPECT_TRUE(got.compare(body + 4, std::string::npos, content) == 0) << "the stored copy differs";
    EXPECT_EQ(staged_and_check_whole(), 0);
}

}  // namespace
