// Gateway processes started from the built binary that keep the tracker's swarms, login
// challenges and rate limits in one Redis: what a client did through one process holds on
// another, and a Redis that goes away mid-run gives refusals, not a dead process.
#include <gtest/gtest.h>

#include <thread>

#include "cluster/redis_client.h"
#include "cluster_support.h"
#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "http/http.h"
#include "json/json.h"
#include "node_support.h"
#include "nostr/event.h"
#include "quenlow_process.h"
#include "torrent/bencode.h"
#include "tracker/tracker.h"

namespace storage_test {
namespace {

using namespace apptest;

std::string raw(const std::string& hex) {
    std::string out;
    EXPECT_TRUE(crypto::from_hex(hex, out)) << hex;
    return out;
}

struct Reply {
    int status = 0;
    std::string body;
};

// curl with the status code on the last line of its output.
Reply curl(const std::string& args) {
    auto [out, rc] = run_command("curl -s --max-time 20 -w '\\n%{http_code}' " + args);
    Reply r;
    auto nl = out.rfind('\n');
    if (rc != 0 || nl == std::string::npos) return r;
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
    return r;
}

std::string url(const Quenlow& q, const std::string& path) {
    return "'http://127.0.0.1:" + std::to_string(q.gateway_port) + path + "'";
}

std::string challenge_from(const Quenlow& q) {
    auto r = curl(url(q, "/api/auth/challenge"));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    return j && j->contains("challenge") ? (*j)["challenge"].get<std::string>() : "";
}

// A login request body for a kind 27235 event over the challenge, signed by a fresh key.
std::string login_body(const std::string& challenge) {
    nostr::Event ev;
    ev.kind = 27235;
    ev.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ev.tags = {{"challenge", challenge}};
    EXPECT_TRUE(nostr::sign(ev, crypto::to_hex(crypto::generate_secret_key())));
    json::Value body{{"auth_type", "nip07"}, {"auth_event", "{\"event\":" + nostr::event_to_json(ev) + "}"}};
    return body.dump();
}

Reply login(const Quenlow& q, const std::string& body) {
    const fs::path file = q.dir() / "login.json";
    std::ofstream(file) << body;
    return curl("-X POST -H 'Content-Type: application/json' --data-binary @" + file.string() + " " +
                url(q, "/api/auth/login"));
}

Reply upload(const Quenlow& q, const std::string& token, const std::string& content) {
    const fs::path file = q.dir() / "upload.bin";
    std::ofstream(file, std::ios::binary) << content;
    std::string auth = token.empty() ? "" : "-H 'Authorization: Bearer " + token + "' ";
    return curl(auth + "-F 'file=@" + file.string() + "' " + url(q, "/api/upload"));
}

// Announce of a peer whose id is 20 times id, non-compact so that ids come back.
Reply announce(const Quenlow& q, const std::string& path, const std::string& info_hash, char id, int port,
               const std::string& event = "") {
    std::string target = path + "?info_hash=" + http::query_escape(raw(info_hash)) + "&peer_id=" + std::string(20, id) +
                         "&port=" + std::to_string(port) + "&uploaded=0&downloaded=0&left=10&compact=0";
    if (!event.empty()) target += "&event=" + event;
    return curl(url(q, target));
}

// Peer ids of an announce answer, the gateway's own entry left out; "!" when it does not decode.
std::string peer_ids(const Reply& r) {
    auto v = torrent::decode(r.body);
    if (!v || !v->is_dict()) return "!";
    const auto* peers = v->find("peers");
    if (!peers) return "!";
    std::string out;
    for (const auto& p : peers->as_list()) {
        const auto* id = p.find("peer id");
        if (id && !id->as_string().starts_with("-QL0001-")) out += id->as_string()[0];
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Gateways in unified mode over one data folder and one Redis database of their own.
class RedisGateways : public ::testing::Test {
protected:
    // With blossom, the Blossom port runs too, allowing a burst of two per client.
    void start(const std::string& redis_url, int processes, const std::string& extra = "", bool blossom = false) {
        for (int i = 0; i < processes; ++i) {
            Quenlow& q = gw_[i];
            std::string yaml =
                q.config("unified", true, blossom, false, "cluster:\n  redis_url: " + redis_url + "\n" + extra);
            if (blossom) {
                const std::string section = "blossom_server:\n  enabled: true\n";
                yaml.replace(yaml.find(section), section.size(),
                             section + "  rate_limit:\n    requests_per_minute: 1\n    burst_size: 2\n");
            }
            const std::string tracker = "tracker:\n  enabled: true\n";
            yaml.replace(yaml.find(tracker), tracker.size(), tracker + "  default_numwant: 50\n  max_numwant: 50\n");
            // Every process on the first one's files and metadata, as a cluster shares them.
            const std::string own = (q.dir() / "data").string(), first = (gw_[0].dir() / "data").string();
            for (auto at = yaml.find(own); i > 0 && at != std::string::npos; at = yaml.find(own, at + first.size()))
                yaml.replace(at, own.size(), first);
            q.start(yaml);
            // One after the other: the first makes the database the others open.
            ASSERT_TRUE(q.wait_for_port(q.gateway_port)) << q.log();
            if (blossom) {
                ASSERT_TRUE(q.wait_for_port(q.blossom_port)) << q.log();
            }
        }
    }
    // The fixture's Redis, database db emptied first, so tests running at once do not meet.
    std::string shared_redis(int db) {
        std::string base = test_redis_url();
        if (base.empty()) return "";
        auto a = cluster::parse_redis_url(base);
        if (!a) return "";
        a->db = db;
        cluster::RedisClient c(*a);
        EXPECT_TRUE(c.command({"FLUSHDB"}));
        return base + "/" + std::to_string(db);
    }
    std::string session(const Quenlow& q) {
        auto r = login(q, login_body(challenge_from(q)));
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = json::parse(r.body);
        return j && j->contains("session_token") ? (*j)["session_token"].get<std::string>() : "";
    }
    std::string uploaded_info_hash(const Quenlow& q, const std::string& token) {
        // Past the blob threshold, so the file is chunked and gets a torrent.
        auto r = upload(q, token, crypto::to_hex(crypto::random_bytes(3000)));
        EXPECT_EQ(r.status, 200) << r.body << q.log();
        auto j = json::parse(r.body);
        EXPECT_TRUE(j && j->contains("torrent_hash")) << r.body;
        return j && j->contains("torrent_hash") ? (*j)["torrent_hash"].get<std::string>() : "";
    }
    Quenlow gw_[3];
};

TEST_F(RedisGateways, PeersAnnouncedThroughOneProcessAreSeenThroughTheOther) {
    const std::string redis = shared_redis(1);
    if (redis.empty()) GTEST_SKIP() << "no Redis in the environment (scripts/test-cluster.sh)";
    start(redis, 2);
    const std::string ih = uploaded_info_hash(gw_[0], session(gw_[0]));
    ASSERT_EQ(ih.size(), 40u);

    EXPECT_EQ(peer_ids(announce(gw_[0], "/announce", ih, 'A', 6881, "started")), "");
    auto b = announce(gw_[1], "/api/announce", ih, 'B', 6882, "started");
    ASSERT_EQ(b.status, 200) << b.body << gw_[1].log();
    EXPECT_EQ(peer_ids(b), "A") << b.body;
    EXPECT_EQ(peer_ids(announce(gw_[0], "/api/announce", ih, 'C', 6883)), "AB");

    auto scrape = curl(url(gw_[1], "/scrape?info_hash=" + http::query_escape(raw(ih))));
    auto v = torrent::decode(scrape.body);
    ASSERT_TRUE(v && v->find("files")) << scrape.body;
    const auto* entry = v->find("files")->find(ih);
    ASSERT_TRUE(entry) << scrape.body;
    EXPECT_EQ(entry->find("incomplete")->as_int(), 3);

    // "stopped" through the other process than the one it started through.
    EXPECT_EQ(announce(gw_[1], "/announce", ih, 'A', 6881, "stopped").status, 200);
    EXPECT_EQ(peer_ids(announce(gw_[0], "/announce", ih, 'B', 6882)), "C");
}

// Real WebTorrent pages on different processes meet: a seeder announced on the first, one
// leecher on the second and one on the third, each downloading over WebRTC, so offers and
// answers cross 2 <-> 1 and 3 <-> 1. A process killed outright lapses from the cluster.
TEST_F(RedisGateways, WebTorrentPeersOnDifferentProcessesTradeOverWebRTC) {
    const std::string redis = shared_redis(6);
    if (redis.empty()) GTEST_SKIP() << "no Redis in the environment (scripts/test-cluster.sh)";
    if (!testnode::available() || !std::filesystem::exists(QUENLOW_SOURCE_DIR "/tests/e2e/node_modules/webtorrent") ||
        !std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "node, the e2e packages (tests/e2e: npm ci) or chromium are not installed";
    start(redis, 3);
    auto tracker = [&](int i) { return "ws://127.0.0.1:" + std::to_string(gw_[i].gateway_port) + "/tracker"; };
    auto r = testnode::run(
        {QUENLOW_SOURCE_DIR "/tests/e2e/webtorrent/browser.mjs", "webrtc", tracker(0), tracker(1), tracker(2)});
    auto v = json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << gw_[0].log() << gw_[1].log() << gw_[2].log();
    EXPECT_EQ((*v)["ok"], true) << r.out;
    ASSERT_TRUE((*v)["leechers"].is_array()) << r.out;
    ASSERT_EQ((*v)["leechers"].size(), 2u) << r.out;
    // The second leecher may also meet the first (3 <-> 2); every wire is WebRTC, none a web seed.
    for (const auto& l : (*v)["leechers"]) {
        ASSERT_TRUE(l["peers"].is_array() && !l["peers"].empty()) << r.out;
        for (const auto& wire : l["peers"]) EXPECT_EQ(wire, "webrtc") << r.out;
    }

    auto a = cluster::parse_redis_url(redis);
    ASSERT_TRUE(a);
    cluster::RedisClient c(*a);
    auto processes = [&] {
        auto keys = c.command({"KEYS", "quenlow:wt:proc:*"});
        return keys ? keys->elements.size() : 0;
    };
    EXPECT_EQ(processes(), 3u);
    gw_[1].signal(SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (processes() == 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(processes(), 2u);
}

TEST_F(RedisGateways, EveryProcessSeedOnThePeerWireIsListedWhicheverProcessAnswers) {
    const std::string redis = shared_redis(4);
    if (redis.empty()) GTEST_SKIP() << "no Redis in the environment (scripts/test-cluster.sh)";
    start(redis, 2);
    const std::string ih = uploaded_info_hash(gw_[0], session(gw_[0]));
    ASSERT_EQ(ih.size(), 40u);
    // The gateways' own entries: their ports, sorted.
    auto seed_ports = [](const Reply& r) {
        std::vector<int64_t> ports;
        auto v = torrent::decode(r.body);
        if (!v || !v->find("peers")) return ports;
        for (const auto& p : v->find("peers")->as_list())
            if (p.find("peer id")->as_string().starts_with("-QL0001-")) ports.push_back(p.find("port")->as_int());
        std::sort(ports.begin(), ports.end());
        return ports;
    };
    std::vector<int64_t> both{gw_[0].peer_port, gw_[1].peer_port};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(seed_ports(announce(gw_[0], "/announce", ih, 'A', 6881, "started")),
              std::vector<int64_t>{gw_[0].peer_port});
    EXPECT_EQ(seed_ports(announce(gw_[1], "/announce", ih, 'B', 6882, "started")), both);
    EXPECT_EQ(seed_ports(announce(gw_[0], "/announce", ih, 'A', 6881)), both);
}

TEST_F(RedisGateways, AChallengeIssuedByOneProcessIsAcceptedOnceByAnother) {
    const std::string redis = shared_redis(2);
    if (redis.empty()) GTEST_SKIP() << "no Redis in the environment (scripts/test-cluster.sh)";
    start(redis, 2);
    const std::string body = login_body(challenge_from(gw_[0]));
    auto first = login(gw_[1], body);
    EXPECT_EQ(first.status, 200) << first.body;
    for (auto* q : {&gw_[0], &gw_[1]}) {
        auto again = login(*q, body);
        EXPECT_EQ(again.status, 401) << again.body;
        EXPECT_NE(again.body.find("challenge mismatch"), std::string::npos) << again.body;
    }
}

TEST_F(RedisGateways, ABurstSpentThroughOneProcessIsRefusedByTheOther) {
    const std::string redis = shared_redis(3);
    if (redis.empty()) GTEST_SKIP() << "no Redis in the environment (scripts/test-cluster.sh)";
    start(redis, 2, "rate_limiting:\n  upload:\n    requests_per_second: 0.001\n    burst_size: 2\n", true);
    // The limit is taken before the login is checked, so refused uploads spend it too.
    EXPECT_EQ(upload(gw_[0], "", "x").status, 401);
    EXPECT_EQ(upload(gw_[0], "", "x").status, 401);
    auto refused = upload(gw_[1], "", "x");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_NE(refused.body.find("Upload rate limit exceeded"), std::string::npos);

    // The Blossom port's per-client limit likewise.
    auto blossom = [](const Quenlow& q) {
        return curl("'http://127.0.0.1:" + std::to_string(q.blossom_port) + "/health'");
    };
    EXPECT_EQ(blossom(gw_[1]).status, 200);
    EXPECT_EQ(blossom(gw_[0]).status, 200);
    EXPECT_EQ(blossom(gw_[1]).status, 429);
}

TEST_F(RedisGateways, WebSeedTrafficThroughOneProcessCountsInTheOthersStatistics) {
    const std::string redis = shared_redis(5);
    if (redis.empty()) GTEST_SKIP() << "no Redis in the environment (scripts/test-cluster.sh)";
    start(redis, 2);
    const std::string ih = uploaded_info_hash(gw_[0], session(gw_[0]));
    ASSERT_EQ(ih.size(), 40u);
    auto piece = curl(url(gw_[1], "/api/webseed/" + ih + "/piece/0"));
    ASSERT_EQ(piece.status, 200) << piece.body << gw_[1].log();

    // Each process sends its sums about once a second; the other reads them back as often.
    const auto served = [&] {
        auto j = json::parse(curl(url(gw_[0], "/api/webseed/health")).body);
        if (!j || !j->contains("statistics")) return std::string("?");
        return (*j)["statistics"]["bandwidth_served"].get<std::string>() + " " +
               std::to_string((*j)["statistics"]["active_torrents"].get<int64_t>());
    };
    std::string seen;
    for (int i = 0; i < 50 && (seen = served()) != "0.01 MB 1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen, "0.01 MB 1") << "the piece served through the other process is not counted";
}

TEST_F(RedisGateways, ARedisThatGoesAwayGivesRefusalsAndTheProcessStaysUp) {
    PrivateRedis redis;
    if (!redis.start()) GTEST_SKIP() << "redis-server is not installed";
    if (run_command("curl --version >/dev/null 2>&1").second != 0) GTEST_SKIP() << "curl is not installed";
    start(redis.url(), 1, "rate_limiting:\n  upload:\n    requests_per_second: 0.001\n    burst_size: 2\n");
    Quenlow& q = gw_[0];
    const std::string ih = uploaded_info_hash(q, session(q));
    ASSERT_EQ(ih.size(), 40u);
    ASSERT_EQ(announce(q, "/announce", ih, 'A', 6881).status, 200);

    redis.stop();
    auto failed = announce(q, "/announce", ih, 'A', 6881);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, tracker::encode_failure(tracker::kSwarmsUnavailable)) << failed.body;
    auto scrape = curl(url(q, "/scrape?info_hash=" + http::query_escape(raw(ih))));
    EXPECT_EQ(scrape.status, 503);
    EXPECT_NE(scrape.body.find("failure reason"), std::string::npos);

    EXPECT_EQ(curl(url(q, "/api/auth/challenge")).status, 503);
    auto refused_login = login(q, login_body(crypto::to_hex(crypto::random_bytes(16))));
    EXPECT_EQ(refused_login.status, 503) << refused_login.body;

    // Rate limits fail open: past the burst of two, uploads still reach the handler (401
    // without a session), and the warning is written once, not per request.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(upload(q, "", "x").status, 401) << i;
    const std::string log = q.log();
    const std::string warning = "Warning: rate limits not applied";
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning));

    EXPECT_EQ(curl(url(q, "/api/health")).status, 200);
    EXPECT_TRUE(q.running());

    // Back: the next requests find it again.
    ASSERT_TRUE(redis.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(curl(url(q, "/api/auth/challenge")).status, 200);
    EXPECT_EQ(announce(q, "/announce", ih, 'A', 6881).status, 200);
}

}  // namespace
}  // namespace storage_test
