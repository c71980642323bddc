// The DHT bootstrap over a real database and node: persistence, schedules, the bootstrap
// list and the contact points of new torrents.
#include <gtest/gtest.h>

#include <set>

#include <thread>

#include "dht/dht_bootstrap.h"
#include "dht_support.h"
#include "fs_fixtures.h"
#include "storage/sqlite/db.h"
#include "torrent/bencode.h"

namespace dht {
namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Routers that never answer, so that no test reaches the public DHT.
const std::vector<std::string> kRouters = {"router-a.invalid:6881", "router-b.invalid:6881", "router-c.invalid:6881",
                                           "router-d.invalid:6881"};

// Stands in for the gateway with plain fields that a test can change before the bootstrap reads
// them. Its DHT port 6882 differs from the 8080 that tests pass to AnnounceNewTorrent, so the port
// in a stored row tells which path wrote it last.
class FakeGateway : public Gateway {
public:
    std::vector<std::string> GetAllTorrentHashes() override { return hashes; }
    int GetDHTPort() override { return 6882; }
    std::string GetPublicURL() override { return public_url; }
    std::vector<std::string> hashes;
    std::string public_url = "http://localhost:8080";
};

// Gives each test its own database file and a started node, but no bootstrap: a test calls make()
// or initialized() once its rows, gateway fields and config are ready.
class BootstrapTest : public testing::Test {
protected:
    void SetUp() override {
        auto db = storage::DB::open(dir_.sub("meta.db"));
        ASSERT_TRUE(db.ok());
        db_ = *db;
        node_ = dhttest::make_node();
        ASSERT_TRUE(node_ && node_->Start().ok());
    }
    void TearDown() override {
        // The bootstrap shares node_, so it is released while the node is still running.
        bootstrap_.reset();
        node_->Stop();
        (void)node_->Close();
    }
    DHTBootstrap& make(config::DHTConfig cfg = {}) {
        // The reference handed out is valid until the next make() or TearDown, because bootstrap_
        // then drops its object. Tests that build a second bootstrap stop the first one
        // beforehand.
        bootstrap_ = NewDHTBootstrap(node_, gateway_, storage::new_dht_index(db_), cfg, kRouters);
        return *bootstrap_;
    }
    DHTBootstrap& initialized(config::DHTConfig cfg = {}) {
        auto& b = make(std::move(cfg));
        // EXPECT rather than ASSERT, since gtest's fatal checks only work in functions returning
        // void.
        EXPECT_TRUE(b.Initialize().ok());
        return b;
    }
    // A dht_announces row recorded the given time ago.
    void announce_row(const std::string& hash, const std::string& ago, int peer_count = 0) {
        // The age is an SQLite modifier such as "-23 hours", applied to both last_announce and
        // created_at. The table must already exist, and a second row for the same hash replaces
        // the first. A failed ASSERT leaves this helper only, not the calling test.
        ASSERT_TRUE(
            db_->exec("INSERT OR REPLACE INTO dht_announces (info_hash, port, last_announce, peer_count, created_at) "
                      "VALUES (?, 6882, datetime('now', ?), ?, datetime('now', ?))",
                      hash, ago, peer_count, ago)
                .ok());
    }
    void node_row(const std::string& id, const std::string& ip, const std::string& ago, int reputation = 0) {
        ASSERT_TRUE(db_->exec("INSERT INTO dht_nodes (node_id, ip, port, last_seen, reputation) VALUES (?, ?, 6881, "
                              "datetime('now', ?), ?)",
                              id, ip, ago, reputation)
                        .ok());
    }
    int64_t count(const std::string& sql) {
        auto r = db_->query_row(sql);
        // Reads the first column of the first row, so it also serves for single values such as
        // peer_count. A failed query or an empty result gives -1, which no test expects.
        return r.ok() && *r ? (*r)->int64(0) : -1;
    }

