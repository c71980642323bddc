/*
 * Keeps a DHT node supplied with torrents to announce and contacts to ping, and mirrors its state
 * into the index. Initialize loads the saved announces and nodes, builds the bootstrap list and
 * starts one thread, run_loops, which takes announce passes, maintenance and node discovery in
 * turn. Announces from that thread and from AnnounceNewTorrent both go through claimed, then the
 * node, then record. mutex_ covers the torrent set, known nodes and bootstrap list, loop_mu_
 * covers the stop flag, and the two are never held together. Stop joins the thread before it saves
 * a last time.
 */
#include "dht/dht_bootstrap.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "torrent/torrent.h"

namespace dht {
namespace {

using namespace std::chrono_literals;

// Age at which a node leaves the in-memory known_nodes_. Its database row stays until kDeadNode,
// so a node last seen 40 minutes ago is no longer counted as known but can still be reloaded after
// a restart.
constexpr auto kKnownNodeExpiry = 30min;
constexpr auto kDeadNode = 6h;
constexpr auto kOldAnnounce = std::chrono::hours(24 * 7);
constexpr int kBootstrapNodesFromDB = 20;

std::string join(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out + "]";
}

// A bare IPv6 host needs brackets, or its own colons would run into the port: "::1" and 6881 give
// "[::1]:6881".
std::string with_port(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace

const std::vector<std::string>& default_routers() {
    static const std::vector<std::string> kRouters = {"router.bittorrent.com:6881", "dht.transmissionbt.com:6881",
                                                      "router.utorrent.com:6881", "dht.libtorrent.org:25401"};
    return kRouters;
}

std::string extractHostname(const std::string& hostport) {
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos || colon == 0) return hostport;
    const std::string port = hostport.substr(colon + 1);
    std::string host = hostport.substr(0, colon);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return hostport;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    if (host.find(':') != std::string::npos || host.find('/') != std::string::npos) return hostport;
    return host;
}

std::string self_host(const std::string& public_url) {
    if (auto host = torrent::public_host(public_url); !host.empty()) return host;
    return extractHostname(public_url);
}

// Picks the largest unit that fits below one second, then switches to hours, minutes and seconds.
// 1,500,000 ns falls in the ms branch as whole 1 and part 500000, giving "1.5ms"; 300 seconds
// gives "5m0s", since the seconds are written even when zero.
std::string format_duration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    std::string sign = n < 0 ? "-" : "";
    // Adding 1 before negating keeps the smallest int64_t from overflowing, as its magnitude does
    // not fit the signed type.
    uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
    auto fraction = [](uint64_t whole, uint64_t part, int digits) {
        // Pads the part to the full digit count so that leading zeros survive: 1,050 ns has part
        // 50, which becomes "050" and then "1.05" once trailing zeros are cut.
        std::string f = fmt::format("{:0{}}", part, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        return f.empty() ? std::to_string(whole) : fmt::format("{}.{}", whole, f);
    };
    if (u == 0) return "0s";
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1000000) return sign + fraction(u / 1000, u % 1000, 3) + "µs";
    if (u < 1000000000) return sign + fraction(u / 1000000, u % 1000000, 6) + "ms";
    const uint64_t hours = u / 3600000000000ULL, minutes = u / 60000000000ULL % 60;
    std::string out = sign;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    return out + fraction(u / 1000000000 % 60, u % 1000000000, 9) + "s";
}

DHTBootstrap::DHTBootstrap(std::shared_ptr<DHT> node, std::shared_ptr<Gateway> gateway,
                           std::unique_ptr<storage::DHTIndex> index, const config::DHTConfig& cfg,
                           std::vector<std::string> routers)
    : node_(std::move(node)), gateway_(std::move(gateway)), index_(std::move(index)), config_(cfg),
      routers_(std::move(routers)), start_time_(std::chrono::steady_clock::now()),
      bootstrap_nodes_(cfg.bootstrap_nodes) {}

// Joins the thread before the members it uses through its raw this pointer are destroyed. The flag
// is set under loop_mu_ so that the thread cannot test it, miss the notify and then sleep until
// its next due time. Nothing is saved here; that is left to Stop.
DHTBootstrap::~DHTBootstrap() {
    {
        std::lock_guard lock(loop_mu_);
        stopping_ = true;
    }
    loop_cv_.notify_all();
    if (loops_.joinable()) loops_.join();
}

std::shared_ptr<DHTBootstrap> NewDHTBootstrap(std::shared_ptr<DHT> node, std::shared_ptr<Gateway> gateway,
                                              std::unique_ptr<storage::DHTIndex> index, const config::DHTConfig& cfg,
                                              std::vector<std::string> routers) {
    return std::make_shared<DHTBootstrap>(std::move(node), std::move(gateway), std::move(index), cfg,
                                          std::move(routers));
}

// Call once: the last step assigns loops_, and assigning over a running thread terminates the
// process. Only a failure to create the tables is returned as an error; if the saved data cannot
// be loaded, the bootstrap starts without it.
util::Status DHTBootstrap::Initialize() {
    logx::debugf("Initializing DHT bootstrap functionality");
    if (auto s = index_->create_tables(); !s) return util::wrap("failed to initialize DHT tables", s.error());
    logx::debugf("DHT database tables initialized");

    std::vector<Endpoint> contacts;
    auto hashes = index_->recent_announces();
    // A failed announce query passes its error on to nodes, so the single check below covers both
    // reads and hashes is dereferenced only when it holds a value.
    auto nodes = hashes ? index_->recent_nodes(kDeadNode, kMaxLoadedNodes)
                        : util::Result<std::vector<storage::DHTNodeRecord>>(hashes.error());
    if (!nodes) {
        logx::logf("Warning: Failed to load persisted DHT data: {}", nodes.error().message());
    } else {
        std::unique_lock lock(mutex_);
        torrents_.insert(hashes->begin(), hashes->end());
        for (const auto& n : *nodes) {
            known_nodes_[n.NodeID] = n.LastSeen;
            boost::system::error_code ec;
            auto a = boost::asio::ip::make_address_v4(n.IP, ec);
            // The range is checked before the cast, which would otherwise turn 65537 into port 1.
            // A row with an unusable address or port still counts as known but is not pinged.
            if (!ec && n.Port > 0 && n.Port < 65536) contacts.push_back({a.to_uint(), static_cast<uint16_t>(n.Port)});
        }
        logx::logf("Loaded {} announced torrents and {} known DHT nodes", hashes->size(), known_nodes_.size());
    }

    // Our own entry in get_peers answers names the public host when it is an IPv4 address.
    boost::system::error_code self_ec;
    const std::string peer_host = gateway_->get_peer_host();
    // A host name does not parse as an IPv4 address and is not looked up, so in that case the
    // node's self address is left unset.
    if (auto self_ip = boost::asio::ip::make_address_v4(
            peer_host.empty() ? self_host(gateway_->GetPublicURL()) : peer_host, self_ec);
        !self_ec)
        node_->set_self_address(self_ip.to_uint());

    std::vector<std::string> list = bootstrap_nodes();
    if (config_.bootstrap_self) {
        const std::string self = with_port(self_host(gateway_->GetPublicURL()), gateway_->GetDHTPort());
        list.insert(list.begin(), self);
        logx::logf("Added self as DHT bootstrap node: {}", self);
    }
    // The final order is self, configured entries, then routers. A router that is already
    // configured keeps its earlier place and is not repeated.
    for (const auto& r : routers_)
        if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
    logx::logf("DHT bootstrap nodes: {}", join(list));
    {
        std::unique_lock lock(mutex_);
        bootstrap_nodes_ = list;
    }
    // The node's start-up pass covered the configured entries; it pings the additions and the
    // nodes known from the last run.
    std::vector<std::string> added;
    for (const auto& e : list)
        if (std::find(config_.bootstrap_nodes.begin(), config_.bootstrap_nodes.end(), e) ==
            config_.bootstrap_nodes.end())
            added.push_back(e);
    node_->add_bootstrap_nodes(std::move(added));
    node_->ping_contacts(std::move(contacts));

    if (config_.announce_interval > std::chrono::nanoseconds::zero())
        logx::debugf("Starting DHT announce loop (interval: {})", format_duration(config_.announce_interval));
    else
        logx::logf("DHT announce loop disabled (interval <= 0)");
    logx::debugf("Starting DHT routing table maintenance (interval: {})", format_duration(cleanup_interval()));
    logx::debugf("Starting DHT node discovery loop");
    // Started last, so the loops find the loaded torrents and the complete bootstrap list in
    // place.
    loops_ = std::thread([this] { run_loops(); });
    logx::logf("DHT bootstrap initialized successfully");
    return util::ok();
}

std::vector<std::string> DHTBootstrap::bootstrap_nodes() const {
    std::shared_lock lock(mutex_);
    return bootstrap_nodes_;
}

// Zero or a negative setting falls back to 5 minutes, so maintenance cannot be switched off this
// way, unlike the announce loop.
std::chrono::nanoseconds DHTBootstrap::cleanup_interval() const {
    return config_.cleanup_interval > 0ns ? config_.cleanup_interval : std::chrono::nanoseconds(5min);
}

// Sleeps until the earliest of three due times, then runs whatever is due, one job after another.
// A disabled announce loop gets the largest time point, so it never comes due and never wins the
// minimum.
void DHTBootstrap::run_loops() {
    const auto announce = std::chrono::duration_cast<Clock::duration>(config_.announce_interval);
    const auto cleanup = std::chrono::duration_cast<Clock::duration>(cleanup_interval());
    const auto now = Clock::now();
    auto next_announce = announce > Clock::duration::zero() ? now + announce : Clock::time_point::max();
    auto next_cleanup = now + cleanup, next_discovery = now + kDiscoveryInterval;
    std::unique_lock lock(loop_mu_);
    while (!stopping_) {
        const auto due = std::min({next_announce, next_cleanup, next_discovery});
        if (loop_cv_.wait_until(lock, due, [this] { return stopping_; })) break;
        // The jobs run unlocked: announce_pass takes loop_mu_ itself in wait_for_queue_room and
        // would deadlock, and Stop needs the mutex to set the flag.
        lock.unlock();
        // Due times count from the start of the round, not from the end of a job. A job that
        // overruns its interval is therefore due again at once, but only one run follows however
        // many intervals were missed.
        const auto t = Clock::now();
        if (t >= next_announce) {
            announce_pass();
            next_announce = t + announce;
        }
        if (t >= next_cleanup) {
            maintenance();
            next_cleanup = t + cleanup;
        }
        if (t >= next_discovery) {
            logx::logf("DHT node discovery: {} nodes in routing table", node_->GetStats().NodesInTable);
            node_->refresh();
            next_discovery = t + kDiscoveryInterval;
        }
        lock.lock();
    }
}

void DHTBootstrap::record(const std::string& info_hash, int port) {
    if (auto s = index_->record_announce(info_hash, port); !s)
        logx::logf("Failed to update DHT announce record: {}", s.error().message());
}

// Claims in batches of 500, so 1,200 hashes take three calls of 500, 500 and 200. A failed call
// keeps just its own batch whole; the results of the other batches stand.
std::vector<std::string> DHTBootstrap::claimed(std::vector<std::string> hashes) {
    if (!leases_ || hashes.empty()) return hashes;
    // A lease outlives two passes, so a pass that runs late does not hand the torrent over.
    const auto interval = config_.announce_interval > 0ns ? config_.announce_interval : std::chrono::nanoseconds(30min);
    const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(2 * interval);
    constexpr std::size_t kBatch = 500;
    std::vector<std::string> held;
    for (std::size_t i = 0; i < hashes.size(); i += kBatch) {
        std::vector<std::string> batch(
            hashes.begin() + static_cast<std::ptrdiff_t>(i),
            hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), i + kBatch)));
        auto mine = leases_->claim(batch, ttl);
        if (!mine) {
            logx::logf("Failed to claim DHT announce leases, announcing them here: {}", mine.error().message());
            held.insert(held.end(), batch.begin(), batch.end());
            continue;
        }
        held.insert(held.end(), mine->begin(), mine->end());
    }
    return held;
}

