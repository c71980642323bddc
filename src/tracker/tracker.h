// The gateway's HTTP BitTorrent tracker: announce (BEP 3, compact peers of BEP 23) and scrape
// for the torrents the gateway knows, listing the gateway itself as a seeder. Peers live in
// memory, or in a store shared by the processes of a cluster (SharedSwarms), and expire after
// peer_timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "http/client_ip.h"
#include "http/http.h"
#include "json/json.h"
#include "tracker/tracker_peer_set.h"
#include "util/result.h"

namespace tracker {

using Clock = std::chrono::system_clock;

// What the tracker needs from the rest of the system (implemented by api::Gateway).
class Gateway {
public:
    virtual ~Gateway() = default;
    virtual std::string GetPublicURL() const = 0;
    // The WebSeed URL of the torrent with this info hash; empty when none.
    virtual std::string GetWebSeedURL(const std::string& info_hash) const = 0;
    // True when a stored file's torrent has exactly this info hash.
    virtual bool IsValidInfoHash(const std::string& info_hash) const = 0;
    // The TCP port on which the gateway seeds its torrents over the peer wire; 0 when it does
    // not, and the gateway's entry then names its HTTP port (the web seed).
    virtual int64_t get_peer_port() const { return 0; }
    // The host peers reach that seed at when it is not the public URL's; "" for that one.
    virtual std::string get_peer_host() const { return ""; }
};

struct PeerInfo {
    std::string PeerID;  // raw 20 bytes
    std::string IP;
    int64_t Port = 0;
    int64_t Uploaded = 0;
    int64_t Downloaded = 0;
    int64_t Left = 0;  // 0: a seeder
    Clock::time_point LastSeen;
    std::string Event;
    std::string Key;
    bool Compact = false;
};

struct AnnounceRequest {
    std::string InfoHash;  // 40 lower-case hex characters
    std::string PeerID;    // raw 20 bytes
    int64_t Port = 0;
    int64_t Uploaded = 0;
    int64_t Downloaded = 0;
    int64_t Left = 0;
    std::string Event;
    std::string IP;
    int64_t NumWant = 0;
    std::string Key;
    bool Compact = false;
    // The host the client addressed the tracker by (from Host, without the port); names the
    // gateway's own entry when it has no public URL.
    std::string Host;
};

struct DictPeer {
    std::string PeerID;
    std::string IP;
    int64_t Port = 0;
};

struct AnnounceResponse {
    std::string FailureReason;
    std::string WarningMessage;
    int64_t Interval = 0;
    int64_t MinInterval = 0;
    std::string TrackerID;
    int64_t Complete = 0;
    int64_t Incomplete = 0;
    bool compact_peers = false;
    std::string peers_compact;        // when CompactPeers: 6 bytes per IPv4 peer
    std::vector<DictPeer> peer_list;  // otherwise
};

struct ScrapeEntry {
    int64_t Complete = 0;
    int64_t Downloaded = 0;
    int64_t Incomplete = 0;
};

// A query as sent: pairs in arrival order, each key and value percent-decoded once ('+' is a
// blank). Pairs with a bad escape are dropped.
using RawQuery = http::QueryPairs;
RawQuery parse_raw_query(std::string_view raw_query);

// Parses an announce query; IP is the client address the caller determined. Errors are the
// reasons sent to the client ("missing required parameter: info_hash", "invalid port: <text>", ...).
util::Result<AnnounceRequest> parse_announce(const RawQuery& query, std::string_view client_ip, int64_t default_numwant,
                                             int64_t max_numwant);

// Exactly four dot-separated decimal numbers from 0 to 255.
bool is_dotted_i_pv4(std::string_view s);
// Six bytes: the IPv4 address and the port, most significant byte first. Empty for non-IPv4.
std::string compact_peer(std::string_view ip, int64_t port);

std::string encode_announce_response(const AnnounceResponse& resp);
std::string encode_scrape_response(const std::vector<std::pair<std::string, ScrapeEntry>>& files);
// d14:failure reason<len>:<message>e
std::string encode_failure(std::string_view message);

// "-QL0001-" + 12 lower-case hex characters of fresh random bytes.
std::string generateWebSeedPeerID();

struct SwarmTotals {
    int64_t torrents = 0, peers = 0, seeders = 0;
};

// Swarms kept outside the process (cluster::RedisSwarms), so that every gateway process of a
// cluster answers from the same peers. Each call is a blocking round trip.
class SharedSwarms {
public:
    virtual ~SharedSwarms() = default;
    struct Announced {
        int64_t seeders = 0, leechers = 0;
        std::vector<DictPeer> peers;  // other peers of the swarm, at most the number wanted
    };
    // Applies an announce as the in-process tracker does (events, the per-address bound,
    // expiry) and samples up to numwant other peers.
    virtual util::Result<Announced> Announce(const AnnounceRequest& req, int64_t numwant) = 0;
    // One entry per hex info hash, in order.
    virtual util::Result<std::vector<ScrapeEntry>> scrape(const std::vector<std::string>& info_hashes) = 0;
    // Drops expired peers; the totals over the swarms.
    virtual util::Result<SwarmTotals> sweep() = 0;
};

// The failure reason of an announce or scrape while the shared swarms cannot be reached.
inline constexpr std::string_view kSwarmsUnavailable = "Tracker temporarily unavailable";

struct TrackerOptions {
    // Forwarding headers are believed only from these addresses.
    http::TrustedProxies trusted_proxies = http::TrustedProxies::defaults();
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    bool start_cleanup = true;  // tests drive CleanupExpired themselves
    // When set, the swarms live there rather than in this process; the handlers then block
    // on it and must run on the blocking pool.
    std::shared_ptr<SharedSwarms> shared;
};

class Tracker {
public:
    // gateway must outlive the tracker.
    Tracker(const config::TrackerConfig& cfg, const Gateway& gateway, TrackerOptions opts);
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    void AnnounceHandler(http::ResponseWriter& w, http::Request& req);
    void ScrapeHandler(http::ResponseWriter& w, http::Request& req);