    // Declared first and so destroyed last, after the database handle that was opened inside it.
    testsupport::TempDir dir_;
    std::shared_ptr<storage::DB> db_;
    std::shared_ptr<DHT> node_;
    std::shared_ptr<FakeGateway> gateway_ = std::make_shared<FakeGateway>();
    std::shared_ptr<DHTBootstrap> bootstrap_;
};

TEST_F(BootstrapTest, InitializeOnAnEmptyDatabaseCreatesTablesAndIndexes) {
    CaptureStderr();
    // With the default config the announce loop stays off, as the log line checked below shows, so
    // tests using it drive passes by hand.
    initialized();
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('dht_announces', 'dht_nodes')"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                    "('idx_dht_announces_last_announce', 'idx_dht_nodes_last_seen', 'idx_dht_nodes_reputation')"),
              3);
    // The steps in between are debug lines.
    for (const char* line :
         {"Loaded 0 announced torrents and 0 known DHT nodes\n", "DHT announce loop disabled (interval <= 0)\n",
          "DHT bootstrap initialized successfully\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST_F(BootstrapTest, InitializeFailsWhenTablesCannotBeCreated) {
    // A closed database makes the first step of Initialize fail, and that error must come back
    // with both prefixes.
    db_->close();
    auto st = make().Initialize();
    ASSERT_FALSE(st.ok());
    // rfind with position 0 tests for a prefix; the database's own wording after it is left open.
    EXPECT_EQ(st.error().message().rfind("failed to initialize DHT tables: failed to create table: ", 0), 0u)
        << st.error().message();
}

TEST_F(BootstrapTest, PersistedAnnouncesAreReloadedWithinADayAndPrunedAfterAWeek) {
    // The rows must be there before Initialize loads them, so the tables are created ahead of it.
    ASSERT_TRUE(storage::new_dht_index(db_)->create_tables().ok());
    struct Row {
        std::string hash, ago;
        bool loaded, kept;
    };
    // Two separate limits are at work. A row of 25 hours or 6 days is too old to load into memory
    // but stays in the table; only the 8-day row is deleted.
    const Row rows[] = {
        {"h-23h", "-23 hours", true, true},
        {"h-25h", "-25 hours", false, true},
        {"h-6d", "-6 days", false, true},
        {"h-8d", "-8 days", false, false},
    };
    for (const auto& r : rows) announce_row(r.hash, r.ago);
    // These two ages lie on either side of the limit for nodes: one is loaded, and one is counted
    // as dead by the cleanup.
    node_row("n-5h", "127.0.0.9", "-5 hours");
    node_row("n-7h", "127.0.0.10", "-7 hours");

    CaptureStderr();
    auto& b = initialized();
    b.maintenance();
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Loaded 1 announced torrents and 1 known DHT nodes\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Pruned 1 old DHT announces\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Cleaned 1 dead DHT nodes\n"), std::string::npos) << log;
    EXPECT_EQ(b.GetDHTStats()["active_torrents"], 1);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.hash);
        EXPECT_EQ(count("SELECT COUNT(*) FROM dht_announces WHERE info_hash = '" + r.hash + "'"), r.kept ? 1 : 0);
    }
    // Known nodes older than 30 minutes leave the in-memory set at the next refresh.
    EXPECT_EQ(b.GetDHTStats()["known_nodes"], 0);
}

TEST_F(BootstrapTest, AnnouncingAHashTwiceKeepsOneRowAndItsPeerCount) {
    auto& b = initialized();
    // Written after Initialize, so the row is in the table but not in memory. The peer count of 5
    // would show up as changed if the announce replaced the whole row.
    announce_row("abc", "-2 hours", 5);
    CaptureStderr();
    b.AnnounceNewTorrent("abcdef0123456789", 8080);
    // The log shortens the hash to its first 8 characters; "abc" below covers a hash shorter than
    // that.
    EXPECT_NE(GetCapturedStderr().find("Announced new torrent to DHT: abcdef01\n"), std::string::npos);
    b.AnnounceNewTorrent("abc", 8080);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dht_announces WHERE info_hash = 'abc'"), 1);
    // The existing row is updated in place: peer_count survives, while port and created_at take
    // new values.
    EXPECT_EQ(count("SELECT peer_count FROM dht_announces WHERE info_hash = 'abc'"), 5);
    EXPECT_EQ(count("SELECT port FROM dht_announces WHERE info_hash = 'abc'"), 8080);
    EXPECT_EQ(count("SELECT created_at > datetime('now', '-1 minute') FROM dht_announces WHERE info_hash = 'abc'"), 1);
    EXPECT_EQ(b.GetDHTStats()["active_torrents"], 2);
}