// Merges the torrents held here with those the gateway lists, the set removing duplicates, and
// works on a copy so that mutex_ is free during the slow announcing. The gateway's hashes are not
// added to torrents_. When the bootstrap stops, the pass ends early.
void DHTBootstrap::announce_pass() {
    std::set<std::string> all;
    {
        std::shared_lock lock(mutex_);
        all = torrents_;
    }
    for (auto& h : gateway_->GetAllTorrentHashes()) all.insert(std::move(h));
    const std::vector<std::string> hashes = claimed({all.begin(), all.end()});
    const int port = announce_port();
    std::size_t handled = 0;
    for (const auto& h : hashes) {
        if (!wait_for_queue_room()) break;
        node_->Announce(h, port);
        record(h, port);
        ++handled;
    }
    if (handled > 0) logx::logf("Announced {} torrents to DHT", handled);
}

bool DHTBootstrap::wait_for_queue_room() {
    // Each lookup takes a few seconds, so a pass over many torrents would overflow the
    // node's queue; the pass waits for room instead (uploads never wait).
    std::unique_lock lock(loop_mu_);
    // Polls every 200 ms because loop_cv_ is notified only on stopping, not when the queue
    // shrinks. The wait still ends at once on a stop.
    while (node_->queued_announces() >= DHT::kAnnounceQueue)
        if (loop_cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) return false;
    return !stopping_;
}

