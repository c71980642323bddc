// What a first start on the shipped settings shows and leaves behind: the URLs to open, which
// rule links follow, a gateway identity that survives restarts, no spool files from before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quenlow_process.h"

namespace {

using namespace apptest;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(FirstRun, LogNamesTheURLToOpenAndTheLinkRule) {
    struct Case {
        const char* name;
        std::string gateway_extra;
        std::string open, rule;
    };
    const Case cases[] = {
        {"no public URL", "",
         "http://localhost:", "Warning: gateway.public_url is empty: links follow each request's Host"},
        {"public URL", "  public_url: https://files.example.org/\n", "https://files.example.org",
         "Links name the configured public URL https://files.example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quenlow q;
        q.start(q.config("gateway-only", true, false, false, "", c.gateway_extra));
        ASSERT_TRUE(q.wait_for_port(q.gateway_port)) << q.log();
        ASSERT_TRUE(q.wait_for_log("Gateway listening on")) << q.log();
        std::string open = c.open;
        if (open.ends_with(":")) open += std::to_string(q.gateway_port);
        EXPECT_NE(q.log().find("Gateway listening on " + open + "\n"), std::string::npos) << q.log();
        EXPECT_NE(q.log().find(c.rule), std::string::npos) << q.log();
        EXPECT_NE(q.log().find("Nostr publishing is off"), std::string::npos) << q.log();
    }
}

// The default start-up log is short: no datagram traces or loop start-ups (those are debug
// lines), no migration talk on a new database.
TEST(FirstRun, DefaultLogHasNoDebugLines) {
    Quenlow q;
    q.start(q.config("unified", true, false, true));
    ASSERT_TRUE(q.wait_for_log("DHT bootstrap initialized successfully")) << q.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string log = q.log();
    for (const char* debug : {"Received packet from", "Starting DHT announce loop", "DHT database tables initialized",
                              "column to files table", "Registered BitTorrent tracker endpoints"})
        EXPECT_EQ(log.find(debug), std::string::npos) << debug << "\n" << log;
}

TEST(FirstRun, GatewayKeyIsMadeOnceAndTheNpubLoggedNeverTheKey) {
    Quenlow q;
    const std::string yaml = q.config("gateway-only", true, false, false, "  publish_nip35: true\n");
    std::string npub;
    for (int round = 0; round < 2; ++round) {
        q.start(yaml);
        ASSERT_TRUE(q.wait_for_log("Gateway listening on")) << q.log();
        const std::string log = q.log();
        const std::string label = "Initialized Nostr publisher with public key: ";
        auto at = log.find(label);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(occurrences(log, label), 1u) << log;
        const std::string this_npub = log.substr(at + label.size(), log.find('\n', at) - at - label.size());
        EXPECT_TRUE(this_npub.starts_with("npub1")) << this_npub;
        if (round == 0)
            npub = this_npub;
        else
            EXPECT_EQ(this_npub, npub) << "a restart changed the gateway's identity";

        const auto key_path = q.dir() / "data/gateway_nostr.key";
        struct stat st {};
        ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream f(key_path);
        std::string key;
        f >> key;
        ASSERT_EQ(key.size(), 64u);
        EXPECT_EQ(log.find(key), std::string::npos) << "the secret key reached the log";
        EXPECT_EQ(q.stop(), 0) << "round " << round << "\n" << q.log();
    }
}

TEST(FirstRun, SpoolFilesLeftByAKilledUploadAreRemovedAtStart) {
    Quenlow q;
    const auto spool = q.dir() / "data/spool";
    std::filesystem::create_directories(spool);
    std::ofstream(spool / "multipart-Ab12Cd") << std::string(100000, 'x');
    std::ofstream(spool / "keep-me.txt") << "not a spool file";
    q.start(q.config("gateway-only", true, false, false));
    ASSERT_TRUE(q.wait_for_port(q.gateway_port)) << q.log();
    EXPECT_FALSE(std::filesystem::exists(spool / "multipart-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(spool / "keep-me.txt"));
    EXPECT_NE(q.log().find("Removed 1 upload spool files left behind"), std::string::npos) << q.log();
}

}  // namespace
