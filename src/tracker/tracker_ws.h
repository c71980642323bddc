// The WebTorrent signalling tracker on /tracker: browsers announce over a WebSocket and swap
// WebRTC offers and answers through it. Its swarms are its own, apart from the HTTP tracker,
// and hold peers only by the ids they announce. Identifiers (info hashes, peer ids, offer ids)
// are opaque strings compared byte for byte: WebTorrent clients send 20 characters of one byte
// each, other clients hex text, and both get back exactly what they sent.
//
// Two dialects are spoken. The WebTorrent one: an announce carries `offers`, which go one per
// other peer as {action:"announce", info_hash, peer_id, offer_id, offer}; an announce with
// `to_peer_id` and `answer` goes to that peer as {action:"announce", info_hash, peer_id,
// offer_id, answer}. The plain one: "offer" and "answer" actions naming `to_peer_id` and
// `from_peer_id`, forwarded with those actions.
//
// With a relay (a cluster), the swarms span processes: each process keeps its own connections'
// records and tells the relay of them, offers beyond the local peers go to peers held
// elsewhere, and an answer or offer for a peer not held here goes to the process holding it.
//
// One client cannot crowd others out: a connection joins at most max_swarms_per_conn swarms
// and one address holds at most max_swarms_per_ip records; past the global bounds the least
// recently active records and swarms give way. A peer id belongs to the connection that
// announced it first until that connection leaves, and every forwarded offer or answer names
// the id its sender holds in the swarm, whatever the message claims.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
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
#include "http/websocket.h"
#include "json/json.h"
#include "tracker/tracker_peer_set.h"
#include "util/result.h"

namespace tracker {

struct WebTorrentLimits {
    std::size_t max_message = 128 * 1024;   // bytes of one client message
    std::size_t max_id = 128;               // bytes of one identifier
    std::size_t max_offers = 50;            // offers kept from one announce
    std::size_t max_scrape_hashes = 100;    // distinct info hashes of one scrape
    int64_t max_numwant = 50;               // peers listed and offers forwarded per announce
    std::size_t max_swarms = 100'000;       // of the whole tracker; the least recently active goes
    std::size_t max_peers = 200'000;        // records of the whole tracker; the least recently active goes
    std::size_t max_swarms_per_conn = 100;  // records one connection may hold
    std::size_t max_swarms_per_ip = 1000;   // records the connections of one address may hold
};

// The defaults with the positive values of the configuration in their place.
WebTorrentLimits limits_from(const config::WebSocketTrackerConfig& c);

struct WebTorrentOffer {
    std::string offer_id;
    json::Value Offer;
};

// One client message. Absent keys stay empty; InfoHashes holds `info_hash` whether it came as
// one string or (in a scrape) as a list, duplicates removed.
struct WebTorrentMessage {
    std::string Action;
    std::vector<std::string> InfoHashes;
    bool info_hash_list = false;  // info_hash came as a list
    std::string PeerID;
    std::string ToPeerID;
    std::string FromPeerID;
    std::string offer_id;
    std::string Event;
    std::optional<json::Value> Answer;  // an object; null when sent as null
    std::optional<json::Value> Offer;
    std::optional<int64_t> NumWant;
    std::vector<WebTorrentOffer> offers;  // at most max_offers; entries without offer_id dropped

    const std::string& InfoHash() const;  // the first info hash, or ""
};

// Parses one client message. Errors (the connection is then closed): "invalid JSON", "not an
// object", "message too large", "invalid <key>" for a key of the wrong type or an identifier
// longer than max_id.
util::Result<WebTorrentMessage> parse_web_torrent_message(std::string_view text, const WebTorrentLimits& limits);

// A connected client as the tracker sees it: somewhere to send messages and a way to drop it.
class SignalPeer {
public:
    virtual ~SignalPeer() = default;
    virtual bool send(std::string text) = 0;  // never waits; false when the peer is gone
    virtual void close() = 0;
};

// The other gateway processes of a cluster, reached through a shared store
// (cluster::RedisSignalRelay). No call waits: each is queued, and dropped past the relay's
// bounds (the peers' next announce makes up for it). Lock order: the relay's delivery lock,
// then the tracker's lock, then the relay's queue lock.
class SignalRelay {
public:
    // A message text for the local peer to_peer_id of info_hash.
    using Deliver = std::function<void(const std::string& info_hash, const std::string& to_peer_id, std::string text)>;
    virtual ~SignalRelay() = default;
    // Messages from other processes go to deliver until Detach, which waits out one in progress.
    virtual void attach(Deliver deliver) = 0;
    virtual void detach() = 0;
    // peer_id, held here, announced in info_hash; each of offers (message texts) goes to a
    // different peer of the swarm held by another process.
    virtual void joined(const std::string& info_hash, const std::string& peer_id, std::vector<std::string> offers) = 0;
    virtual void Left(const std::string& info_hash, const std::string& peer_id) = 0;
    // text goes to to_peer_id of info_hash when another process holds it.
    virtual void forward(const std::string& info_hash, const std::string& to_peer_id, std::string text) = 0;
};

struct WebTorrentStats {
    std::size_t swarms = 0;
    std::size_t peers = 0;
    std::size_t connections = 0;
};

class WebSocketTracker {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        WebTorrentLimits limits;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::chrono::nanoseconds cleanup_interval = std::chrono::minutes(5);
        std::chrono::nanoseconds peer_timeout = std::chrono::minutes(10);
        bool start_cleanup = true;           // tests call CleanupExpired themselves
        std::shared_ptr<SignalRelay> relay;  // null: the swarms are this process's alone
    };