int DHTBootstrap::announce_port() const {
    const int peer = gateway_->get_peer_port();
    return peer > 0 ? peer : gateway_->GetDHTPort();
}

// The torrent joins the set before the lease is tried. If another process holds the lease, nothing
// is announced now, but each later announce pass tries to claim it again.
void DHTBootstrap::AnnounceNewTorrent(const std::string& info_hash, int port) {
    {
        std::unique_lock lock(mutex_);
        torrents_.insert(info_hash);
    }
    if (claimed({info_hash}).empty()) return;
    node_->Announce(info_hash, port);
    record(info_hash, port);
    logx::logf("Announced new torrent to DHT: {}", logx::short_id(info_hash));
}

// Converts each last-seen time from Clock to calendar time through its age: a node seen 90 seconds
// ago is stored as wall_now minus 90 seconds. Both clocks are read once so that all rows share one
// reference. The database write comes before mutex_ is taken, and known_nodes_ is updated even if
// that write fails.
void DHTBootstrap::persist_routing_table() {
    std::vector<storage::DHTNodeRecord> rows;
    const auto steady_now = Clock::now();
    const auto wall_now = std::chrono::system_clock::now();
    for (const auto& n : node_->routing_nodes()) {
        const auto ago = std::chrono::duration_cast<std::chrono::system_clock::duration>(steady_now - n.LastSeen);
        const auto ip = boost::asio::ip::address_v4(n.Addr.ip).to_string();
        rows.push_back({n.ID.hex(), ip, n.Addr.port, wall_now - ago});
    }
    if (auto s = index_->record_nodes(rows); !s) logx::logf("Failed to record DHT nodes: {}", s.error().message());
    std::unique_lock lock(mutex_);
    for (const auto& r : rows) known_nodes_[r.NodeID] = r.LastSeen;
}