TEST_F(BootstrapTest, TheBootstrapListGetsTheGatewaysPublicHostAndTheMissingRouters) {
    struct Case {
        const char* name;
        bool self;
        std::string public_url;
        std::vector<std::string> configured;
        std::vector<std::string> want_front;
        std::size_t want_size;
    };
    // The expected sizes add up the parts. One configured entry that is itself a router leaves
    // three to add, 1 + 3 = 4; self, one configured node and four routers make 6; self and the
    // routers make 5. The self entry takes only the host of the public URL, with brackets kept for
    // IPv6, and joins it to the gateway's DHT port, so 8443 and /base disappear.
    const Case cases[] = {
        {"no self, one router already listed",
         false,
         "http://localhost:8080",
         {kRouters[1]},
         {kRouters[1], kRouters[0]},
         4},
        {"self from the public URL's host",
         true,
         "https://files.example.org:8443/base",
         {"10.0.0.1:6881"},
         {"files.example.org:6882", "10.0.0.1:6881"},
         6},
        {"IPv6 public host", true, "http://[2001:db8::1]:8080", {}, {"[2001:db8::1]:6882"}, 5},
        {"a public URL that is not a URL", true, "files.example.org:9000", {}, {"files.example.org:6882"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_->public_url = c.public_url;
        config::DHTConfig cfg;
        cfg.bootstrap_self = c.self;
        cfg.bootstrap_nodes = c.configured;
        // Each case builds a new bootstrap on the same node and database, and stops it before the
        // next one replaces it.
        auto& b = initialized(cfg);
        auto list = b.bootstrap_nodes();
        // Guards the iterator range below, which would run past the end of a shorter list.
        ASSERT_GE(list.size(), c.want_front.size());
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + static_cast<long>(c.want_front.size())),
                  c.want_front);
        EXPECT_EQ(list.size(), c.want_size);
        EXPECT_EQ(b.GetDHTStats()["bootstrap_nodes"], c.want_size);
        (void)b.Stop();
    }
}

TEST_F(BootstrapTest, ContactPointsAreTheGatewayThenNodesSeenInTheLastHour) {
    {
        // Without self and without stored nodes there is nothing to offer. This first run also
        // creates the tables that node_row needs.
        auto& b = initialized();
        EXPECT_TRUE(b.GetBootstrapNodes().empty());
        (void)b.Stop();
    }
    // The 2-hour node has the highest reputation, so only its age can keep it out. Of the other
    // two the older one has the better reputation, which tells ordering by reputation from
    // ordering by recency.
    node_row("n-10m", "10.0.0.2", "-10 minutes", 1);
    node_row("n-20m", "10.0.0.3", "-20 minutes", 9);
    node_row("n-2h", "10.0.0.4", "-2 hours", 50);
    gateway_->public_url = "https://files.example.org";
    config::DHTConfig cfg;
    cfg.bootstrap_self = true;
    auto nodes = initialized(cfg).GetBootstrapNodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].IP, "files.example.org");
    EXPECT_EQ(nodes[0].Port, 6882);
    EXPECT_EQ(nodes[1].IP, "10.0.0.3");  // better reputation first
    EXPECT_EQ(nodes[2].IP, "10.0.0.2");
}