    explicit WebSocketTracker(Options opts);
    ~WebSocketTracker();
    WebSocketTracker(const WebSocketTracker&) = delete;
    WebSocketTracker& operator=(const WebSocketTracker&) = delete;

    // A connection's handle: made when it opens, passed with each of its messages and to
    // Disconnect when it ends.
    using ConnID = uint64_t;
    // address: the client's address, whose connections share max_swarms_per_ip.
    ConnID connect(std::shared_ptr<SignalPeer> peer, std::string address);
    // Acts on one message text; false when the connection must be closed (malformed message).
    bool handle_message(ConnID conn, std::string_view text);
    // The connection's records leave every swarm it joined.
    void disconnect(ConnID conn);
    // Sends text, from another process, to the local holder of to_peer_id in info_hash.
    void deliver(const std::string& info_hash, const std::string& to_peer_id, std::string text);
    // Drops records not refreshed within peer_timeout, closing their connections, and swarms
    // left empty.
    void cleanup_expired();
    WebTorrentStats Stats() const;
    const WebTorrentLimits& limits() const { return opts_.limits; }

private:
    // A record's place in the recency list: its swarm and peer id.
    struct Key {
        std::string info_hash;
        std::string peer_id;
    };
    using Recency = std::list<Key>;  // most recently announced first
    struct Record {
        ConnID conn = 0;
        Clock::time_point last_seen;
        Recency::iterator recent;
    };
    struct Swarm {
        PeerSet<Record> peers;  // peer id -> record
        std::list<std::string>::iterator recent;
    };
    struct Conn {
        std::shared_ptr<SignalPeer> peer;
        std::string address;
        std::vector<Key> joined;  // the records it holds
    };
    struct Outgoing {
        std::shared_ptr<SignalPeer> to;
        std::string text;
        const char* failure;  // logged when the send fails
    };
    using Outbox = std::vector<Outgoing>;

    void announce(ConnID conn, const WebTorrentMessage& m, Outbox& out);
    void scrape(ConnID conn, const WebTorrentMessage& m, Outbox& out);
    void forward(ConnID conn, const WebTorrentMessage& m, Outbox& out);
    // The rest under mu_ held exclusively (shared for the const ones).
    // Why a new record of the connection would be refused, or nullptr.
    const char* refusal(const Conn& c) const;
    // Makes room for one more record and, when the swarm is new, one more swarm.
    void make_room(bool new_swarm);
    Record& add(ConnID conn, Conn& c, const std::string& info_hash, const std::string& peer_id);
    void touch(Swarm& s, Record& r);
    // Removes a record with everything that counts it; its swarm goes when left empty.
    void drop(const std::string& info_hash, const std::string& peer_id);
    void drop_swarm(const std::string& info_hash);
    // True when the swarm's record of peer_id is conn's.
    bool holds(ConnID conn, const std::string& info_hash, const std::string& peer_id) const;
    std::shared_ptr<SignalPeer> peer_of(ConnID conn) const;
    void cleanup_routine();

    Options opts_;
    // One lock for everything below down to next_conn_. Messages are built under it and sent
    // after it is released; sends never wait.
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Swarm> swarms_;  // info hash as sent -> swarm
    std::list<std::string> recent_swarms_;           // info hashes, most recently announced first
    Recency recent_;                                 // every record, most recently announced first
    std::unordered_map<ConnID, Conn> conns_;
    std::unordered_map<std::string, std::size_t> per_address_;  // records by address; no zero entries
    ConnID next_conn_ = 1;

    std::mutex stop_mutex_;  // guards stop_
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread cleanup_;
};

// The /tracker handler: upgrades, then feeds each message to HandleMessage until the peer goes
// or sends a malformed message. Holds no thread while the peer is idle.
// Client addresses come from http::ClientIP with trusted.
http::Handler make_web_socket_handler(std::shared_ptr<WebSocketTracker> t, http::TrustedProxies trusted = {});

}  // namespace tracker
