// The built binary's DHT port as real DHT implementations see it (the npm bittorrent-dht node
// and libtorrent), and its announcements persisted across a restart.
#include <gtest/gtest.h>

#include <regex>

#include "crypto/hash.h"
#include "json/json.h"
#include "process_session.h"
#include "quenlow_process.h"

namespace {

using namespace apptest;

// The import check and the libtorrent script both run under this one interpreter, so a passing
// check speaks for the interpreter that the test then uses.
constexpr const char* kPython = "/usr/bin/python3";
const fs::path kE2E = fs::path(QUENLOW_SOURCE_DIR) / "tests" / "e2e";

// The node id the process logged at start.
std::string node_id(const Quenlow& q) {
    // The match holds iterators into the searched string, so the log is copied into a named local
    // that lives until m[1] has been turned into a string.
    std::smatch m;
    const std::string log = q.log();
    if (!std::regex_search(log, m, std::regex("DHT node started on port \\d+ with ID ([0-9a-f]{40})"))) return "";
    return m[1];
}

class DHTInterop : public ::testing::Test {
protected:
    void start_dht_only() {
        q_.start(q_.config("dht-only", false, false, true));
        // node_id reads the id from this same log line, so the wait has to come first.
        ASSERT_TRUE(q_.wait_for_log("DHT node started")) << q_.log();
        id_ = node_id(q_);
        // 20 id bytes written in hex are 40 digits; the empty string node_id returns without a
        // match fails here too.
        ASSERT_EQ(id_.size(), 40u);
    }
    Quenlow q_;
    std::string id_;
};

TEST_F(DHTInterop, BittorrentDHTPingsFindsAnnouncesAndGetsThePeerBack) {
    // Both skip checks come before start_dht_only, so a machine lacking the client never launches
    // the process.
    if (run_command("node --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(kE2E / "node_modules" / "bittorrent-dht")) GTEST_SKIP() << "bittorrent-dht is not installed";
    start_dht_only();
    auto [out, status] =
        run_command("node " + (kE2E / "dht" / "peer.mjs").string() + " acceptance " + std::to_string(q_.dht_port));
    ASSERT_EQ(status, 0) << out << q_.log();
    // With exceptions off, text that is not JSON gives a discarded value, which is no object, so
    // the next line fails and prints the output instead of throwing.
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    EXPECT_EQ(j["found"], true) << "the client's find_node bootstrap did not put the gateway in its table";
    EXPECT_EQ(j["pingId"], id_);
    // Checked apart from the remainder below, because 0 % 26 is 0 as well.
    EXPECT_GT(j["findNodeBytes"].get<int>(), 0);
    // A compact node entry is 20 id bytes, 4 address bytes and 2 port bytes, so 8 nodes would take
    // 208 bytes.
    EXPECT_EQ(j["findNodeBytes"].get<int>() % 26, 0);
    EXPECT_EQ(j["namesFirstClient"], true);
    EXPECT_EQ(j["values"], nlohmann::json::array({"127.0.0.1:6881"}));
    EXPECT_EQ(j["token"], true);
    EXPECT_EQ(j["otherValues"], 0);
    EXPECT_GT(j["otherNodesBytes"].get<int>(), 0);
}

TEST_F(DHTInterop, LibtorrentSeesTheGatewayNodeInItsRoutingTable) {
    if (run_command(std::string(kPython) + " -c 'import libtorrent' 2>/dev/null").second != 0)
        GTEST_SKIP() << "python3-libtorrent is not installed";
    start_dht_only();
    auto [out, status] = run_command(std::string(kPython) + " " + (kE2E / "dht" / "libtorrent_dht.py").string() + " " +
                                     std::to_string(q_.dht_port) + " 15");
    ASSERT_EQ(status, 0) << out;
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    const auto want = nlohmann::json::array({id_, "127.0.0.1", q_.dht_port});
    // Indexing a missing key inserts null, whose range is empty, so a report without nodes fails
    // this comparison rather than throwing. The match is on id, address and port together.
    EXPECT_NE(std::find(j["nodes"].begin(), j["nodes"].end(), want), j["nodes"].end()) << out << q_.log();
}

TEST_F(DHTInterop, UploadsAreAnnouncedAndStopPersistsThemForTheNextStart) {
    if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
    const std::string token = "dht-session-token", owner(64, 'b');
    std::string with_self =
        q_.config("unified", true, false, true, "",
                  "  public_url: http://files.example.org:" + std::to_string(q_.gateway_port) + "\n");
    // bootstrap_self goes inside the dht section the configuration already has.
    const std::string dht_section = "dht:\n  enabled: true\n";
    // Inserts just past the "enabled: true" line, with the same two-space indent, so the key stays
    // in the dht section. The configuration text must contain dht_section exactly as written
    // above.
    with_self.insert(with_self.find(dht_section) + dht_section.size(), "  bootstrap_self: true\n");
    q_.start(with_self);
    ASSERT_TRUE(q_.wait_for_log("DHT bootstrap initialized successfully")) << q_.log();
    // The newline ends the port, so a longer number starting with the same digits does not match.
    EXPECT_NE(
        q_.log().find("Added self as DHT bootstrap node: files.example.org:" + std::to_string(q_.dht_port) + "\n"),
        std::string::npos)
        << q_.log();

    { ASSERT_TRUE(add_session(q_, token, owner)); }
    const fs::path file = q_.dir() / "clip.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl reads it.
    std::ofstream(file, std::ios::binary) << std::string(50000, 'x');
    auto [out, status] = run_command("curl -s -H 'Authorization: Bearer " + token + "' -F 'file=@" + file.string() +
                                     "' http://127.0.0.1:" + std::to_string(q_.gateway_port) + "/api/upload");
    // Without its fail option curl exits with 0 on an HTTP error status too, so the check for
    // torrent_hash below is what shows that the upload was accepted.
    ASSERT_EQ(status, 0);
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("torrent_hash")) << out;
    const std::string info_hash = j["torrent_hash"];
    EXPECT_TRUE(q_.wait_for_log("Announced torrent " + info_hash + " on port " + std::to_string(q_.peer_port)))
        << q_.log();

    EXPECT_EQ(q_.stop(), 0);
    // Copied after stop() so that it holds the shutdown lines.
    const std::string log = q_.log();
    const auto node_stop = log.find("Stopping DHT node\n"),
               bootstrap_stop = log.find("Stopping DHT bootstrap functionality\n");
    // find gives npos, the largest value, when a line is absent, so a missing node line fails this
    // comparison.
    EXPECT_LT(node_stop, bootstrap_stop);
    EXPECT_NE(log.find("DHT bootstrap stopped, persisted 1 torrents\n"), std::string::npos) << log;
    EXPECT_FALSE(udp_bound(q_.dht_port));

    // The same configuration text is used again; the one upload makes both the persisted and the
    // loaded count 1.
    q_.start(with_self);
    EXPECT_TRUE(q_.wait_for_log("Loaded 1 announced torrents and 0 known DHT nodes\n")) << q_.log();
}

}  // namespace
