// The pages in a real browser: tests/e2e/web/browser.mjs drives headless Chromium through
// playwright-core against the built gateway, with a local relay holding the test users'
// profiles. Screenshots land in <build>/screenshots.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "node_support.h"
#include "quenlow_process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
// The public key of the script's admin test key (32 bytes of 0x33).
constexpr const char* kAdminPubkey = "3c72addb4fdf09af94f0c94d7fe92a386a7e70cf8a1d85916386bb2535c7b1b1";

class BrowserPages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testnode::available() || !fs::exists(kChromium)) return;
        relay_ = new testnode::LocalRelay();
        gateway_ = new apptest::Quenlow();
        std::string yaml =
            gateway_->config("unified", true, true, false,
                             std::string("admin:\n  enabled: true\n  pubkeys: [\"") + kAdminPubkey + "\"]\n");
        const std::string placeholder = "ws://127.0.0.1:1";
        yaml.replace(yaml.find(placeholder), placeholder.size(), relay_->url());
        gateway_->start(yaml);
        gateway_->wait_for_port(gateway_->gateway_port);
        gateway_->wait_for_port(gateway_->blossom_port);
        clip_ = (gateway_->dir() / "clip.mp4").string();
        apptest::run_command(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=10 "
            "-c:v libx264 -pix_fmt yuv420p -movflags +faststart " +
            clip_);
    }
    static void TearDownTestSuite() {
        delete gateway_;
        delete relay_;
        gateway_ = nullptr;
        relay_ = nullptr;
    }

    void SetUp() override {
        if (!testnode::available()) GTEST_SKIP() << "node or tests/e2e/node_modules missing";
        if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " missing (apt-get install chromium)";
        ASSERT_TRUE(relay_->ok()) << "test relay did not start";
        ASSERT_TRUE(apptest::tcp_listening(gateway_->gateway_port)) << "gateway did not start:\n" << gateway_->log();
    }

    // Runs one scenario of the script; its JSON verdict.
    nlohmann::json scenario(const std::string& name) {
        nlohmann::json options = {
            {"base", "http://127.0.0.1:" + std::to_string(gateway_->gateway_port)},
            {"signalling", true},
            {"relay", relay_->url()},
            {"shots", (fs::path(QUENLOW_BINARY).parent_path() / "screenshots").string()},
            {"chromium", kChromium},
            {"mp4", clip_},
            {"blossom", "http://127.0.0.1:" + std::to_string(gateway_->blossom_port)},
        };
        auto run = testnode::run({QUENLOW_SOURCE_DIR "/tests/e2e/web/browser.mjs", name, options.dump()});
        std::string out = run.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        const auto line = out.rfind('\n');
        auto verdict = nlohmann::json::parse(line == std::string::npos ? out : out.substr(line + 1), nullptr, false);
        if (verdict.is_discarded() || !verdict.is_object()) return {{"ok", false}, {"error", "no verdict: " + run.out}};
        return verdict;
    }

    void expect_pass(const std::string& name) {
        auto v = scenario(name);
        if (v.contains("skipped")) GTEST_SKIP() << v["skipped"].get<std::string>();
        EXPECT_TRUE(v.value("ok", false)) << v.value("error", v.dump()) << "\ngateway log:\n" << gateway_->log();
    }

    static inline testnode::LocalRelay* relay_ = nullptr;
    static inline apptest::Quenlow* gateway_ = nullptr;
    static inline std::string clip_;
};

// Login through the injected NIP-07 provider, an upload whose bar moves through measured values
// to 100%, Recent Uploads and My Files, private and back, the share links with the torrent's own
// magnet link, delete, a refused upload with the server's message, generated keys kept out of
// storage, logout; markup in file and profile names shown as text.
TEST_F(BrowserPages, MainPageFromLoginToLogout) { expect_pass("main"); }

// An uploaded MP4 reaches canplay through /api/stream; the WebTorrent switch joins with links on
// the page's own origin and plays the clip from the web seed through the streaming worker, and
// switches back; the Matroska notice, no hash, a private video.
TEST_F(BrowserPages, PlayerPlaysAndDegrades) {
    if (!fs::exists(clip_)) GTEST_SKIP() << "ffmpeg with libx264 could not make the test clip";
    expect_pass("player");
}

// Every page at 375 px wide, and the keyboard reaching every control and dialog.
TEST_F(BrowserPages, PhoneLayoutAndKeyboard) { expect_pass("layout"); }

// The dashboard for the configured admin key, the overlay for anyone else, ban and unban, a
// clean-up and its result.
TEST_F(BrowserPages, AdminDashboard) { expect_pass("admin"); }

}  // namespace

namespace {

// An HTML blob on the Blossom port opened by the administrator downloads instead of running; the
// same page served by another server on the host runs, but its form POST and fetch to the admin
// API (with the cookie, the host being the same site) are refused by their Origin, and nothing
// is banned.
TEST_F(BrowserPages, CrossSitePagesCannotActWithTheAdminsCookie) { expect_pass("crosssite"); }

}  // namespace
