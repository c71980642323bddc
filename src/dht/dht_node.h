// The DHT node on its UDP port: it answers the KRPC queries of BEP 5 (ping, find_node,
// get_peers, announce_peer), keeps a routing table filled from the bootstrap nodes and from
// the nodes that contact it, stores the peers announced to it, and announces the gateway's
// own torrents to the nodes closest to each info hash. Datagrams, timers and tables live on
// the node's strand of the process's I/O runtime; no thread is the node's. Every table is
// bounded (routing table, peers per hash, hashes, queries in flight, lookups, the queue).
// Each source address has a token bucket for its queries (dht.max_queries_per_ip a second,
// dht.query_burst_per_ip at once); queries past it are dropped unanswered and unlearned.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "config/config.h"
#include "dht/dht_krpc.h"
#include "dht/dht_lookup.h"
#include "dht/dht_routing.h"
#include "dht/dht_store.h"
#include "middleware/client_limiter.h"
#include "util/result.h"

namespace dht {

struct AnnounceRequest {
    std::string InfoHash;
    int Port = 0;
};

struct Stats {
    uint64_t PacketsSent = 0;
    uint64_t PacketsReceived = 0;
    uint64_t queries_dropped = 0;  // over their source's query bucket
    int NodesInTable = 0;          // nodes in the routing table now
    int StoredItems = 0;           // own announced torrents, as of the last maintenance
};

class DHT : public std::enable_shared_from_this<DHT> {
public:
    static constexpr std::size_t kAnnounceQueue = 100;
    static constexpr std::size_t kMaxPending = 1024;  // queries in flight
    static constexpr std::size_t kMaxLookups = 8;     // announce lookups at once
    static constexpr std::size_t kMaxOwnTorrents = 100000;
    static constexpr std::size_t kMaxValuesPerAnswer = 50;
    static constexpr std::size_t kMaxQuerySources = 65536;  // query buckets kept
    static constexpr auto kQueryTimeout = std::chrono::seconds(3);
    static constexpr auto kPeerTTL = std::chrono::minutes(30);
    static constexpr auto kMaintenance = std::chrono::minutes(5);

    ~DHT();
    DHT(const DHT&) = delete;
    DHT& operator=(const DHT&) = delete;

    // Starts the receive loop, the bootstrap pass over the configured nodes, the maintenance
    // loop and the announcement worker.
    util::Status Start();
    // Stops every task; the socket stays bound.
    void Stop();
    // Closes the UDP socket; the result of that close.
    util::Status Close();
    bool has_socket() const { return has_socket_; }
    uint16_t Port() const { return port_; }
    const NodeID& ID() const { return node_id_; }

    // Queues an announcement without waiting; dropped (and logged) when 100 are waiting.
    void Announce(const std::string& info_hash, int port);
    // Announcements waiting in the queue now.
    std::size_t queued_announces() const;
    Stats GetStats() const;
    // The IPv4 address (host order) our own torrents' entries name; 127.0.0.1 until set.
    void set_self_address(uint32_t ipv4) { self_ip_.store(ipv4); }
    // The compact entry recorded for one of our own announced torrents.
    std::optional<std::string> stored_entry(const std::string& info_hash) const;

    // Pings more contacts ("host:port" texts) the way the start-up pass does.
    void add_bootstrap_nodes(std::vector<std::string> entries);
    // Pings known addresses; those that answer join the routing table.
    void ping_contacts(std::vector<Endpoint> contacts);
    // Asks the closest known nodes for nodes near our own id.
    void refresh();
    // The routing table now (waits for the node's strand; not for use on it).
    std::vector<Node> routing_nodes();
    // One maintenance pass now (waits for the node's strand).
    void run_maintenance();

private:
    friend util::Result<std::shared_ptr<DHT>> NewDHT(const config::DHTConfig& cfg);
    DHT(const config::DHTConfig& cfg, boost::asio::ip::udp::socket socket, uint16_t port);

    // bootstrap_ping answers lead to find_node; discovery_ping is for nodes a find_node
    // answer named (at most a few in flight); ping refreshes table nodes.
    enum class Purpose { bootstrap_ping, ping, discovery_ping, find_node, get_peers, announce_peer };
    struct Pending {
        boost::asio::ip::udp::endpoint to;
        Purpose purpose;
        uint64_t lookup = 0;
        NodeID node;  // the id expected to answer, when known
        Clock::time_point deadline;
    };
    struct LookupJob {
        Lookup lookup;
        AnnounceRequest request;
    };

    template <class F>
    void on_strand(F f);
    template <class F>
    auto on_strand_wait(F f) -> decltype(f());

    void receive();
    void on_datagram(std::size_t n);
    void drain_socket();
    void handle(std::string_view datagram, const boost::asio::ip::udp::endpoint& from);
    void handle_query(const krpc::Message& m, const boost::asio::ip::udp::endpoint& from);
    void handle_reply(const krpc::Message& m, const boost::asio::ip::udp::endpoint& from);
    void send(const boost::asio::ip::udp::endpoint& to, const std::string& bytes);
    // Sends a query and remembers it; false when too many are in flight.
    bool query(const boost::asio::ip::udp::endpoint& to, Purpose purpose, std::string_view method, torrent::Dict args,
               uint64_t lookup = 0, const NodeID* node = nullptr);
    void learn(const NodeInfo& n);
    std::vector<NodeInfo> closest_for(const NodeID& target, const NodeID& asker) const;
    void log_datagram(const boost::asio::ip::udp::endpoint& from, std::size_t bytes);
    void bootstrap(std::vector<std::string> entries);
    void schedule_maintenance();
    void schedule_sweep();
    void maintenance();
    void sweep();
    void drain();
    void advance(uint64_t id);
    boost::asio::ip::udp::endpoint wire(const Endpoint& e) const;

    config::DHTConfig config_;
    NodeID node_id_;
    boost::asio::ip::udp::socket socket_;  // strand only
    const bool v6_;                        // the socket is IPv6 (and takes IPv4-mapped peers)
    uint16_t port_;
    bool has_socket_ = true;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> started_{false};

    // Strand only.
    RoutingTable routing_table_;
    PeerStore peers_;
    TokenIssuer tokens_;
    middleware::ClientRateLimiter query_limiter_;  // by source address bytes
    std::map<std::string, Pending> pending_;
    std::map<uint64_t, LookupJob> lookups_;
    uint64_t next_lookup_ = 1;
    uint16_t next_tid_ = 0;
    std::size_t discovery_pings_ = 0;
    Clock::time_point log_window_{};
    std::size_t logged_in_window_ = 0, unlogged_in_window_ = 0;
    boost::asio::steady_timer maintenance_timer_, sweep_timer_;
    char buf_[2048];
    boost::asio::ip::udp::endpoint from_;

    // Own announced torrents: info hash text -> compact entry.
    mutable std::shared_mutex storage_mu_;
    std::unordered_map<std::string, std::string> storage_;
    std::atomic<uint32_t> self_ip_{0x7f000001};

    mutable std::mutex queue_mu_;  // guards announceQueue_
    std::deque<AnnounceRequest> announce_queue_;

    std::atomic<uint64_t> packets_sent_{0}, packets_received_{0}, queries_dropped_{0};
    std::atomic<int> nodes_in_table_{0}, stored_items_{0};
};

// Draws the node id and binds the UDP port of the configuration (all interfaces, IPv6 and
// IPv4 where possible). Errors: "failed to generate node ID: <cause>", "listen udp :<n>: ...".
util::Result<std::shared_ptr<DHT>> NewDHT(const config::DHTConfig& cfg);

}  // namespace dht
