/*
 * Keeps the swarms in memory and routes signalling between connections. handle_message parses a
 * text, lets announce, scrape or forward read or change the state under mu_ while they fill an
 * outbox, and sends that outbox once the lock is gone. A record is entered in four places that
 * must agree: its swarm, the recency list, its connection's joined list and the count of its
 * address. Only add and drop change that membership, so eviction, expiry, stop and disconnect all
 * end in drop. A background thread runs cleanup_expired until the destructor stops it.
 */
#include <algorithm>

#include "log/log.h"
#include "tracker/tracker_ws.h"

namespace tracker {
namespace {

constexpr int64_t kDefaultNumWant = 30;
constexpr int64_t kInterval = 300;

// Zero and an absent numwant both mean the default. With max_numwant 50, absent gives 30, 80 gives
// 50 and -5 gives 0, so the result can be cast to an unsigned size.
int64_t wanted(const WebTorrentMessage& m, int64_t max_numwant) {
    int64_t n = m.NumWant.value_or(0);
    if (n == 0) n = kDefaultNumWant;
    return std::clamp<int64_t>(n, 0, max_numwant);
}

json::Value or_null(const std::optional<json::Value>& v) { return v ? *v : json::Value(nullptr); }

}  // namespace

WebSocketTracker::WebSocketTracker(Options opts) : opts_(std::move(opts)) {
    if (opts_.relay)
        opts_.relay->attach([this](const std::string& info_hash, const std::string& to_peer_id, std::string text) {
            deliver(info_hash, to_peer_id, std::move(text));
        });
    if (opts_.start_cleanup) cleanup_ = std::thread([this] { cleanup_routine(); });
}

WebSocketTracker::~WebSocketTracker() {
    {
        std::lock_guard lock(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    // The thread goes first, since its drops still call the relay; detaching follows while the
    // members that deliver uses are alive.
    if (cleanup_.joinable()) cleanup_.join();
    if (opts_.relay) opts_.relay->detach();
}

void WebSocketTracker::cleanup_routine() {
    std::unique_lock lock(stop_mutex_);
    // wait_for returns false when the interval ran out with stop_ unset, which is the cue to clean
    // up. The mutex is released meanwhile so the destructor can set stop_, and the predicate sees
    // it before the next sleep.
    while (!stop_cv_.wait_for(lock, opts_.cleanup_interval, [this] { return stop_; })) {
        lock.unlock();
        cleanup_expired();
        lock.lock();
    }
}

WebSocketTracker::ConnID WebSocketTracker::connect(std::shared_ptr<SignalPeer> peer, std::string address) {
    std::unique_lock lock(mu_);
    ConnID id = next_conn_++;
    Conn& c = conns_[id];
    c.peer = std::move(peer);
    c.address = std::move(address);
    return id;
}

void WebSocketTracker::disconnect(ConnID conn) {
    std::unique_lock lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    // A copy, because drop erases from the connection's own joined list and would upset a loop
    // over it.
    const std::vector<Key> joined = it->second.joined;
    for (const auto& k : joined)
        if (holds(conn, k.info_hash, k.peer_id)) drop(k.info_hash, k.peer_id);
    conns_.erase(conn);
}

void WebSocketTracker::deliver(const std::string& info_hash, const std::string& to_peer_id, std::string text) {
    // The shared pointer taken under the lock keeps the peer alive for the send, which happens
    // after the lock is released.
    std::shared_ptr<SignalPeer> p;
    {
        std::shared_lock lock(mu_);
        auto s = swarms_.find(info_hash);
        if (s == swarms_.end()) return;
        const Record* r = s->second.peers.find(to_peer_id);
        if (!r) return;
        p = peer_of(r->conn);
    }
    if (p && !p->send(std::move(text))) logx::logf("Failed to deliver a relayed message: peer gone or too slow");
}

std::shared_ptr<SignalPeer> WebSocketTracker::peer_of(ConnID conn) const {
    auto it = conns_.find(conn);
    return it == conns_.end() ? nullptr : it->second.peer;
}

bool WebSocketTracker::holds(ConnID conn, const std::string& info_hash, const std::string& peer_id) const {
    auto s = swarms_.find(info_hash);
    if (s == swarms_.end()) return false;
    const Record* r = s->second.peers.find(peer_id);
    return r && r->conn == conn;
}

const char* WebSocketTracker::refusal(const Conn& c) const {
    // Records are counted, not distinct swarms: two peer ids in one swarm use two places. With a
    // limit of 100, a connection holding 100 is refused the next one.
    if (c.joined.size() >= opts_.limits.max_swarms_per_conn) return "too many swarms on this connection";
    auto a = per_address_.find(c.address);
    if (a != per_address_.end() && a->second >= opts_.limits.max_swarms_per_ip)
        return "too many swarms from this address";
    return nullptr;
}

void WebSocketTracker::make_room(bool new_swarm) {
    // Stops one below the limit, leaving space for the record about to be added. The key is copied
    // because drop frees the list node it lives in.
    while (!recent_.empty() && recent_.size() >= opts_.limits.max_peers) {
        const Key oldest = recent_.back();
        drop(oldest.info_hash, oldest.peer_id);
    }
    if (!new_swarm) return;
    // Each pass must remove a swarm for this loop to end. It does, because a swarm in the map has
    // at least one record and goes with its last one.
    while (!recent_swarms_.empty() && swarms_.size() >= opts_.limits.max_swarms) {
        const std::string oldest = recent_swarms_.back();
        drop_swarm(oldest);
    }
}

// The caller has made sure that peer_id has no record here, or the lists and counts would gain a
// second entry for it. It must call touch next, under the same lock, since last_seen is not set
// here.
WebSocketTracker::Record& WebSocketTracker::add(ConnID conn, Conn& c, const std::string& info_hash,
                                                const std::string& peer_id) {
    auto [s, made] = swarms_.try_emplace(info_hash);
    if (made) {
        recent_swarms_.push_front(info_hash);
        s->second.recent = recent_swarms_.begin();
    }
    Record& r = *s->second.peers.insert(peer_id).first;
    recent_.push_front({info_hash, peer_id});
    r.recent = recent_.begin();
    r.conn = conn;
    c.joined.push_back({info_hash, peer_id});
    ++per_address_[c.address];
    return r;
}

// Splicing moves the nodes without invalidating the stored iterators. The timestamp and the move
// to the front go together, which keeps recent_ sorted by last_seen; cleanup_expired relies on
// that order.
void WebSocketTracker::touch(Swarm& s, Record& r) {
    r.last_seen = opts_.now();
    recent_.splice(recent_.begin(), recent_, r.recent);
    recent_swarms_.splice(recent_swarms_.begin(), recent_swarms_, s.recent);
}

// The connection's list, the address count and the recency node are found through the record, so
// they go before the record is erased. An address count falling from 1 to 0 is removed. info_hash
// and peer_id must not refer into the lists changed here, which is why callers pass strings of
// their own.
void WebSocketTracker::drop(const std::string& info_hash, const std::string& peer_id) {
    auto s = swarms_.find(info_hash);
    if (s == swarms_.end()) return;
    Record* r = s->second.peers.find(peer_id);
    if (!r) return;
    if (auto c = conns_.find(r->conn); c != conns_.end()) {
        std::erase_if(c->second.joined, [&](const Key& k) { return k.info_hash == info_hash && k.peer_id == peer_id; });
        if (auto a = per_address_.find(c->second.address); a != per_address_.end() && --a->second == 0)
            per_address_.erase(a);
    }
    recent_.erase(r->recent);
    if (opts_.relay) opts_.relay->Left(info_hash, peer_id);
    s->second.peers.erase(peer_id);
    if (s->second.peers.empty()) {
        recent_swarms_.erase(s->second.recent);
        swarms_.erase(s);
    }
}

void WebSocketTracker::drop_swarm(const std::string& info_hash) {
    auto s = swarms_.find(info_hash);
    if (s == swarms_.end()) return;
    std::vector<std::string> ids;
    ids.reserve(s->second.peers.size());
    // The ids are gathered first, since drop changes the peer set and with the last id erases the
    // swarm.
    s->second.peers.for_each([&](const std::string& id, const Record&) { ids.push_back(id); });
    for (const auto& id : ids) drop(info_hash, id);
}

bool WebSocketTracker::handle_message(ConnID conn, std::string_view text) {
    auto m = parse_web_torrent_message(text, opts_.limits);
    if (!m) return false;
    Outbox out;
    if (m->Action == "announce")
        announce(conn, *m, out);
    else if (m->Action == "scrape")
        scrape(conn, *m, out);
    else if (m->Action == "offer" || m->Action == "answer")
        forward(conn, *m, out);
    for (auto& o : out)
        if (!o.to->send(std::move(o.text))) logx::logf("{}: peer gone or too slow", o.failure);
    return true;
}

void WebSocketTracker::announce(ConnID conn, const WebTorrentMessage& m, Outbox& out) {
    const std::string& info_hash = m.InfoHash();
    if (info_hash.empty() || m.PeerID.empty()) return;

    // An answer to an offer goes to the peer that made it, and nowhere else, from the id the
    // sender holds.
    if (m.Answer && !m.ToPeerID.empty()) {
        std::shared_lock lock(mu_);
        if (!holds(conn, info_hash, m.PeerID)) return;
        // holds has just found the swarm under this same lock, so the lookup needs no check.
        const Record* to = swarms_.find(info_hash)->second.peers.find(m.ToPeerID);
        if (!to && !opts_.relay) return;
        std::string text = json::encode(json::Value{{"action", "announce"},
                                                    {"info_hash", info_hash},
                                                    {"peer_id", m.PeerID},
                                                    {"offer_id", m.offer_id},
                                                    {"answer", *m.Answer}});
        if (!to) return opts_.relay->forward(info_hash, m.ToPeerID, std::move(text));
        if (auto p = peer_of(to->conn)) out.push_back({p, std::move(text), "Failed to forward answer"});
        return;
    }

    std::unique_lock lock(mu_);
    auto self = conns_.find(conn);
    if (self == conns_.end()) return;
    json::Value answer{{"action", "announce"}, {"incomplete", 0}, {"info_hash", info_hash}, {"interval", kInterval}};

    if (m.Event == "stopped") {
        // Only the holder's own record goes; the reply is sent either way, with a count of 0 once
        // the swarm is gone.
        if (holds(conn, info_hash, m.PeerID)) drop(info_hash, m.PeerID);
        auto s = swarms_.find(info_hash);
        answer["complete"] = s == swarms_.end() ? 0 : s->second.peers.size();
        answer["peers"] = nullptr;
        out.push_back({self->second.peer, json::encode(answer), "Failed to send announce response"});
        return;
    }

    auto refuse = [&](const char* why) {
        out.push_back(
            {self->second.peer,
             json::encode(json::Value{{"action", "announce"}, {"failure reason", why}, {"info_hash", info_hash}}),
             "Failed to send announce response"});
    };
    auto s = swarms_.find(info_hash);
    Record* rec = s == swarms_.end() ? nullptr : s->second.peers.find(m.PeerID);
    if (rec && rec->conn != conn) return refuse("peer_id is in use by another connection");
    if (!rec) {
        if (const char* why = refusal(self->second)) return refuse(why);
        // Eviction may erase the very swarm that s points to, so s is looked up again after add;
        // self stays valid because conns_ is not changed.
        make_room(s == swarms_.end());
        rec = &add(conn, self->second, info_hash, m.PeerID);
        s = swarms_.find(info_hash);
    }
    Swarm& swarm = s->second;
    touch(swarm, *rec);

    const int64_t n = wanted(m, opts_.limits.max_numwant);
    json::Value peers = json::Value::array();
    swarm.peers.sample(static_cast<std::size_t>(n), m.PeerID, [&](const std::string& id, const Record&) {
        peers.push_back(json::Value{{"id", id}});
    });
    answer["complete"] = swarm.peers.size();
    answer["peers"] = peers.empty() ? json::Value(nullptr) : std::move(peers);
    out.push_back({self->second.peer, json::encode(answer), "Failed to send announce response"});

    // Each offer goes to a different other peer, those of this process first; offers beyond
    // the peers there are, or beyond numwant, are dropped.
    auto offer_text = [&](const WebTorrentOffer& o) {
        return json::encode(json::Value{{"action", "announce"},
                                        {"info_hash", info_hash},
                                        {"peer_id", m.PeerID},
                                        {"offer_id", o.offer_id},
                                        {"offer", o.Offer}});
    };
    // next counts the offers used up across both loops. With five offers, numwant 3 and two other
    // local peers, offers is 3, the sample takes the first two and the third goes to the relay.
    std::size_t next = 0;
    const std::size_t offers = std::min(m.offers.size(), static_cast<std::size_t>(n));
    swarm.peers.sample(offers, m.PeerID, [&](const std::string&, const Record& r) {
        auto p = peer_of(r.conn);
        const auto& o = m.offers[next++];
        if (!p) return;
        out.push_back({p, offer_text(o), "Failed to forward offer"});
    });
    if (!opts_.relay) return;
    std::vector<std::string> rest;
    for (; next < offers; ++next) rest.push_back(offer_text(m.offers[next]));
    // Called on every announce that gets this far, even with nothing in rest, so the relay also
    // hears of refreshes.
    opts_.relay->joined(info_hash, m.PeerID, std::move(rest));
}

void WebSocketTracker::scrape(ConnID conn, const WebTorrentMessage& m, Outbox& out) {
    std::shared_lock lock(mu_);
    auto self = peer_of(conn);
    if (!self) return;
    json::Value files = json::Value::object();
    for (const auto& h : m.InfoHashes) {
        // A list asks about each of its hashes; a single hash without a swarm gets no entry.
        auto s = swarms_.find(h);
        if (s == swarms_.end() && !m.info_hash_list) continue;
        const auto n = s == swarms_.end() ? 0 : s->second.peers.size();
        files[h] = json::Value{{"complete", n}, {"downloaded", n}, {"incomplete", 0}};
    }
    out.push_back({self, json::encode(json::Value{{"action", "scrape"}, {"files", std::move(files)}}),
                   "Failed to send scrape response"});
}

void WebSocketTracker::forward(ConnID conn, const WebTorrentMessage& m, Outbox& out) {
    const bool is_offer = m.Action == "offer";
    const std::string& info_hash = m.InfoHash();
    std::shared_lock lock(mu_);
    auto self = conns_.find(conn);
    if (self == conns_.end()) return;
    // The sender speaks as the id it holds in the swarm: the one it names when that is its
    // own, else its first there. A connection outside the swarm has no one to speak as.
    const std::string* from = nullptr;
    // A connection holding A and then B speaks as B when it names B, and as A when it names X.
    // from points into joined, so it is good only while the lock is held.
    for (const auto& k : self->second.joined) {
        if (k.info_hash != info_hash) continue;
        if (!from || k.peer_id == m.FromPeerID) from = &k.peer_id;
        if (k.peer_id == m.FromPeerID) break;
    }
    if (!from) return;
    auto s = swarms_.find(info_hash);
    if (s == swarms_.end()) return;
    const Record* to = s->second.peers.find(m.ToPeerID);
    if (!to && !opts_.relay) return;
    json::Value msg{{"action", m.Action},
                    {"from_peer_id", *from},
                    {"info_hash", info_hash},
                    {"peer_id", *from},
                    {"to_peer_id", m.ToPeerID}};
    msg[is_offer ? "offer" : "answer"] = or_null(is_offer ? m.Offer : m.Answer);
    if (!to) return opts_.relay->forward(info_hash, m.ToPeerID, json::encode(msg));
    auto p = peer_of(to->conn);
    if (!p) return;
    out.push_back({p, json::encode(msg), is_offer ? "Failed to forward offer" : "Failed to forward answer"});
}

void WebSocketTracker::cleanup_expired() {
    const auto cutoff = opts_.now() - std::chrono::duration_cast<Clock::duration>(opts_.peer_timeout);
    std::vector<std::shared_ptr<SignalPeer>> closing;
    {
        std::unique_lock lock(mu_);
        // The recency list is in announce order, so the expired records are at its end.
        while (!recent_.empty()) {
            const Key oldest = recent_.back();
            // Each key in recent_ has a record, as add and drop keep the two in step, so neither
            // lookup is checked.
            const Record* r = swarms_.find(oldest.info_hash)->second.peers.find(oldest.peer_id);
            // The first record fresh enough ends the scan. With a timeout of ten minutes, one last
            // seen exactly ten minutes ago stays.
            if (r->last_seen >= cutoff) break;
            if (auto p = peer_of(r->conn)) closing.push_back(std::move(p));
            drop(oldest.info_hash, oldest.peer_id);
        }
    }
    // Closing ends the connection's read loop, which then disconnects it.
    for (auto& p : closing) p->close();
}

WebTorrentStats WebSocketTracker::Stats() const {
    std::shared_lock lock(mu_);
    return {swarms_.size(), recent_.size(), conns_.size()};
}

}  // namespace tracker
