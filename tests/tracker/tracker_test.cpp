/*
 * Drives a complete Tracker, mostly through its HTTP handlers, and reads the bencoded answers
 * back. The fixture owns a fake gateway, a settable clock and the configuration, and a test steers
 * the tracker by changing these between announces. Peers build up inside the tracker as they
 * announce, so the order of the announces is part of each scenario. The last two tests do without
 * the fixture, as one needs the background task on the real clock and the other calls the tracker
 * from many threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "torrent/bencode.h"
#include "tracker/tracker.h"
#include "tracker_support.h"

namespace tracker {
namespace {

using testing::bytes20;
using testing::escape_all;
using testing::FakeClock;
using testing::FakeGateway;
using testing::FakeWriter;
using testing::hex;

const std::string kTorrent(20, 'T');  // known, with a WebSeed
const std::string kBare(20, 'B');     // known, no WebSeed

struct Reply {
    int status = 0;
    std::string body, content_type, cache_control;
    torrent::Value dict;
};

// The gateway has a web seed for kTorrent and so can appear there as a peer, while kBare swarms
// list only the peers a test announces.
class TrackerTest : public ::testing::Test {
protected:
    TrackerTest() {
        gw_.valid = {hex(kTorrent), hex(kBare)};
        gw_.webseeds[hex(kTorrent)] = "http://10.1.2.3:9876/api/webseed/f/";
        cfg_.announce_interval = 1800;
        cfg_.min_interval = 900;
        cfg_.default_numwant = 30;
        cfg_.max_numwant = 50;
        cfg_.peer_timeout = std::chrono::minutes(30);
        make();
    }
    // Builds a new tracker from the current cfg_, dropping the peers of the old one. A test that
    // changes cfg_ must call this again, whereas changes to gw_ and clock_ take effect without it.
    void make() {
        TrackerOptions o;
        o.now = clock_.fn();
        // No background task runs, so a test decides itself when cleanup_expired is called.
        o.start_cleanup = false;
        t_ = NewTracker(cfg_, gw_, std::move(o));
    }

    Reply serve(bool scrape, const std::string& query, const std::string& method = "GET",
                const std::string& remote = "127.0.0.1:40000", const std::string& xff = "") {
        http::Request req;
        req.method = method;
        req.raw_query = query;
        req.remote_addr = remote;
        req.host = host_;
        if (!xff.empty()) req.headers.set("X-Forwarded-For", xff);
        FakeWriter w;
        if (scrape)
            t_->ScrapeHandler(w, req);
        else
            t_->AnnounceHandler(w, req);
        Reply r{w.status(), w.body, w.headers.get("Content-Type"), w.headers.get("Cache-Control"), {}};
        // Refusals are bencoded too, so every answer has to decode.
        auto d = torrent::decode(r.body);
        EXPECT_TRUE(d.ok()) << r.body;
        if (d.ok()) r.dict = *d;
        return r;
    }

    // Peer n announces with id bytes20(n) and port 6000 + n, so both follow from the number: peer
    // 1 is on port 6001. Without a left in extra, the peer counts as a seeder.
    Reply Announce(const std::string& ih, int peer, const std::string& extra,
                   const std::string& remote = "127.0.0.1:40000", const std::string& xff = "") {
        return serve(false,
                     "info_hash=" + escape_all(ih) + "&peer_id=" + escape_all(bytes20(peer)) +
                         "&port=" + std::to_string(6000 + peer) + extra,
                     "GET", remote, xff);
    }

    // Works for dictionary answers only, as a compact answer has a string under peers instead of a
    // list.
    static std::vector<std::string> peer_i_ds(const Reply& r) {
        std::vector<std::string> ids;
        for (const auto& p : r.dict.find("peers")->as_list()) ids.push_back(p.find("peer id")->as_string());
        return ids;
    }

    FakeGateway gw_;
    std::string host_ = "tracker.example:9876";  // the Host the announces name
    FakeClock clock_;
    config::TrackerConfig cfg_;
    // Declared last so that it is destroyed first: the tracker still refers to gw_ and, through
    // its now function, to clock_.
    std::shared_ptr<Tracker> t_;
};

TEST_F(TrackerTest, Refusals) {
    struct Case {
        const char* name;
        bool scrape;
        std::string query, method, reason;
    };
    const std::string pid = escape_all(bytes20(1));
    // A POST is refused whatever the query holds, even an empty one. Announce refusals carry
    // no-cache, scrape refusals do not.
    const Case cases[] = {
        {"post", false, "", "POST", "Method not allowed"},
        {"unknown", false, "info_hash=" + escape_all(std::string(20, 'U')) + "&peer_id=" + pid + "&port=1", "GET",
         "Unknown info_hash"},
        {"port 0", false, "info_hash=" + escape_all(kTorrent) + "&peer_id=" + pid + "&port=0", "GET",
         "Invalid request: invalid port: 0"},
        {"short hash", false, "info_hash=abc&peer_id=" + pid + "&port=1", "GET",
         "Invalid request: info_hash must be 20 bytes, got 3"},
        {"scrape post", true, "info_hash=" + escape_all(kTorrent), "POST", "Method not allowed"},
        {"scrape none", true, "", "GET", "Missing info_hash parameter"},
    };
    for (const auto& c : cases) {
        Reply r = serve(c.scrape, c.query, c.method);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(r.content_type, "text/plain") << c.name;
        EXPECT_EQ(r.cache_control, c.scrape ? "" : "no-cache") << c.name;
        EXPECT_EQ(r.body, torrent::encode(torrent::Dict{{"failure reason", c.reason}})) << c.name;
    }
    // No refused request may leave a swarm behind.
    EXPECT_EQ(t_->GetStats()["torrents"], 0);
}

TEST_F(TrackerTest, SuccessfulAnnounceShape) {
    Reply r = Announce(kTorrent, 1, "&left=100&event=started");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.cache_control, "no-cache");
    EXPECT_EQ(r.dict.find("interval")->as_int(), 1800);
    EXPECT_EQ(r.dict.find("min interval")->as_int(), 900);
    EXPECT_EQ(r.dict.find("complete")->as_int(), 0);  // the gateway is not counted
    EXPECT_EQ(r.dict.find("incomplete")->as_int(), 1);
    ASSERT_EQ(r.dict.find("peers")->as_list().size(), 1u);
    const auto& gwpeer = r.dict.find("peers")->as_list()[0];
    EXPECT_EQ(gwpeer.find("ip")->as_string(), "10.1.2.3");
    EXPECT_EQ(gwpeer.find("port")->as_int(), 9876);
    EXPECT_EQ(gwpeer.find("peer id")->as_string().substr(0, 8), "-QL0001-");
    // Only the start of the body can be compared, because the gateway's peer id differs from one
    // generation to the next.
    EXPECT_EQ(r.body.rfind("d8:completei0e10:incompletei1e8:intervali1800e12:min intervali900e5:peersl", 0), 0u);

    // A default configuration has zero intervals, which leaves min interval out of the answer.
    cfg_ = {};
    make();
    Reply zero = Announce(kBare, 1, "");
    EXPECT_EQ(zero.body, "d8:completei1e10:incompletei0e8:intervali0e5:peerslee");
}

TEST_F(TrackerTest, NobodyToListGivesEmptyPeers) {
    // The requester is the only member of the swarm and is not listed to itself. The empty result
    // keeps its type: a string for compact, a list otherwise.
    EXPECT_EQ(Announce(kBare, 1, "&compact=1").dict.find("peers")->as_string(), "");
    EXPECT_TRUE(Announce(kBare, 1, "").dict.find("peers")->as_list().empty());
}

TEST_F(TrackerTest, NumWantLimitsListIncludingGateway) {
    for (int i = 1; i <= 60; ++i) Announce(kTorrent, i, "&left=5");
    struct Case {
        std::string numwant;
        std::size_t want;
    };
    // The gateway takes the first slot and counts towards the limit, so 3 means the gateway and
    // two peers. 500 is cut to max_numwant, no value gives default_numwant, and 0 or less still
    // returns the gateway alone.
    const Case cases[] = {{"&numwant=500", 50}, {"&numwant=-5", 1}, {"&numwant=0", 1}, {"&numwant=3", 3}, {"", 30}};
    for (const auto& c : cases) {
        auto ids = peer_i_ds(Announce(kTorrent, 99, c.numwant + "&left=5"));
        ASSERT_EQ(ids.size(), c.want) << c.numwant;
        EXPECT_EQ(ids[0].substr(0, 8), "-QL0001-") << c.numwant;
        EXPECT_EQ(std::count(ids.begin(), ids.end(), bytes20(99)), 0) << c.numwant;
    }
}

TEST_F(TrackerTest, ManyPeersSeeEachOther) {
    // 20 stays below the default numwant of 30, so nobody is cut off and each peer must see
    // exactly the other 19.
    constexpr int kN = 20;
    for (int i = 1; i <= kN; ++i) Announce(kBare, i, "&event=started&left=10");
    for (int i = 1; i <= kN; ++i) {
        auto ids = peer_i_ds(Announce(kBare, i, "&left=10"));
        std::set<std::string> got(ids.begin(), ids.end());
        EXPECT_EQ(got.size(), static_cast<std::size_t>(kN - 1)) << i;
        EXPECT_EQ(got.count(bytes20(i)), 0u) << i;
        for (int j = 1; j <= kN; ++j)
            if (j != i) {
                EXPECT_EQ(got.count(bytes20(j)), 1u) << i << " misses " << j;
            }
    }
    EXPECT_EQ(t_->GetStats(), (json::Value{{"torrents", 1}, {"peers", kN}, {"seeders", 0}, {"leechers", kN}}));
}

TEST_F(TrackerTest, CompactPeerBytes) {
    Announce(kTorrent, 1, "&left=5", "127.0.0.1:1", "10.0.0.7");
    Announce(kTorrent, 2, "&left=5", "[::1]:1", "2001:db8::1");  // IPv6 peer: left out of compact lists
    // Ports are big-endian, 9876 = 0x2694 and 6001 = 0x1771. The expected string needs its
    // explicit length of 12 because the literal contains zero bytes.
    Reply r = Announce(kTorrent, 3, "&compact=1&left=5", "127.0.0.1:1", "10.0.0.8");
    // Gateway 10.1.2.3:9876 first, then peer 1 at 10.0.0.7:6001.
    EXPECT_EQ(r.dict.find("peers")->as_string(), std::string("\x0a\x01\x02\x03\x26\x94\x0a\x00\x00\x07\x17\x71", 12));
    // The IPv6 peer is missing from the compact list but still counted.
    EXPECT_EQ(r.dict.find("incomplete")->as_int(), 3);
    Reply truthy = Announce(kTorrent, 3, "&compact=true&left=5");
    EXPECT_TRUE(truthy.dict.find("peers")->is_list());
}

// A compact entry has room for four address bytes only, so a host name cannot be given there. The
// port 443 follows from the https scheme.
TEST_F(TrackerTest, NonIPv4GatewayOnlyInDictionaryAnswers) {
    gw_.public_url = "https://files.example.org";
    Reply dict = Announce(kTorrent, 1, "");
    ASSERT_EQ(dict.dict.find("peers")->as_list().size(), 1u);
    EXPECT_EQ(dict.dict.find("peers")->as_list()[0].find("ip")->as_string(), "files.example.org");
    EXPECT_EQ(dict.dict.find("peers")->as_list()[0].find("port")->as_int(), 443);
    EXPECT_EQ(Announce(kTorrent, 1, "&compact=1").dict.find("peers")->as_string(), "");
}

TEST_F(TrackerTest, GatewayPeerAddress) {
    struct Case {
        std::string url, ip;
        int64_t port;  // 0: no gateway peer
    };
    // A URL without a port takes the default of its scheme. A port of 0 or above 65535, or text
    // that is no URL, drops the gateway entry while the announce is still answered.
    const Case cases[] = {
        {"http://10.1.2.3", "10.1.2.3", 80},
        {"https://10.1.2.3", "10.1.2.3", 443},
        {"http://h.example:8080/", "h.example", 8080},
        {"http://[::1]:9876", "::1", 9876},
        {"", "", 0},
        {"http://h.example:99999", "", 0},
        {"http://h.example:0", "", 0},
        {"::not a url", "", 0},
    };
    for (const auto& c : cases) {
        gw_.public_url = c.url;
        Reply r = Announce(kTorrent, 1, "");
        const auto& peers = r.dict.find("peers")->as_list();
        if (c.port == 0) {
            EXPECT_TRUE(peers.empty()) << c.url;
            continue;
        }
        ASSERT_EQ(peers.size(), 1u) << c.url;
        EXPECT_EQ(peers[0].find("ip")->as_string(), c.ip) << c.url;
        EXPECT_EQ(peers[0].find("port")->as_int(), c.port) << c.url;
    }
}

// With peer_port set, the port comes from the gateway's peer wire and not from the URL: 6881
// instead of 9876. The host is taken from the public URL or, if that is empty, from the request's
// Host, where localhost becomes 127.0.0.1. If neither yields a host, no entry is made.
TEST_F(TrackerTest, WithAPeerWireTheGatewayEntryNamesItsPortAtThePublicOrAnnouncedHost) {
    gw_.peer_port = 6881;
    struct Case {
        std::string url, host, ip;  // ip "": no gateway peer
    };
    const Case cases[] = {
        {"http://10.1.2.3:9876", "ignored:1", "10.1.2.3"},
        {"https://files.example", "", "files.example"},
        {"", "127.0.0.1:9876", "127.0.0.1"},
        {"", "localhost:9876", "127.0.0.1"},
        {"", "[::1]:9876", "::1"},
        {"", "", ""},
        {"", "bad host/x", ""},
    };
    for (const auto& c : cases) {
        gw_.public_url = c.url;
        host_ = c.host;
        const Reply r = Announce(kTorrent, 1, "");
        const auto& peers = r.dict.find("peers")->as_list();
        if (c.ip.empty()) {
            EXPECT_TRUE(peers.empty()) << c.url << " " << c.host;
            continue;
        }
        ASSERT_EQ(peers.size(), 1u) << c.url << " " << c.host;
        EXPECT_EQ(peers[0].find("ip")->as_string(), c.ip) << c.url << " " << c.host;
        EXPECT_EQ(peers[0].find("port")->as_int(), 6881) << c.url << " " << c.host;
    }
    // Compact answers carry the IPv4 entry.
    gw_.public_url = "";
    host_ = "127.0.0.1:9876";
    EXPECT_EQ(Announce(kTorrent, 2, "&compact=1").dict.find("peers")->as_string().substr(0, 6),
              std::string("\x7f\x00\x00\x01\x1a\xe1", 6));
}

TEST_F(TrackerTest, EventsAndScrape) {
    Announce(kBare, 1, "&event=started&left=1000");
    Announce(kBare, 2, "&event=completed&left=1000");
    // The completed event overrides the reported left of 1000, so the peer is stored with 0 left
    // and counts as a seeder.
    auto p2 = t_->find_peer(hex(kBare), bytes20(2));
    ASSERT_TRUE(p2.has_value());
    EXPECT_EQ(p2->Left, 0);
    EXPECT_EQ(p2->Event, "completed");

    // The 19-byte hash is dropped without failing the scrape, while a well-formed hash with no
    // swarm is answered with zeros. The result keys are hex, 40 characters each.
    const std::string q = "info_hash=" + escape_all(kBare) + "&info_hash=" + escape_all(std::string(19, 'B')) +
                          "&info_hash=" + escape_all(std::string(20, 'N'));
    Reply s = serve(true, q);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.content_type, "text/plain");
    EXPECT_EQ(s.body, "d5:filesd40:" + hex(kBare) + "d8:completei1e10:downloadedi1e10:incompletei1ee40:" +
                          hex(std::string(20, 'N')) + "d8:completei0e10:downloadedi0e10:incompletei0eeee");

    // Stopping removes this peer only; the swarm stays because peer 1 is still in it.
    Announce(kBare, 2, "&event=stopped");
    EXPECT_FALSE(t_->find_peer(hex(kBare), bytes20(2)).has_value());
    Reply later = serve(true, "info_hash=" + escape_all(kBare));
    const torrent::Value* after = later.dict.find("files")->find(hex(kBare));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->find("complete")->as_int(), 0);
    EXPECT_EQ(after->find("incomplete")->as_int(), 1);
}

TEST_F(TrackerTest, ClientAddressFromTrustedProxyOnly) {
    struct Case {
        std::string remote, xff, ip;
    };
    // X-Forwarded-For is used when the connection comes from loopback, and the entry "unknown" is
    // passed over since it is no address. For the other senders the connection's own address is
    // stored, without its port.
    const Case cases[] = {
        {"127.0.0.1:5000", "unknown, 10.0.0.5", "10.0.0.5"},
        {"203.0.113.9:5000", "10.0.0.5", "203.0.113.9"},  // untrusted sender cannot pick its address
        {"198.51.100.4:5000", "", "198.51.100.4"},
    };
    int peer = 1;
    for (const auto& c : cases) {
        Announce(kBare, peer, "", c.remote, c.xff);
        auto p = t_->find_peer(hex(kBare), bytes20(peer++));
        ASSERT_TRUE(p.has_value()) << c.remote;
        EXPECT_EQ(p->IP, c.ip) << c.remote << " " << c.xff;
    }
}

TEST_F(TrackerTest, ExpiredPeersAndEmptySwarmsAreRemoved) {
    // The timeout is 30 minutes. At the first cleanup peer 1 was last seen 31 minutes ago and peer
    // 2 only 11, so one goes and one stays. At the second, peer 2 is at 41 minutes and its swarm
    // disappears with it.
    Announce(kBare, 1, "&left=0");
    clock_.t += std::chrono::minutes(20);
    Announce(kBare, 2, "&left=9");
    Announce(kTorrent, 3, "&event=stopped");  // makes no swarm
    EXPECT_EQ(t_->GetStats(), (json::Value{{"torrents", 1}, {"peers", 2}, {"seeders", 1}, {"leechers", 1}}));
    clock_.t += std::chrono::minutes(11);
    t_->cleanup_expired();
    EXPECT_EQ(t_->GetStats(), (json::Value{{"torrents", 1}, {"peers", 1}, {"seeders", 0}, {"leechers", 1}}));
    clock_.t += std::chrono::minutes(30);
    t_->cleanup_expired();
    EXPECT_EQ(t_->GetStats()["torrents"], 0);
}

TEST_F(TrackerTest, CountsFollowEveryChangeOfAPeer) {
    struct Step {
        int peer;
        std::string extra;
        int64_t complete, incomplete;
    };
    // Each step lists the totals expected after it, so a peer that is not moved from its old count
    // to its new one shows up at once. The second stop of peer 2 must not subtract again, and
    // completed makes peer 1 a seeder despite left=5.
    const Step steps[] = {
        {1, "&left=5", 0, 1},        {2, "&left=0", 1, 1},        {1, "&event=completed&left=5", 2, 0},
        {1, "&left=7", 1, 1},  // a seeder that reports bytes left again is a leecher
        {2, "&event=stopped", 0, 1}, {2, "&event=stopped", 0, 1}, {3, "&event=started&left=0", 1, 1},
    };
    for (const auto& st : steps) {
        Reply r = Announce(kBare, st.peer, st.extra);
        EXPECT_EQ(r.dict.find("complete")->as_int(), st.complete) << st.peer << st.extra;
        EXPECT_EQ(r.dict.find("incomplete")->as_int(), st.incomplete) << st.peer << st.extra;
    }
}

TEST_F(TrackerTest, OneAddressHoldsAtMostTheCapOldestReplaced) {
    cfg_.max_peers_per_ip = 3;
    make();
    const std::string a = "10.0.0.1", b = "10.0.0.2";
    // Address a reaches its cap of 3 with peers 1 to 3, so 4 and 5 each replace an older one. In
    // the end a holds 4, 5 and 6, while 3 counts under b, where it last announced, beside 9. That
    // makes five peers, with 9 the only seeder.
    for (int i = 1; i <= 3; ++i) Announce(kBare, i, "&left=5", "127.0.0.1:1", a);
    Announce(kBare, 1, "&left=5", "127.0.0.1:1", a);  // a re-announce is not a newcomer
    Announce(kBare, 4, "&left=5", "127.0.0.1:1", a);
    Announce(kBare, 5, "&left=5", "127.0.0.1:1", a);
    Announce(kBare, 9, "&left=0", "127.0.0.1:1", b);
    Announce(kBare, 3, "&left=5", "127.0.0.1:1", b);  // moves: counts at its new address now
    Announce(kBare, 6, "&left=5", "127.0.0.1:1", a);
    struct Case {
        int peer;
        bool present;
        std::string ip;
    };
    const Case cases[] = {{1, false, ""}, {2, false, ""}, {3, true, b}, {4, true, a},
                          {5, true, a},   {6, true, a},   {9, true, b}};
    for (const auto& c : cases) {
        auto p = t_->find_peer(hex(kBare), bytes20(c.peer));
        ASSERT_EQ(p.has_value(), c.present) << c.peer;
        if (p) {
            EXPECT_EQ(p->IP, c.ip) << c.peer;
        }
    }
    EXPECT_EQ(t_->GetStats(), (json::Value{{"torrents", 1}, {"peers", 5}, {"seeders", 1}, {"leechers", 4}}));
}

TEST_F(TrackerTest, ScrapeCountsEachDistinctHashOnceUpToTheCap) {
    Announce(kBare, 1, "&left=0");
    EXPECT_EQ(t_->scrape(std::vector<std::string>(1000, kBare)).size(), 1u);
    std::vector<std::string> many;
    // 150 distinct hashes exceed the cap, and the first 100 are kept: bytes20(0) to bytes20(99).
    // scrape takes raw hashes and returns them as hex.
    for (int i = 0; i < 150; ++i) many.push_back(bytes20(i));
    auto got = t_->scrape(many);
    ASSERT_EQ(got.size(), Tracker::kMaxScrapeHashes);
    EXPECT_EQ(got.front().first, hex(bytes20(0)));
    EXPECT_EQ(got.back().first, hex(bytes20(99)));
}

TEST(TrackerCleanup, BackgroundTaskRunsAndStops) {
    FakeGateway gw;
    gw.valid = {hex(kBare)};
    config::TrackerConfig cfg;
    cfg.cleanup_interval = std::chrono::milliseconds(10);
    cfg.peer_timeout = std::chrono::milliseconds(1);
    auto t = NewTracker(cfg, gw);
    AnnounceRequest r;
    r.InfoHash = hex(kBare);
    r.PeerID = bytes20(1);
    r.Port = 1;
    t->process_announce(r);
    // Polls for up to about 2 seconds rather than sleeping a fixed time, so the test ends soon
    // after the 1 ms peer is cleaned up but tolerates a slow machine.
    for (int i = 0; i < 200 && t->GetStats()["torrents"] != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(t->GetStats()["torrents"], 0);
    t.reset();  // joins the task
}

TEST(TrackerConcurrency, ParallelAnnouncesKeepEveryPeer) {
    FakeGateway gw;
    config::TrackerConfig cfg;
    cfg.max_numwant = 50;
    TrackerOptions o;
    o.start_cleanup = false;
    auto t = NewTracker(cfg, gw, std::move(o));
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; ++th) {
        threads.emplace_back([&, th] {
            for (int i = 0; i < 100; ++i) {
                AnnounceRequest r;
                // i % 4 spreads the announces over four swarms of 200 peers, and the ids th * 1000
                // + i do not repeat between threads, so 8 * 100 = 800 peers must remain. Left is i
                // % 2, which makes half of them seeders.
                r.InfoHash = hex(std::string(20, static_cast<char>('a' + i % 4)));
                r.PeerID = bytes20(th * 1000 + i);
                r.Port = 1;
                // Every peer has an address of its own, so a per-address cap cannot remove one.
                r.IP = "10.0." + std::to_string(th) + "." + std::to_string(i);
                r.Left = i % 2;
                r.NumWant = 50;
                t->process_announce(r);
                (void)t->scrape({std::string(20, 'a')});
            }
        });
    }
    // The totals are compared after all threads have finished, when they can no longer change.
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->GetStats(), (json::Value{{"torrents", 4}, {"peers", 800}, {"seeders", 400}, {"leechers", 400}}));
}

}  // namespace
}  // namespace tracker
