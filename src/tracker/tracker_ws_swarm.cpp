/*
 * Keeps the swarms and connections and acts on parsed messages. HandleMessage picks a handler by
 * action; the handler takes mu_, reads or changes the maps and fills an Outbox, which is sent once
 * the lock is gone. Swarm records point to connections by id and each connection lists what it
 * joined, so Disconnect can undo its announces without a search. A background thread runs
 * CleanupExpired at intervals until the destructor stops it.
 */
#include <algorithm>

#include "log/log.h"
#include "tracker/tracker_ws.h"

namespace tracker {
namespace {

constexpr int64_t kDefaultNumWant = 30;
constexpr int64_t kInterval = 300;

// Absent and 0 both mean the default of 30. With a maximum of 50, 80 gives 50 and -5 gives 0, so
// the result can be cast to an unsigned size. max_numwant must not be negative, as std::clamp
// needs ordered bounds.
int64_t wanted(const WebTorrentMessage& m, int64_t max_numwant) {
    int64_t n = m.NumWant.value_or(0);
    if (n == 0) n = kDefaultNumWant;
    return std::clamp<int64_t>(n, 0, max_numwant);
}

json::Value or_null(const std::optional<json::Value>& v) { return v ? *v : json::Value(nullptr); }

}  // namespace

WebSocketTracker::WebSocketTracker(Options opts) : opts_(std::move(opts)) {
    if (opts_.start_cleanup) cleanup_ = std::thread([this] { cleanup_routine(); });
}

WebSocketTracker::~WebSocketTracker() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // check of stop_ and its sleep. The join must follow, because the thread uses this
        // object's members.
        std::lock_guard lock(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (cleanup_.joinable()) cleanup_.join();
}

void WebSocketTracker::cleanup_routine() {
    std::unique_lock lock(stop_mutex_);
    // wait_for returns the predicate's value: false after a full interval, which starts a sweep,
    // and true on stop, which ends the loop. The mutex is released during the sweep so the
    // destructor can set stop_ meanwhile; its join still waits for the sweep to finish.
    while (!stop_cv_.wait_for(lock, opts_.cleanup_interval, [this] { return stop_; })) {
        lock.unlock();
        CleanupExpired();
        lock.lock();
    }
}

WebSocketTracker::ConnID WebSocketTracker::Connect(std::shared_ptr<SignalPeer> peer) {
    std::unique_lock lock(mu_);
    // Ids start at 1, so the 0 in a fresh Record matches no connection. announce relies on this to
    // notice a new record.
    ConnID id = next_conn_++;
    conns_[id].peer = std::move(peer);
    return id;
}

void WebSocketTracker::Disconnect(ConnID conn) {
    std::unique_lock lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    // Moved out first, since erasing the entry destroys the list that the loop below walks.
    std::vector<Membership> joined = std::move(it->second.joined);
    conns_.erase(it);
    for (const auto& j : joined) leave(conn, j.info_hash, j.peer_id);
}

std::shared_ptr<SignalPeer> WebSocketTracker::peer_of(ConnID conn) const {
    auto it = conns_.find(conn);
    return it == conns_.end() ? nullptr : it->second.peer;
}

// Removes one record, and its swarm when that was the last one. The connection's `joined` list is
// left alone, so a caller that keeps the connection must trim it itself.
void WebSocketTracker::leave(ConnID conn, const std::string& info_hash, const std::string& peer_id) {
    auto s = swarms_.find(info_hash);
    if (s == swarms_.end()) return;
    // A later announce of the same id from another connection owns the record now.
    const Record* r = s->second.peers.find(peer_id);
    if (!r || r->conn != conn) return;
    s->second.peers.erase(peer_id);
    --records_;
    if (s->second.peers.empty()) swarms_.erase(s);
}

bool WebSocketTracker::HandleMessage(ConnID conn, std::string_view text) {
    auto m = ParseWebTorrentMessage(text, opts_.limits);
    if (!m) return false;
    Outbox out;
    // An unknown or empty action gets no reply and keeps the connection open. Each handler has
    // released its lock by the time it returns, so the sends below run without mu_.
    if (m->Action == "announce") announce(conn, *m, out);
    else if (m->Action == "scrape") scrape(conn, *m, out);
    else if (m->Action == "offer" || m->Action == "answer") forward(*m, out);
    for (auto& o : out)
        if (!o.to->send(std::move(o.text))) logx::logf("{}: peer gone or too slow", o.failure);
    return true;
}

void WebSocketTracker::announce(ConnID conn, const WebTorrentMessage& m, Outbox& out) {
    const std::string& info_hash = m.InfoHash();
    if (info_hash.empty() || m.PeerID.empty()) return;

    // An answer to an offer goes to the peer that made it, and nowhere else.
    if (m.Answer && !m.ToPeerID.empty()) {
        // A shared lock is enough: an answer changes no record, and the sender's own record is
        // neither created nor refreshed.
        std::shared_lock lock(mu_);
        auto s = swarms_.find(info_hash);
        if (s == swarms_.end()) return;
        const Record* to = s->second.peers.find(m.ToPeerID);
        if (!to) return;
        if (auto p = peer_of(to->conn))
            out.push_back({p,
                           json::encode(json::Value{{"action", "announce"},
                                                    {"info_hash", info_hash},
                                                    {"peer_id", m.PeerID},
                                                    {"offer_id", m.OfferID},
                                                    {"answer", *m.Answer}}),
                           "Failed to forward answer"});
        return;
    }

    std::unique_lock lock(mu_);
    auto self = conns_.find(conn);
    if (self == conns_.end()) return;
    json::Value answer{{"action", "announce"}, {"incomplete", 0}, {"info_hash", info_hash}, {"interval", kInterval}};

    if (m.Event == "stopped") {
        leave(conn, info_hash, m.PeerID);
        // Without this, the connection would keep counting the left swarm towards
        // max_swarms_per_conn.
        std::erase_if(self->second.joined,
                      [&](const Membership& j) { return j.info_hash == info_hash && j.peer_id == m.PeerID; });
        // Looked up only after leave, which may have erased the swarm; the count then is 0.
        auto s = swarms_.find(info_hash);
        answer["complete"] = s == swarms_.end() ? 0 : s->second.peers.size();
        answer["peers"] = nullptr;
        out.push_back({self->second.peer, json::encode(answer), "Failed to send announce response"});
        return;
    }

    auto s = swarms_.find(info_hash);
    if (s == swarms_.end()) {
        // At the limit a new swarm is refused without a reply, while announces to existing swarms
        // go on as before.
        if (swarms_.size() >= opts_.limits.max_swarms) return;
        s = swarms_.try_emplace(info_hash).first;
    }
    Swarm& swarm = s->second;
    Record* rec = swarm.peers.find(m.PeerID);
    if (!rec) {
        if (records_ >= opts_.limits.max_peers || self->second.joined.size() >= opts_.limits.max_swarms_per_conn) {
            // The swarm may have been created a few lines up for this very announce. Erasing it
            // keeps empty swarms out of the map and out of the max_swarms count.
            if (swarm.peers.empty()) swarms_.erase(s);
            return;
        }
        rec = swarm.peers.insert(m.PeerID).first;
        ++records_;
    }
    // True for a new record and for one taken over from another connection. The former owner keeps
    // its Membership, but leave compares the conn and skips it, so its disconnect can't remove the
    // new owner's record.
    if (rec->conn != conn) self->second.joined.push_back({info_hash, m.PeerID});
    rec->conn = conn;
    rec->last_seen = opts_.now();

    const int64_t n = wanted(m, opts_.limits.max_numwant);
    json::Value peers = json::Value::array();
    swarm.peers.sample(static_cast<std::size_t>(n), m.PeerID,
                       [&](const std::string& id, const Record&) { peers.push_back(json::Value{{"id", id}}); });
    // The announcer's record is already in, so a first announce reports complete 1.
    answer["complete"] = swarm.peers.size();
    answer["peers"] = peers.empty() ? json::Value(nullptr) : std::move(peers);
    out.push_back({self->second.peer, json::encode(answer), "Failed to send announce response"});

    // Each offer goes to a different other peer; offers beyond the peers there are, or beyond
    // numwant, are dropped.
    std::size_t next = 0;
    // Ten offers with a numwant of 4 give 4; a negative numwant gives 0, so none is forwarded.
    const std::size_t offers = std::min(m.Offers.size(), static_cast<std::size_t>(n));
    swarm.peers.sample(offers, m.PeerID, [&](const std::string&, const Record& r) {
        auto p = peer_of(r.conn);
        // The offer is used up even when the chosen peer's connection is gone; it is not passed on
        // to another peer.
        const auto& o = m.Offers[next++];
        if (!p) return;
        out.push_back({p,
                       json::encode(json::Value{{"action", "announce"},
                                                {"info_hash", info_hash},
                                                {"peer_id", m.PeerID},
                                                {"offer_id", o.OfferID},
                                                {"offer", o.Offer}}),
                       "Failed to forward offer"});
    });
}

void WebSocketTracker::scrape(ConnID conn, const WebTorrentMessage& m, Outbox& out) {
    std::shared_lock lock(mu_);
    auto self = peer_of(conn);
    if (!self) return;
    // Starts as an object so that a scrape with no entries encodes as {} and not as null.
    json::Value files = json::Value::object();
    for (const auto& h : m.InfoHashes) {
        // A list asks about each of its hashes; a single hash without a swarm gets no entry.
        auto s = swarms_.find(h);
        if (s == swarms_.end() && !m.InfoHashList) continue;
        const auto n = s == swarms_.end() ? 0 : s->second.peers.size();
        // No download counter is kept, so the current number of peers stands in for it.
        files[h] = json::Value{{"complete", n}, {"downloaded", n}, {"incomplete", 0}};
    }
    out.push_back({self, json::encode(json::Value{{"action", "scrape"}, {"files", std::move(files)}}),
                   "Failed to send scrape response"});
}

// Relays an offer or answer of the plain dialect. The sender gets no reply when the swarm or the
// target is unknown, and no record is refreshed. The sender's id goes out twice, as from_peer_id
// and as peer_id, and an absent payload is sent as null.
void WebSocketTracker::forward(const WebTorrentMessage& m, Outbox& out) {
    const bool is_offer = m.Action == "offer";
    std::shared_lock lock(mu_);
    auto s = swarms_.find(m.InfoHash());
    if (s == swarms_.end()) return;
    const Record* to = s->second.peers.find(m.ToPeerID);
    if (!to) return;
    auto p = peer_of(to->conn);
    if (!p) return;
    json::Value msg{{"action", m.Action},
                    {"from_peer_id", m.FromPeerID},
                    {"info_hash", m.InfoHash()},
                    {"peer_id", m.FromPeerID},
                    {"to_peer_id", m.ToPeerID}};
    msg[is_offer ? "offer" : "answer"] = or_null(is_offer ? m.Offer : m.Answer);
    out.push_back({p, json::encode(msg), is_offer ? "Failed to forward offer" : "Failed to forward answer"});
}

void WebSocketTracker::CleanupExpired() {
    const auto cutoff = opts_.now() - std::chrono::duration_cast<Clock::duration>(opts_.peer_timeout);
    std::vector<std::shared_ptr<SignalPeer>> closing;
    {
        std::unique_lock lock(mu_);
        for (auto it = swarms_.begin(); it != swarms_.end();) {
            // The comparison is strict: with a timeout of 10 minutes, a record last seen exactly
            // 10 minutes ago stays.
            it->second.peers.erase_if([&](const std::string&, const Record& r) { return r.last_seen < cutoff; },
                                      [&](const std::string&, const Record& r) {
                                          --records_;
                                          // A connection with several expired records is listed
                                          // once for each, so close may be called on it more than
                                          // once. The calls wait until mu_ is released, because
                                          // the Disconnect that follows needs that lock.
                                          if (auto p = peer_of(r.conn)) closing.push_back(std::move(p));
                                      });
            it = it->second.peers.empty() ? swarms_.erase(it) : std::next(it);
        }
    }
    // Closing ends the connection's read loop, which then disconnects it.
    for (auto& p : closing) p->close();
}

WebTorrentStats WebSocketTracker::Stats() const {
    std::shared_lock lock(mu_);
    // records_ is the running total of all swarm sizes, changed with every insert and removal, so
    // no walk over the swarms is needed here.
    return {swarms_.size(), records_, conns_.size()};
}

}  // namespace tracker
