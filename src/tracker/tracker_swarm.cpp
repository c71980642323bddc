/*
 * Keeps swarms of peers and answers announces and scrapes in one of two modes. Without
 * opts_.shared the swarms live in peers_ under mutex_: announces take it exclusively, scrapes and
 * lookups share it, and a background thread drops peers not seen within the timeout. With
 * opts_.shared, announces and scrapes go to that store instead, and shared_mu_ guards the last
 * totals and the time of the last warning. put_peer and remove_peer keep a swarm's peers, by_ip
 * lists and seeder count in step, so changes to a swarm must go through them.
 */
#include <algorithm>

#include <boost/url/parse.hpp>

#include "crypto/hash.h"
#include "log/log.h"
#include "torrent/torrent.h"
#include "tracker/tracker.h"

namespace tracker {
namespace {

// Peer ids are raw bytes; keep log lines printable.
std::string printable(std::string_view s) {
    std::string out(s.substr(0, 8));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
    return out;
}

// Overwrites Left without touching the seeder count; put_peer corrects the count before and after
// this call.
void set_peer(PeerInfo& p, const AnnounceRequest& r, Clock::time_point now) {
    p.PeerID = r.PeerID;
    p.IP = r.IP;
    p.Port = r.Port;
    p.Uploaded = r.Uploaded;
    p.Downloaded = r.Downloaded;
    p.Left = r.Left;
    p.Event = r.Event;
    p.Key = r.Key;
    p.Compact = r.Compact;
    p.LastSeen = now;
}

}  // namespace

// The gateway is held by pointer and must outlive the tracker. The thread starts in the body, once
// the members it uses have been initialised.
Tracker::Tracker(const config::TrackerConfig& cfg, const Gateway& gateway, TrackerOptions opts)
    : config_(cfg), gateway_(&gateway), opts_(std::move(opts)), start_time_(opts_.now()),
      own_seed_id_(generateWebSeedPeerID()) {
    if (opts_.start_cleanup) cleanup_ = std::thread([this] { cleanup_routine(); });
}

Tracker::~Tracker() {
    {
        // Setting stop_ under the mutex keeps the cleanup thread from checking it, missing the
        // notification and then sleeping a full interval. The join below ensures the thread is
        // done before the members are destroyed.
        std::lock_guard lock(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (cleanup_.joinable()) cleanup_.join();
}

std::shared_ptr<Tracker> NewTracker(const config::TrackerConfig& cfg, const Gateway& gateway, TrackerOptions opts) {
    return std::make_shared<Tracker>(cfg, gateway, std::move(opts));
}

void Tracker::cleanup_routine() {
    // A zero or negative interval would make the loop spin, so five minutes takes its place.
    auto interval = config_.cleanup_interval.count() > 0 ? config_.cleanup_interval
                                                         : std::chrono::nanoseconds(std::chrono::minutes(5));
    // Shared swarms: totals for the statistics from the start.
    if (opts_.shared) cleanup_expired();
    std::unique_lock lock(stop_mutex_);
    // wait_for returns false on a timeout, which runs a sweep, and true once stop_ is set, which
    // ends the loop. The mutex is released during the sweep so that the destructor can set stop_
    // meanwhile.
    while (!stop_cv_.wait_for(lock, interval, [this] { return stop_; })) {
        lock.unlock();
        cleanup_expired();
        lock.lock();
    }
}

void Tracker::cleanup_expired() {
    if (opts_.shared) {
        auto totals = opts_.shared->sweep();
        // A failed sweep leaves the previous totals in place. The failure is logged before
        // shared_mu_ is taken here because log_shared_failure locks that same mutex.
        if (!totals) return log_shared_failure(totals.error());
        std::lock_guard lock(shared_mu_);
        totals_ = *totals;
        return;
    }
    auto cutoff = opts_.now() - std::chrono::duration_cast<Clock::duration>(config_.peer_timeout);
    std::unique_lock lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
        Swarm& swarm = it->second;
        // Ids are copied out first because remove_peer moves slots around, which would upset the
        // running for_each and leave references into the slots pointing at other peers.
        std::vector<std::string> expired;
        swarm.peers.for_each([&](const std::string& id, const PeerInfo& p) {
            if (p.LastSeen < cutoff) expired.push_back(id);
        });
        for (const auto& id : expired) remove_peer(swarm, id);
        // Dropping empty swarms keeps peers_ from growing with torrents nobody announces any more.
        it = swarm.peers.empty() ? peers_.erase(it) : std::next(it);
    }
}

// The caller must hold mutex_ exclusively. Left and IP are read before the peer is erased, since p
// points into the set. peer_id must not refer to a string stored in the swarm, because the
// removals below would change it while it is still in use. An unknown id is a no-op.
void Tracker::remove_peer(Swarm& swarm, const std::string& peer_id) {
    const PeerInfo* p = swarm.peers.find(peer_id);
    if (!p) return;
    if (p->Left == 0) --swarm.seeders;
    if (auto it = swarm.by_ip.find(p->IP); it != swarm.by_ip.end()) {
        std::erase(it->second, peer_id);
        if (it->second.empty()) swarm.by_ip.erase(it);
    }
    swarm.peers.erase(peer_id);
}

void Tracker::put_peer(Swarm& swarm, const AnnounceRequest& r, Clock::time_point now, bool completed) {
    // A peer that changed address is removed and inserted afresh, so that its id moves to the
    // by_ip list of the new address.
    if (PeerInfo* old = swarm.peers.find(r.PeerID); old && old->IP != r.IP) remove_peer(swarm, r.PeerID);
    auto [p, made] = swarm.peers.insert(r.PeerID);
    if (made) {
        auto& ids = swarm.by_ip[r.IP];
        ids.push_back(r.PeerID);
        // The cap is at least 1, so the id just appended survives the loop. That also keeps the
        // by_ip entry, and with it the ids reference, alive while older ids are removed. With a
        // cap of 2 and the list A, B, adding C removes A and leaves B, C.
        const auto cap = static_cast<std::size_t>(std::max<int64_t>(1, config_.max_peers_per_ip));
        while (ids.size() > cap) {
            // remove_peer edits ids; copy the id out first.
            std::string oldest = ids.front();
            remove_peer(swarm, oldest);
        }
        // The removals may have moved the new peer from the last slot into a freed one, so the
        // pointer from insert can no longer be used.
        p = swarm.peers.find(r.PeerID);
    } else if (p->Left == 0) {
        // The old state leaves the count before set_peer overwrites it, and the new state is added
        // at the end. With 5 seeders, a seeder announcing again goes 5, 4, 5; if it now has data
        // left, the count stays at 4.
        --swarm.seeders;
    }
    set_peer(*p, r, now);
    // The completed event outranks the left value sent with it, so the peer counts as a seeder
    // either way.
    if (completed) p->Left = 0;
    if (p->Left == 0) ++swarm.seeders;
}

// Builds the peer entry for the gateway itself, or nothing when it has no web seed for this
// torrent or no usable host and port. A configured peer port takes precedence over the port of the
// public URL.
std::optional<DictPeer> Tracker::gateway_peer(const AnnounceRequest& req) const {
    if (gateway_->GetWebSeedURL(req.InfoHash).empty()) return std::nullopt;
    std::string public_url = gateway_->GetPublicURL();
    if (const int64_t peer_port = gateway_->get_peer_port(); peer_port > 0) {
        // The seed on the peer wire, at the public host or, without one, the host the client
        // reached the tracker by.
        std::string host = gateway_->get_peer_host();
        // The request host gets a scheme in front so that both choices reach public_host as a URL.
        if (host.empty()) host = torrent::public_host(public_url.empty() ? "http://" + req.Host : public_url);
        if (host.empty()) return std::nullopt;
        // compact_peer packs nothing but dotted IPv4, so the name localhost would vanish from
        // compact replies.
        if (host == "localhost") host = "127.0.0.1";
        return DictPeer{generateWebSeedPeerID(), std::move(host), peer_port};
    }
    if (public_url.empty()) return std::nullopt;
    auto u = boost::urls::parse_uri(public_url);
    if (!u) {
        logx::logf("Invalid gateway URL: {}", u.error().message());
        return std::nullopt;
    }
    std::string host = u->host_address();
    if (host.empty()) {
        logx::logf("Invalid gateway URL: missing host in {}", public_url);
        return std::nullopt;
    }
    int64_t port = u->scheme() == "https" ? 443 : 80;
    if (u->has_port()) {
        std::string_view text = u->port();
        int64_t v = 0;
        // A URL ending in a bare colon has a port that is empty; it is rejected here and does not
        // fall back to the scheme's default.
        bool ok = !text.empty() && text.size() <= 5;
        for (char c : text) {
            if (c < '0' || c > '9')
                ok = false;
            else
                v = v * 10 + (c - '0');
        }
        if (!ok || v < 1 || v > 65535) {
            logx::logf("Invalid gateway port: invalid port \"{}\"", text);
            return std::nullopt;
        }
        port = v;
    }
    return DictPeer{generateWebSeedPeerID(), std::move(host), port};
}

// Applies the event to the swarm first and then builds the reply, so the counts include the
// announcing peer unless it stopped. In shared mode it returns before touching mutex_ or peers_.
AnnounceResponse Tracker::process_announce(const AnnounceRequest& req) {
    const auto now = opts_.now();
    const std::string short_hash(logx::short_id(req.InfoHash));
    // The gateway's own entry may need the database: look it up before taking the swarm lock.
    std::optional<DictPeer> gw = gateway_peer(req);
    if (opts_.shared) return announce_shared(req, std::move(gw));
    std::unique_lock lock(mutex_);
    // This creates the swarm if it is new, even for a stopped event; the empty check further down
    // removes it again.
    Swarm& swarm = peers_[req.InfoHash];

    if (req.Event == "started") {
        put_peer(swarm, req, now, false);
        logx::debugf("Peer {} started torrent {}", printable(req.PeerID), short_hash);
    } else if (req.Event == "stopped") {
        remove_peer(swarm, req.PeerID);
        logx::debugf("Peer {} stopped for torrent {}", printable(req.PeerID), short_hash);
    } else if (req.Event == "completed") {
        put_peer(swarm, req, now, true);
        logx::debugf("Peer {} completed torrent {}", printable(req.PeerID), short_hash);
    } else {
        put_peer(swarm, req, now, false);
    }

    AnnounceResponse resp;
    resp.Interval = config_.announce_interval;
    resp.MinInterval = config_.min_interval;
    resp.Complete = swarm.seeders;
    // With 10 peers of which 4 are seeders, this gives 6. The gateway's entry is not in the swarm
    // and is in neither count.
    resp.Incomplete = static_cast<int64_t>(swarm.peers.size()) - swarm.seeders;

    std::vector<DictPeer> list;
    int64_t limit = req.NumWant;
    // The gateway's entry uses one of the places asked for: numwant 50 yields it plus up to 49
    // sampled peers. With numwant 0 it is still listed, and limit becomes -1, which skips the
    // sampling.
    if (gw) {
        list.push_back(std::move(*gw));
        --limit;
    }
    if (limit > 0) {
        list.reserve(list.size() + static_cast<std::size_t>(limit));
        swarm.peers.sample(static_cast<std::size_t>(limit), req.PeerID, [&](const std::string&, const PeerInfo& p) {
            list.push_back(DictPeer{p.PeerID, p.IP, p.Port});
        });
    }
    // A stopped event can leave the swarm empty. This has to follow the last use of swarm, as
    // erasing the entry ends that reference.
    if (swarm.peers.empty()) peers_.erase(req.InfoHash);

    std::size_t returned = list.size();
    resp.compact_peers = req.Compact;
    if (req.Compact) {
        for (const auto& p : list) resp.peers_compact += compact_peer(p.IP, p.Port);
        // Peers that compact_peer could not pack added no bytes, so the count comes from the
        // length: three peers, one of them IPv6, give 12 bytes and 2 returned.
        returned = resp.peers_compact.size() / 6;
    } else {
        resp.peer_list = std::move(list);
    }
    logx::debugf("Announce for {}: {} seeders, {} leechers, returning {} peers", short_hash, resp.Complete,
                 resp.Incomplete, returned);
    return resp;
}

namespace {

// Distinct hex keys of the 20-byte hashes given, at most limit of them.
std::vector<std::string> scrape_keys(const std::vector<std::string>& raw_hashes, std::size_t limit) {
    std::vector<std::string> keys;
    for (const auto& raw : raw_hashes) {
        // The limit counts distinct valid keys, so repeats and hashes of the wrong size do not use
        // it up. It also bounds the linear search for duplicates below.
        if (keys.size() == limit) break;
        if (raw.size() != 20) continue;
        std::string key = crypto::to_hex(raw);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace

// An error can arise only with the shared store; the local scrape has no failing path.
util::Result<std::vector<std::pair<std::string, ScrapeEntry>>> Tracker::scrape_any(
    const std::vector<std::string>& raw_hashes) const {
    if (!opts_.shared) return scrape(raw_hashes);
    std::vector<std::string> keys = scrape_keys(raw_hashes, kMaxScrapeHashes);
    auto entries = opts_.shared->scrape(keys);
    if (!entries) {
        log_shared_failure(entries.error());
        return entries.error();
    }
    std::vector<std::pair<std::string, ScrapeEntry>> out;
    // Entries are matched to keys by position, so the store must answer in the order of the keys.
    // The second bound guards against a shorter answer.
    for (std::size_t i = 0; i < keys.size() && i < entries->size(); ++i)
        out.emplace_back(std::move(keys[i]), (*entries)[i]);
    return out;
}

void Tracker::log_shared_failure(const util::Error& e) const {
    // While the store is down every request fails: one line a minute says so.
    const auto now = Clock::now();
    {
        std::lock_guard lock(shared_mu_);
        if (now - last_warning_ < std::chrono::minutes(1)) return;
        last_warning_ = now;
    }
    logx::logf("Warning: tracker swarms unavailable: {}", e.message());
}

// Announces the gateway's seed to the shared store and renews it at half the peer timeout, but no
// more often than every 30 seconds: a 30-minute timeout renews after 15 minutes, a 40-second one
// after 30 seconds.
void Tracker::register_own_seed(const std::string& info_hash, const DictPeer& seed) {
    constexpr std::size_t kMaxRegistered = 10000;
    const auto now = opts_.now();
    const auto every = std::max<Clock::duration>(std::chrono::seconds(30), config_.peer_timeout / 2);
    {
        std::lock_guard lock(seeds_mu_);
        auto it = seed_registered_.find(info_hash);
        if (it != seed_registered_.end() && now - it->second < every) return;
        // Clearing the whole map bounds its memory at the cost of renewing some seeds early.
        if (seed_registered_.size() >= kMaxRegistered) seed_registered_.clear();
        // The time is stored under the lock before announcing, so concurrent announces for the
        // same torrent do not each register the seed. The lock is released before the store is
        // called.
        seed_registered_[info_hash] = now;
    }
    AnnounceRequest self;
    self.InfoHash = info_hash;
    // The id is fixed for this tracker's lifetime, which lets announce_shared recognise the entry
    // when the store hands it back.
    self.PeerID = own_seed_id_;
    self.IP = seed.IP;
    self.Port = seed.Port;
    self.Left = 0;
    // A limit of 0 asks for no peers in return, as this call just records the seed.
    if (auto got = opts_.shared->Announce(self, 0); !got) log_shared_failure(got.error());
}

AnnounceResponse Tracker::announce_shared(const AnnounceRequest& req, std::optional<DictPeer> gw) {
    AnnounceResponse resp;
    if (gw && gateway_->get_peer_port() > 0) register_own_seed(req.InfoHash, *gw);
    // One place is kept for the gateway's entry; numwant 0 would give -1, hence the floor of 0 in
    // the call.
    int64_t limit = req.NumWant - (gw ? 1 : 0);
    auto got = opts_.shared->Announce(req, std::max<int64_t>(0, limit));
    if (!got) {
        log_shared_failure(got.error());
        // A non-empty FailureReason is what makes AnnounceHandler answer with a 503.
        resp.FailureReason = std::string(kSwarmsUnavailable);
        return resp;
    }
    resp.Interval = config_.announce_interval;
    resp.MinInterval = config_.min_interval;
    resp.Complete = got->seeders;
    resp.Incomplete = got->leechers;
    std::vector<DictPeer> list;
    if (gw) list.push_back(std::move(*gw));
    // The gateway is already in the list under a freshly generated id, so its registered entry is
    // skipped to avoid naming it twice.
    for (auto& p : got->peers)
        if (p.PeerID != own_seed_id_) list.push_back(std::move(p));
    resp.compact_peers = req.Compact;
    if (req.Compact) {
        for (const auto& p : list) resp.peers_compact += compact_peer(p.IP, p.Port);
    } else {
        resp.peer_list = std::move(list);
    }
    return resp;
}

std::vector<std::pair<std::string, ScrapeEntry>> Tracker::scrape(const std::vector<std::string>& raw_hashes) const {
    std::vector<std::string> keys = scrape_keys(raw_hashes, kMaxScrapeHashes);
    std::vector<std::pair<std::string, ScrapeEntry>> out;
    std::shared_lock lock(mutex_);
    for (auto& key : keys) {
        ScrapeEntry e;
        // An unknown hash keeps its zero entry and is still listed in the result. The key is moved
        // away only after this lookup.
        if (auto it = peers_.find(key); it != peers_.end()) {
            e.Complete = it->second.seeders;
            e.Incomplete = static_cast<int64_t>(it->second.peers.size()) - it->second.seeders;
            e.Downloaded = e.Complete;
        }
        out.emplace_back(std::move(key), e);
    }
    return out;
}

// Shared totals date from the last successful sweep and may lag behind; local ones are summed over
// the swarms at the time of the call.
json::Value Tracker::GetStats() const {
    if (opts_.shared) {
        std::lock_guard lock(shared_mu_);
        return json::Value{{"torrents", totals_.torrents},
                           {"peers", totals_.peers},
                           {"seeders", totals_.seeders},
                           {"leechers", totals_.peers - totals_.seeders}};
    }
    std::shared_lock lock(mutex_);
    int64_t peers = 0, seeders = 0;
    for (const auto& [hash, swarm] : peers_) {
        peers += static_cast<int64_t>(swarm.peers.size());
        seeders += swarm.seeders;
    }
    return json::Value{
        {"torrents", peers_.size()}, {"peers", peers}, {"seeders", seeders}, {"leechers", peers - seeders}};
}

// Returns a copy, since a pointer into the swarm could be invalidated as soon as the lock is
// released.
std::optional<PeerInfo> Tracker::find_peer(const std::string& info_hash, const std::string& peer_id) const {
    std::shared_lock lock(mutex_);
    auto it = peers_.find(info_hash);
    if (it == peers_.end()) return std::nullopt;
    const PeerInfo* p = it->second.peers.find(peer_id);
    if (!p) return std::nullopt;
    return *p;
}

}  // namespace tracker
