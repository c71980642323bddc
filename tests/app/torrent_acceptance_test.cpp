// A file uploaded to the running gateway is downloaded by ordinary BitTorrent clients from its
// torrent file alone, with the gateway as web seed and tracker, before and after a restart.
#include <gtest/gtest.h>

#include <random>

#include "crypto/hash.h"
#include "json/json.h"
#include "process_session.h"
#include "quenlow_process.h"

namespace {

using namespace apptest;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kToken = "acceptance-session-token";
// Sixty-four characters, the length of a hex-encoded 32-byte public key; the session added in
// SetUp belongs to this owner.
const std::string kOwner(64, 'b');

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an empty
// string, so a missing download shows up as a content mismatch rather than an exception.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Holds one gateway, its config text and the random upload. The config is kept as a member so that
// a restart within a test reuses exactly the same settings.
class TorrentAcceptance : public ::testing::Test {
protected:
    void SetUp() override {
        // Each probe runs the real tool and judges by exit status. A skip returns from SetUp at
        // once, and googletest then does not run the test body.
        if (run_command(std::string(kPython) + " -c 'import libtorrent' 2>/dev/null").second != 0)
            GTEST_SKIP() << "python3-libtorrent is not installed";
        if (run_command("aria2c --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "aria2c is not installed";
        if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
        yaml_ = q_.config("unified", true, false, false);
        // The generated YAML is patched by exact text. If that text ever changes, find returns
        // npos and replace throws std::out_of_range, so the test cannot silently run with the
        // small chunk size.
        auto at = yaml_.find("blob_threshold: 1024\n  chunk_size: 4096");
        yaml_.replace(at, std::string("blob_threshold: 1024\n  chunk_size: 4096").size(),
                      "blob_threshold: 1048576\n  chunk_size: 1048576");
        // The upload is about 24 MiB, more than the 10MB limit in the generated config.
        at = yaml_.find("max_upload_size: 10MB");
        yaml_.replace(at, std::string("max_upload_size: 10MB").size(), "max_upload_size: 200MB");
        start();

        ASSERT_TRUE(add_session(q_, kToken, kOwner));

        // A fixed seed gives the same bytes, and so the same hashes, on every run.
        std::mt19937_64 rng(42);
        // 25165824 + 12345 = 25178169 bytes: 24 full chunks of 1048576 and a last one of 12345, so
        // the short tail is covered too.
        content_.resize(24 * 1024 * 1024 + 12345);
        for (auto& c : content_) c = static_cast<char>(rng());
        // The space in the name is deliberate work for quoting and for the web seed path; the
        // downloads are looked up under this same name.
        file_ = q_.dir() / "clip one.bin";
        // The temporary stream is closed at the end of this statement, so the content is flushed
        // before curl reads the file.
        std::ofstream(file_, std::ios::binary) << content_;
    }

    void start() {
        q_.start(yaml_);
        // Waiting for the port keeps the first request from racing the gateway's startup.
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(q_.gateway_port) + path;
    }
    std::string fetch_torrent(const std::string& hash, const std::string& name) {
        fs::path out = q_.dir() / name;
        // With -f curl exits non-zero on an HTTP error, so an error page is not taken for a
        // torrent. No session token is sent here.
        auto r = run_command("curl -sf -o '" + out.string() + "' " + url("/api/torrent/" + hash));
        EXPECT_EQ(r.second, 0);
        return slurp(out);
    }
    // Downloads with libtorrent into a fresh directory; the client's output.
    std::string libtorrent_download(const fs::path& torrent, const std::string& dir) {
        // A directory of its own per call means the client starts with no data and has to fetch
        // everything.
        fs::create_directories(q_.dir() / dir);
        auto r = run_command(std::string(kPython) + " " QUENLOW_SOURCE_DIR "/tests/e2e/webseed_libtorrent.py '" +
                             torrent.string() + "' '" + (q_.dir() / dir).string() + "' 120 2>&1");
        EXPECT_EQ(r.second, 0) << r.first;
        EXPECT_EQ(slurp(q_.dir() / dir / "clip one.bin"), content_) << "libtorrent's copy differs";
        return r.first;
    }

    Quenlow q_;
    std::string yaml_;
    std::string content_;
    fs::path file_;
};

TEST_F(TorrentAcceptance, RealClientsCompleteFromTheWebSeedBeforeAndAfterARestart) {
    // The single quotes protect the form field from the shell, and the inner double quotes are
    // curl's own quoting of the file name.
    auto up = run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@\"" +
                          file_.string() + "\"' " + url("/api/upload"));
    ASSERT_EQ(up.second, 0) << up.first << q_.log();
    auto answer = json::parse(up.first);
    ASSERT_TRUE(answer.ok()) << up.first;
    std::string hash = (*answer)["file_hash"].get<std::string>();
    EXPECT_EQ(hash, crypto::sha256_hex(content_));
    EXPECT_EQ((*answer)["message"], "File uploaded successfully as torrent");
    std::string info_hash = (*answer)["torrent_hash"].get<std::string>();

    std::string torrent = fetch_torrent(hash, "first.torrent");
    ASSERT_FALSE(torrent.empty());
    std::string lt_out = libtorrent_download(q_.dir() / "first.torrent", "lt1");
    EXPECT_NE(lt_out.find("tracker reply"), std::string::npos) << lt_out;

    fs::create_directories(q_.dir() / "aria");
    // aria2c saves into the current directory, hence the cd. Zero seed time makes it exit once
    // complete, and DHT, local discovery and peer exchange are off so that peers can come only
    // through the torrent's tracker. A hang becomes a non-zero status after 150 seconds.
    auto aria = run_command("cd '" + (q_.dir() / "aria").string() +
                            "' && timeout 150 aria2c --seed-time=0 --enable-dht=false --enable-dht6=false "
                            "--bt-enable-lpd=false --enable-peer-exchange=false --summary-interval=0 "
                            "--console-log-level=warn '" +
                            (q_.dir() / "first.torrent").string() + "' 2>&1");
    EXPECT_EQ(aria.second, 0) << aria.first;
    EXPECT_EQ(slurp(q_.dir() / "aria" / "clip one.bin"), content_) << "aria2's copy differs";

    // After a restart the same torrent is served, and clients still complete from it.
    ASSERT_EQ(q_.stop(), 0);
    start();
    // Compares whole files, so any byte that differs after the restart fails, not just a changed
    // info hash.
    EXPECT_EQ(fetch_torrent(hash, "second.torrent"), torrent);
    libtorrent_download(q_.dir() / "second.torrent", "lt2");
    std::string files = http_get(q_.gateway_port, "/api/files");
    EXPECT_NE(files.find(info_hash), std::string::npos) << files;
    // One upload must still be listed as one file after the restart.
    EXPECT_NE(files.find("\"count\":1"), std::string::npos) << files;
}

}  // namespace