TEST_F(BootstrapTest, StopRecordsEveryTorrentAgainAndTheRoutingTable) {
    auto& b = initialized();
    for (const char* h : {"t1", "t2", "t3"}) b.AnnounceNewTorrent(h, 8080);
    // Back-dates the rows, so a fresh last_announce can only come from Stop.
    ASSERT_TRUE(db_->exec("UPDATE dht_announces SET last_announce = datetime('now', '-3 hours')").ok());
    // A node that contacts ours joins its table and is persisted with its address.
    dhttest::UdpPeer peer;
    NodeID id;
    id.bytes[0] = 0x42;
    peer.ask(node_->Port(), torrent::encode(torrent::Dict{
                                {"a", torrent::Dict{{"id", id.str()}}}, {"q", "ping"}, {"t", "pp"}, {"y", "q"}}));
    CaptureStderr();
    EXPECT_TRUE(b.Stop().ok());
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Stopping DHT bootstrap functionality\n"), std::string::npos);
    EXPECT_NE(log.find("DHT bootstrap stopped, persisted 3 torrents\n"), std::string::npos) << log;
    // Port 6882 shows that Stop wrote the rows again with the gateway's port in place of the 8080
    // they were announced with.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM dht_announces WHERE last_announce > datetime('now', '-1 minute') AND port = 6882"),
        3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dht_nodes WHERE node_id = '" + id.hex() +
                    "' AND ip = '127.0.0.1' AND port = " + std::to_string(peer.port())),
              1);
    // The persisted peer is still offered after Stop, and it is the only entry because self is
    // off.
    EXPECT_EQ(b.GetBootstrapNodes().size(), 1u);
}

