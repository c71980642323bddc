// The DHT bootstrap between the gateway and its DHT node: the set of torrents the gateway
// announces, handed to the node on a schedule and on every upload and recorded in the
// database so that it survives restarts; the bootstrap list extended with the gateway itself
// and public routers; the node's routing table persisted and reloaded; statistics; and the
// DHT contact points written into new torrents.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "dht/dht_contact.h"
#include "dht/dht_node.h"
#include "json/json.h"
#include "storage/dht_index.h"

namespace dht {

// What the bootstrap needs from the gateway API object.
class Gateway {
public:
    virtual ~Gateway() = default;
    virtual std::vector<std::string> GetAllTorrentHashes() = 0;
    virtual int GetDHTPort() = 0;
    virtual std::string GetPublicURL() = 0;
    // The TCP port of the gateway's own seed on the peer wire, which its torrents are announced
    // with; 0 when it has none (they are then announced with the DHT port).
    virtual int get_peer_port() { return 0; }
    // The host peers reach that seed at when not the public URL's; "" for that one.
    virtual std::string get_peer_host() { return ""; }
};

// Which process of a cluster announces a torrent to the DHT (cluster::RedisAnnounceLeases), so
// that one does per torrent while every process still answers queries. Claim returns those of
// info_hashes this process holds for ttl from now, taking the free ones and renewing its own.
// On an error the caller announces them all: a second announcer does no harm, none would.
class AnnounceLeases {
public:
    virtual ~AnnounceLeases() = default;
    virtual util::Result<std::vector<std::string>> claim(const std::vector<std::string>& info_hashes,
                                                         std::chrono::milliseconds ttl) = 0;
};

// The public routers added to every bootstrap list, in this order.
const std::vector<std::string>& default_routers();

// The host of "host:port"; any other text whole.
std::string extractHostname(const std::string& hostport);
// The gateway's own contact host: the host of its public URL, or extractHostname of the text
// when it is not a URL with a host.
std::string self_host(const std::string& public_url);
// Durations in the statistics' compact form: "1h2m3.5s", "5m0s", "1.5ms", "0s".
std::string format_duration(std::chrono::nanoseconds d);

class DHTBootstrap final {
public:
    static constexpr auto kDiscoveryInterval = std::chrono::minutes(10);
    static constexpr int kMaxLoadedNodes = 1000;

    DHTBootstrap(std::shared_ptr<DHT> node, std::shared_ptr<Gateway> gateway, std::unique_ptr<storage::DHTIndex> index,
                 const config::DHTConfig& cfg, std::vector<std::string> routers);
    ~DHTBootstrap();
    DHTBootstrap(const DHTBootstrap&) = delete;
    DHTBootstrap& operator=(const DHTBootstrap&) = delete;

    // Creates the tables, loads what was persisted, extends the bootstrap list (which the
    // node then pings too) and starts the announce, maintenance and discovery loops.
    // Error: "failed to initialize DHT tables: <cause>".
    util::Status Initialize();
    // Records every torrent once more and the routing table, then ends the loops.
    util::Status Stop();

    // Set before Initialize; without it every torrent is announced.
    void set_announce_leases(std::shared_ptr<AnnounceLeases> leases) { leases_ = std::move(leases); }
    void AnnounceNewTorrent(const std::string& info_hash, int port);
    json::Value GetDHTStats();
    std::vector<APINodeInfo> GetBootstrapNodes();

    // The scheduled work, one run each (the loops call these).
    void announce_pass();
    void maintenance();
    std::vector<std::string> bootstrap_nodes() const;

private:
    void record(const std::string& info_hash, int port);
    // Those of hashes this process announces: all without leases or when claiming fails.
    std::vector<std::string> claimed(std::vector<std::string> hashes);
    // The port our torrents are announced with: the peer wire's, else the DHT's.
    int announce_port() const;
    void persist_routing_table();
    void run_loops();
    // False when the bootstrap stops first.
    bool wait_for_queue_room();
    std::chrono::nanoseconds cleanup_interval() const;

    std::shared_ptr<DHT> node_;
    std::shared_ptr<Gateway> gateway_;
    std::unique_ptr<storage::DHTIndex> index_;
    std::shared_ptr<AnnounceLeases> leases_;
    config::DHTConfig config_;
    const std::vector<std::string> routers_;
    const std::chrono::steady_clock::time_point start_time_;

    mutable std::shared_mutex mutex_;  // guards knownNodes_, torrents_ and bootstrapNodes_
    std::map<std::string, storage::TimePoint> known_nodes_;
    std::set<std::string> torrents_;
    std::vector<std::string> bootstrap_nodes_;

    std::mutex loop_mu_;  // guards stopping_
    std::condition_variable loop_cv_;
    bool stopping_ = false;
    std::thread loops_;
};

// routers: the public routers added to the bootstrap list.
std::shared_ptr<DHTBootstrap> NewDHTBootstrap(std::shared_ptr<DHT> node, std::shared_ptr<Gateway> gateway,
                                              std::unique_ptr<storage::DHTIndex> index, const config::DHTConfig& cfg,
                                              std::vector<std::string> routers = default_routers());

}  // namespace dht
