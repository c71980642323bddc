// Real BitTorrent clients (libtorrent through its Python binding, aria2c) complete a torrent
// from the gateway's web seed alone, over a loopback HTTP server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/hash.h"
#include "http/server.h"
#include "webseed/webseed.h"
#include "webseed_support.h"

namespace webseedtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::size_t kFileSize = 20 * 1024 * 1024 + 12345;  // last piece and chunk short
constexpr const char* kName = "random data.bin";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool have(const std::string& probe) { return std::system((probe + " >/dev/null 2>&1").c_str()) == 0; }

class WebSeedClientTest : public WebSeedTest {
protected:
    void SetUp() override {
        WebSeedTest::SetUp();
        // restart() below makes the router: each request goes to the current one. The router is
        // made before the serving thread starts, so that thread sees it whole.
        server_ = std::make_unique<http::Server>(
            [this](http::ResponseWriter& w, http::Request& req) { return router_->serve(w, req); });
        ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
        cfg_.gateway.public_url = "http://127.0.0.1:" + std::to_string(server_->port());
        cfg_.gateway.max_upload_size = "64MB";
        cfg_.storage.chunk_size = 1 << 20;  // chunks and pieces of different sizes
        restart();
        mount();
        serving_ = std::thread([this] { (void)server_->serve(); });
    }
    void TearDown() override {
        server_->close();
        if (serving_.joinable()) serving_.join();
        WebSeedTest::TearDown();
    }

    // Uploads kFileSize random bytes and writes the torrent into the work directory.
    fs::path prepare() {
        data_ = crypto::random_bytes(kFileSize);
        auto up = upload_file(kName, data_, session(apitest::kAlice));
        auto t = call({.target = "/api/torrent/" + up.file_hash});
        EXPECT_EQ(t.status(), 200);
        fs::path torrent = dir_.sub("file.torrent");
        std::ofstream(torrent, std::ios::binary) << t.body;
        fs::create_directories(dir_.sub("out"));
        return torrent;
    }
    // Runs a client; its output is shown when it fails.
    void run(const std::string& cmd) {
        const std::string log = dir_.sub("client.log");
        int rc = std::system((cmd + " >" + log + " 2>&1").c_str());
        EXPECT_EQ(rc, 0) << cmd << "\n" << read_file(log);
    }
    void expect_downloaded() {
        const fs::path got = fs::path(dir_.sub("out")) / kName;
        ASSERT_TRUE(fs::exists(got));
        EXPECT_EQ(fs::file_size(got), kFileSize);
        EXPECT_TRUE(read_file(got) == data_) << "downloaded bytes differ";
        auto stats = webseed::web_seed_stats_snapshot();
        int64_t bytes = 0;
        for (const auto& s : stats) bytes += s.BytesServed;
        EXPECT_GE(bytes, static_cast<int64_t>(kFileSize));  // everything came from the web seed
    }

    std::unique_ptr<http::Server> server_;
    std::thread serving_;
    std::string data_;
};

TEST_F(WebSeedClientTest, LibtorrentCompletesFromTheWebSeed) {
    if (!have(std::string(kPython) + " -c 'import libtorrent'")) GTEST_SKIP() << "python3-libtorrent is not installed";
    fs::path torrent = prepare();
    run(std::string(kPython) + " " + QUENLOW_SOURCE_DIR + "/tests/e2e/webseed_libtorrent.py " + torrent.string() + " " +
        dir_.sub("out") + " 120");
    expect_downloaded();
}

TEST_F(WebSeedClientTest, Aria2CompletesFromTheWebSeed) {
    if (!have("aria2c --version")) GTEST_SKIP() << "aria2c is not installed";
    fs::path torrent = prepare();
    run("timeout 150 aria2c --seed-time=0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false "
        "--enable-peer-exchange=false --bt-tracker-connect-timeout=2 --bt-tracker-timeout=2 --summary-interval=0 "
        "--console-log-level=warn --dir=" +
        dir_.sub("out") + " " + torrent.string());
    expect_downloaded();
}

}  // namespace
}  // namespace webseedtest