TEST_F(BootstrapTest, AnnouncePassHandsStoredAndGatewayTorrentsToTheNode) {
    // "shared" comes from both the gateway and AnnounceNewTorrent but must count once, giving 2
    // torrents rather than 3.
    gateway_->hashes = {"g1", "shared"};
    auto& b = initialized();
    b.AnnounceNewTorrent("shared", 8080);
    CaptureStderr();
    b.announce_pass();
    EXPECT_NE(GetCapturedStderr().find("Announced 2 torrents to DHT\n"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dht_announces WHERE port = 6882"), 2);
    // The node stores the entry on its own time after the pass returns, so this polls for up to
    // 200 × 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && node_->stored_entry("g1") == std::nullopt; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(node_->stored_entry("g1"), Endpoint({0x7f000001, 6882}).compact());

    auto stats = b.GetDHTStats();
    // Pins the number of keys, so adding or removing a statistic means changing this line.
    EXPECT_EQ(stats.size(), 13u);
    EXPECT_EQ(stats["node_id"], node_->ID().hex());
    EXPECT_EQ(stats["total_announces"], 2);
    EXPECT_EQ(stats["recent_announces"], 2);
    EXPECT_TRUE(stats["uptime"].is_string());
}

// Leases held by other processes of a cluster: those torrents are theirs to announce.
struct FakeLeases : AnnounceLeases {
    // Grants each hash that is not in others, in the order given. The ttl is recorded before the
    // failure check, so it is visible even when the claim fails.
    util::Result<std::vector<std::string>> claim(const std::vector<std::string>& hashes,
                                                 std::chrono::milliseconds ttl) override {
        last_ttl = ttl;
        if (down) return util::Error("Redis at 127.0.0.1:1 unreachable");
        std::vector<std::string> mine;
        for (const auto& h : hashes)
            if (!others.count(h)) mine.push_back(h);
        return mine;
    }
    std::set<std::string> others;
    bool down = false;
    std::chrono::milliseconds last_ttl{0};
};

TEST_F(BootstrapTest, OnlyTorrentsWhoseLeaseThisProcessHoldsAreAnnouncedUnlessLeasesFail) {
    gateway_->hashes = {"mine", "theirs"};
    auto leases = std::make_shared<FakeLeases>();
    leases->others = {"theirs", "their-upload"};
    config::DHTConfig cfg;
    cfg.announce_interval = std::chrono::minutes(15);
    auto& b = make(cfg);
    // Set before Initialize, which decides about the announce loop, so that nothing it starts runs
    // without the leases.
    b.set_announce_leases(leases);
    ASSERT_TRUE(b.Initialize().ok());
    CaptureStderr();
    b.announce_pass();
    b.AnnounceNewTorrent("their-upload", 8080);
    b.AnnounceNewTorrent("my-upload", 8080);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Announced 1 torrents to DHT\n"), std::string::npos) << log;
    // The lease is requested for 30 minutes, twice the 15-minute interval, so it outlasts the gap
    // between two passes.
    EXPECT_EQ(leases->last_ttl, std::chrono::minutes(30));
    EXPECT_EQ(count("SELECT COUNT(*) FROM dht_announces WHERE info_hash IN ('mine', 'my-upload')"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dht_announces WHERE info_hash IN ('theirs', 'their-upload')"), 0);

    leases->down = true;
    CaptureStderr();
    b.announce_pass();
    log = GetCapturedStderr();
    EXPECT_NE(log.find("Failed to claim DHT announce leases, announcing them here: Redis at 127.0.0.1:1 unreachable"),
              std::string::npos)
        << log;
    // With leases failing, everything known is announced: "mine" and "theirs" from the gateway
    // plus both uploads. "their-upload" is among them, so it was remembered earlier although it
    // got no row.
    EXPECT_NE(log.find("Announced 4 torrents to DHT\n"), std::string::npos) << log;
}

TEST_F(BootstrapTest, AnAnnouncePassOverMoreTorrentsThanTheQueueHoldsWaitsForRoom) {
    // A node whose worker starts late: the pass fills the queue, waits, and goes on.
    auto slow = dhttest::make_node();
    ASSERT_TRUE(slow);
    for (int i = 0; i < 150; ++i) gateway_->hashes.push_back("p" + std::to_string(i));
    // This bootstrap and node are local to the test, so TearDown does not cover them and the end
    // of the test stops both.
    auto b = NewDHTBootstrap(slow, gateway_, storage::new_dht_index(db_), {}, kRouters);
    ASSERT_TRUE(b->Initialize().ok());
    // Starts the node from another thread, because announce_pass blocks this one while the queue
    // is full. The lambda captures by reference, so the thread is joined before slow can go out of
    // scope.
    std::thread starter([&] {
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(slow->Start().ok());
    });
    CaptureStderr();
    b->announce_pass();
    starter.join();
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("Announce queue full"), std::string::npos) << log;
    EXPECT_NE(log.find("Announced 150 torrents to DHT\n"), std::string::npos);
    for (int i = 0; i < 200 && !slow->stored_entry("p149"); ++i) std::this_thread::sleep_for(10ms);
    // The first and last hashes stand for both sides of the wait: those queued before the node
    // started and those added once there was room.
    EXPECT_TRUE(slow->stored_entry("p0") && slow->stored_entry("p149"));
    EXPECT_TRUE(b->Stop().ok());
    slow->Stop();
    (void)slow->Close();
}

TEST(FormatDuration, WritesDurationsTheWayLogsShowThem) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    };
    // Below a second a single unit is used with a trimmed fraction, so 1500ns is 1.5µs. From a
    // minute up the smaller units are written even when zero, as in 1h0m0s. 3723500ms is 3600 +
    // 120 + 3.5 seconds, hence 1h2m3.5s, and a negative duration gets one leading minus.
    const Case cases[] = {
        {0ns, "0s"},    {999ns, "999ns"}, {1500ns, "1.5µs"}, {2500000ns, "2.5ms"},    {90s, "1m30s"},
        {5min, "5m0s"}, {30min, "30m0s"}, {1h, "1h0m0s"},    {3723500ms, "1h2m3.5s"}, {-90s, "-1m30s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want);
}

}  // namespace
}  // namespace dht
