// WebTorrent clients against the running gateway: the npm tracker client on /tracker, two
// Chromium pages that find each other through it and trade a file over WebRTC, and a page that
// fetches an uploaded file from nothing but the gateway's WebTorrent magnet.
#include <gtest/gtest.h>

#include <random>

#include "crypto/hash.h"
#include "http/http.h"
#include "json/json.h"
#include "node_support.h"
#include "process_session.h"
#include "quenlow_process.h"

namespace {

using namespace apptest;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kToken = "webtorrent-session-token";
const std::string kScripts = QUENLOW_SOURCE_DIR "/tests/e2e/webtorrent/";

// Runs one gateway per test and passes scripts the addresses built from its port. The tests differ
// mainly in which Node script they run and which fields of its JSON answer they check.
class WebTorrentAcceptance : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the gateway is started, so a machine without the packages skips quickly.
        if (!testnode::available() || !fs::exists(QUENLOW_SOURCE_DIR "/tests/e2e/node_modules/webtorrent") ||
            !fs::exists(QUENLOW_SOURCE_DIR "/tests/e2e/node_modules/bittorrent-tracker"))
            GTEST_SKIP() << "node or the e2e packages (tests/e2e: npm ci) are not installed";
        // The public URL carries the port chosen for this run. The magnet test later expects both
        // the tracker and the torrent address in the link to use this same host and port.
        const std::string yaml = q_.config("unified", true, false, false, "",
                                           "  public_url: http://127.0.0.1:" + std::to_string(q_.gateway_port) + "\n");
        q_.start(yaml);
        ASSERT_TRUE(q_.wait_for_port(q_.gateway_port)) << q_.log();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(q_.gateway_port); }
    std::string tracker() const { return "ws://127.0.0.1:" + std::to_string(q_.gateway_port) + "/tracker"; }

    // Node's answer line as JSON; the test fails with the output when it is not ok.
    json::Value node(const std::vector<std::string>& args) {
        auto r = testnode::run(args);
        // Only the first line is parsed, so a script has to print its JSON answer there; without a
        // newline the whole output is taken.
        auto line = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(r.status, 0) << r.out << "\n" << q_.log();
        auto v = json::parse(line);
        EXPECT_TRUE(v.ok()) << r.out;
        // The expectations above do not stop the test, so a parse failure hands back a default
        // value and the caller's own checks still run.
        return v.ok() ? *v : json::Value();
    }

    Quenlow q_;
};

TEST_F(WebTorrentAcceptance, TrackerClientAnnouncesAndScrapesAndHostileInputIsContained) {
    EXPECT_TRUE(q_.wait_for_log("Gateway listening on")) << q_.log();
    // Node loads an --import module before the main script, so no_webrtc.mjs takes effect ahead of
    // the tracker client's own imports.
    json::Value r = node({"--import", "./webtorrent/no_webrtc.mjs", kScripts + "tracker_client.mjs", tracker()});
    EXPECT_EQ(r["failures"], json::Value::array()) << r.dump();
    // The script's own result is not enough: the gateway process must also have survived the input
    // it was sent.
    EXPECT_TRUE(q_.running());
}

TEST_F(WebTorrentAcceptance, TwoBrowsersTradeAFileOverWebRTCThroughTheTracker) {
    // Chromium is checked per test and not in SetUp, so the tracker client test still runs without
    // a browser.
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    json::Value r = node({kScripts + "browser.mjs", "webrtc", tracker()});
    EXPECT_EQ(r["ok"], true) << r.dump();
    // Equality with a one-element array means that no other kind of peer may appear, which rules
    // out a transfer that bypassed WebRTC.
    EXPECT_EQ(r["peers"], json::Value::array({"webrtc"})) << r.dump();
}

TEST_F(WebTorrentAcceptance, ABrowserFetchesAnUploadFromTheWebTorrentMagnetAlone) {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    const std::string owner(64, 'b');
    { ASSERT_TRUE(add_session(q_, kToken, owner)); }
    std::mt19937_64 rng(7);
    // The seeded generator makes the content repeatable, and the odd length of 700001 bytes is not
    // a multiple of any power-of-two block, so the last block is a partial one.
    std::string content(700'001, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    const fs::path file = q_.dir() / "clip.bin";
    std::ofstream(file, std::ios::binary) << content;
    auto up = run_command("curl -sf -H 'Authorization: Bearer " + std::string(kToken) + "' -F 'file=@" + file.string() +
                          "' " + base() + "/api/upload");
    ASSERT_EQ(up.second, 0) << up.first << q_.log();
    // Computed locally from the content, this is both the key for the lookup below and the digest
    // the browser must report.
    const std::string hash = crypto::sha256_hex(content);

    std::string raw = http_get(q_.gateway_port, "/api/webtorrent/" + hash);
    // http_get's result still includes the response headers, so parsing starts 4 characters past
    // the start of the blank line, that is, just after it.
    auto parsed = json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
    ASSERT_TRUE(parsed.ok()) << raw;
    const std::string magnet = (*parsed)["magnet_uri"].get<std::string>();
    // The tracker address is itself a URL inside a query parameter, so it must appear
    // percent-encoded.
    EXPECT_NE(magnet.find("&tr=" + http::query_escape(tracker())), std::string::npos) << magnet;
    // The xs parameter points at the torrent file on the gateway, from which a client can get the
    // metadata when it has only the link.
    EXPECT_NE(
        magnet.find("xs=http%3A%2F%2F127.0.0.1%3A" + std::to_string(q_.gateway_port) + "%2Fapi%2Ftorrent%2F" + hash),
        std::string::npos)
        << magnet;

    // The page is handed the magnet and nothing else, so the file's hash and a peer list of just
    // webSeed show that the bytes came from the gateway.
    json::Value r = node({kScripts + "browser.mjs", "webseed", magnet});
    EXPECT_EQ(r["sha256"], hash) << r.dump();
    EXPECT_EQ(r["peers"], json::Value::array({"webSeed"})) << r.dump();
}

}  // namespace