    // The swarm step of an announce (the request is already parsed and its torrent known).
    AnnounceResponse process_announce(const AnnounceRequest& req);
    // Entries for the 20-byte raw info hashes given, in order, each distinct hash once and at
    // most kMaxScrapeHashes of them; others are skipped. In-process swarms only.
    std::vector<std::pair<std::string, ScrapeEntry>> scrape(const std::vector<std::string>& raw_hashes) const;
    // Scrape from whichever swarms the tracker uses; fails only when shared ones cannot be reached.
    util::Result<std::vector<std::pair<std::string, ScrapeEntry>>> scrape_any(
        const std::vector<std::string>& raw_hashes) const;
    static constexpr std::size_t kMaxScrapeHashes = 100;
    // Drops peers not seen within peer_timeout and swarms left empty.
    void cleanup_expired();
    // {torrents, peers, seeders, leechers}; for shared swarms, as of the last clean-up.
    json::Value GetStats() const;
    bool shared() const { return opts_.shared != nullptr; }

    Clock::time_point StartTime() const { return start_time_; }
    std::optional<PeerInfo> find_peer(const std::string& info_hash, const std::string& peer_id) const;

private:
    std::optional<DictPeer> gateway_peer(const AnnounceRequest& req) const;
    void cleanup_routine();

    // An announce costs O(numwant): counts are kept as peers change, and peers are sampled
    // from the set rather than walked. One address holds at most max_peers_per_ip peers.
    struct Swarm {
        PeerSet<PeerInfo> peers;  // peer id -> peer
        int64_t seeders = 0;
        std::unordered_map<std::string, std::deque<std::string>> by_ip;  // address -> peer ids, oldest first
    };
    void remove_peer(Swarm& swarm, const std::string& peer_id);
    void put_peer(Swarm& swarm, const AnnounceRequest& r, Clock::time_point now, bool completed);
    AnnounceResponse announce_shared(const AnnounceRequest& req, std::optional<DictPeer> gw);
    // In a cluster each process puts its own seed on the peer wire into the shared swarm (once
    // per half peer timeout and torrent), so an announce to any process lists every seed.
    void register_own_seed(const std::string& info_hash, const DictPeer& seed);
    void log_shared_failure(const util::Error& e) const;

    std::unordered_map<std::string, Swarm> peers_;  // info hash (hex) -> swarm
    mutable std::shared_mutex mutex_;               // guards peers_
    config::TrackerConfig config_;
    const Gateway* gateway_;
    TrackerOptions opts_;
    Clock::time_point start_time_;
    mutable std::mutex shared_mu_;  // guards totals_, last_warning_
    SwarmTotals totals_;
    mutable Clock::time_point last_warning_{};
    const std::string own_seed_id_;                                       // this process's seed in shared swarms
    std::mutex seeds_mu_;                                                 // guards seed_registered_
    std::unordered_map<std::string, Clock::time_point> seed_registered_;  // info hash -> when; bounded

    std::mutex stop_mutex_;  // guards stop_
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread cleanup_;
};

// Creates the tracker and starts its clean-up task (every cleanup_interval, 5 minutes when
// not positive).
std::shared_ptr<Tracker> NewTracker(const config::TrackerConfig& cfg, const Gateway& gateway, TrackerOptions opts = {});

http::SyncHandler make_announce_handler(std::shared_ptr<Tracker> t);
http::SyncHandler make_scrape_handler(std::shared_ptr<Tracker> t);

}  // namespace tracker