// The order matters: persisting first gives nodes still in the routing table their latest times,
// so the expiry below and the deletion of dead rows do not act on stale ones.
void DHTBootstrap::maintenance() {
    const auto stats = node_->GetStats();
    persist_routing_table();
    std::size_t known;
    {
        std::unique_lock lock(mutex_);
        const auto cutoff = std::chrono::system_clock::now() - kKnownNodeExpiry;
        std::erase_if(known_nodes_, [&](const auto& kv) { return kv.second <= cutoff; });
        known = known_nodes_.size();
    }
    logx::logf("DHT bucket refresh: {} nodes in routing table, {} known nodes, {} stored items", stats.NodesInTable,
               known, stats.StoredItems);
    const auto now = std::chrono::system_clock::now();
    if (auto n = index_->delete_nodes_seen_before(now - kDeadNode); !n)
        logx::logf("Failed to clean dead DHT nodes: {}", n.error().message());
    else if (*n > 0)
        logx::logf("Cleaned {} dead DHT nodes", *n);
    if (auto n = index_->delete_announces_before(now - kOldAnnounce); !n)
        logx::logf("Failed to prune old DHT announces: {}", n.error().message());
    else if (*n > 0)
        logx::logf("Pruned {} old DHT announces", *n);
}

// The gateway itself comes first when bootstrap_self is set, and it is still returned if the query
// fails.
std::vector<APINodeInfo> DHTBootstrap::GetBootstrapNodes() {
    std::vector<APINodeInfo> out;
    if (config_.bootstrap_self) out.push_back({self_host(gateway_->GetPublicURL()), gateway_->GetDHTPort()});
    auto rows = index_->recent_nodes(1h, kBootstrapNodesFromDB);
    if (!rows) {
        logx::logf("Failed to query DHT nodes: {}", rows.error().message());
        return out;
    }
    for (const auto& r : *rows) out.push_back({r.IP, static_cast<int>(r.Port)});
    return out;
}

// The node's figures and the database counts are fetched before the lock, so a slow query does not
// hold up threads that need mutex_ for writing.
json::Value DHTBootstrap::GetDHTStats() {
    const auto stats = node_->GetStats();
    const auto counts = index_->counts();
    json::Value v = json::Value::object();
    std::shared_lock lock(mutex_);
    v["node_id"] = node_->ID().hex();
    v["routing_table_size"] = stats.NodesInTable;
    v["active_torrents"] = torrents_.size();
    v["total_announces"] = counts.total_announces;
    v["recent_announces"] = counts.recent_announces;
    v["known_nodes"] = known_nodes_.size();
    v["total_nodes"] = counts.total_nodes;
    v["active_nodes"] = counts.active_nodes;
    v["packets_sent"] = stats.PacketsSent;
    v["packets_received"] = stats.PacketsReceived;
    v["stored_items"] = stats.StoredItems;
    v["uptime"] = format_duration(std::chrono::steady_clock::now() - start_time_);
    v["bootstrap_nodes"] = bootstrap_nodes_.size();
    return v;
}

// The thread is joined first so that no pass runs alongside the final save. The joinable test lets
// the destructor follow without joining twice.
util::Status DHTBootstrap::Stop() {
    logx::logf("Stopping DHT bootstrap functionality");
    {
        std::lock_guard lock(loop_mu_);
        stopping_ = true;
    }
    loop_cv_.notify_all();
    if (loops_.joinable()) loops_.join();
    const int port = announce_port();
    std::size_t n;
    {
        // record does not take mutex_, so it may run under this lock. persist_routing_table locks
        // mutex_ exclusively and has to wait until the block ends.
        std::shared_lock lock(mutex_);
        for (const auto& h : torrents_) record(h, port);
        n = torrents_.size();
    }
    persist_routing_table();
    logx::logf("DHT bootstrap stopped, persisted {} torrents", n);
    return util::ok();
}

}  // namespace dht
