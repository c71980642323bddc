/*
 * Runs a DHT node on one UDP socket: it answers queries, keeps its routing table filled, and turns
 * queued announces into get_peers lookups followed by announce_peer. Socket handlers, timers and
 * posted work share one strand, which is what guards the pending queries, lookups and routing
 * table; the announce queue and the store of own torrents have mutexes instead. A well-formed
 * datagram passes from receive through handle to handle_query or handle_reply, and a reply finds
 * its purpose in pending_. Replies, errors and timeouts move a lookup on through advance, and a
 * finished lookup lets drain start the next.
 */
#include "dht/dht_node.h"

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "crypto/hash.h"
#include "http/socket_io.h"
#include "log/log.h"
#include "util/runtime.h"

namespace dht {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// "Received packet" lines logged per second at most; the rest are summed up in one line.
constexpr std::size_t kLoggedPerSecond = 20;
// Datagrams read in one turn of the strand.
constexpr int kReadsPerTurn = 64;
// Pings to nodes named in find_node answers, in flight at once.
constexpr std::size_t kMaxDiscoveryPings = 64;
// Nodes answered per find_node and get_peers.
constexpr std::size_t kAnswerNodes = BucketSize;
// Nodes of one lookup that get our announce_peer.
constexpr std::size_t kAnnounceTo = BucketSize;

// Zero and negative settings mean "use the default": 0 queries per address becomes 50 a second,
// while 7 stays 7.
std::size_t or_default(int64_t v, std::size_t d) { return v > 0 ? static_cast<std::size_t>(v) : d; }

middleware::ClientRateLimiter::Options query_limits(const config::DHTConfig& cfg) {
    return {.rate = static_cast<double>(or_default(cfg.max_queries_per_ip, 50)),
            .burst = static_cast<int>(std::min<std::size_t>(or_default(cfg.query_burst_per_ip, 100), INT32_MAX)),
            .cleanup_interval = std::chrono::minutes(1),
            .max_clients = DHT::kMaxQuerySources};
}

// The IPv4 contact of a sender (IPv4-mapped IPv6 included); none for other IPv6 senders.
std::optional<Endpoint> v4_of(const udp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (!a.is_v4()) return std::nullopt;
    return Endpoint{a.to_v4().to_uint(), ep.port()};
}

// The key for rate limits and tokens: 4 bytes for IPv4, mapped or not, and 16 for other IPv6. The
// port is left out, so a source cannot get a fresh bucket by changing ports.
std::string address_bytes(const udp::endpoint& ep) {
    if (auto v4 = v4_of(ep)) return v4->compact().substr(0, 4);
    auto b = ep.address().to_v6().to_bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string format_endpoint(const udp::endpoint& ep) {
    if (auto v4 = v4_of(ep)) return v4->str();
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
}

// host and port of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& entry) {
    // The last colon is taken because an IPv6 host has colons of its own: "[::1]:6881" gives "::1"
    // and "6881". An empty host or an empty port gives none.
    auto colon = entry.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) return std::nullopt;
    std::string host = entry.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{host, entry.substr(colon + 1)};
}

}  // namespace

util::Result<std::shared_ptr<DHT>> NewDHT(const config::DHTConfig& cfg) {
    const auto port = static_cast<uint16_t>(cfg.port);
    // Timers and posted work later take their executor from this socket, so making it a strand
    // here is what keeps all of them from running at the same time.
    udp::socket s(asio::make_strand(util::io_runtime()));
    if (auto st = http::bind_udp(s, port); !st) return st.error();
    boost::system::error_code ec;
    // Answers are sent at once or dropped; a full send buffer never stalls the strand.
    s.non_blocking(true, ec);
    // The port is read back from the socket because a configured port of 0 lets the system choose
    // one.
    const uint16_t bound = s.local_endpoint(ec).port();
    try {
        return std::shared_ptr<DHT>(new DHT(cfg, std::move(s), bound));
    } catch (const std::exception& e) {
        return util::wrap("failed to generate node ID", util::Error(e.what()));
    }
}

// v6_ records the family of the bound socket, which wire needs to write addresses in a form the
// socket accepts. The routing table is built around node_id_, which is drawn at random for each
// instance.
DHT::DHT(const config::DHTConfig& cfg, udp::socket socket, uint16_t port)
    : config_(cfg), node_id_(*NodeID::from_bytes(crypto::random_bytes(NodeIDLength))), socket_(std::move(socket)),
      v6_(socket_.local_endpoint().address().is_v6()), port_(port),
      routing_table_(node_id_, or_default(cfg.max_nodes, NumBuckets * BucketSize)),
      peers_(or_default(cfg.max_torrents, 10000), or_default(cfg.max_peers_per_torrent, 100), kPeerTTL,
             or_default(cfg.max_announced_per_ip, 100)),
      tokens_(Clock::now()), query_limiter_(query_limits(cfg)), maintenance_timer_(socket_.get_executor()),
      sweep_timer_(socket_.get_executor()) {}

DHT::~DHT() = default;

// Queues f and returns without waiting. The captured shared_ptr keeps the node alive until f has
// run, so the DHT must already be owned by a shared_ptr.
template <class F>
void DHT::on_strand(F f) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
}

// Runs f on the strand and blocks until its result is there; an exception from f is rethrown to
// the caller. Calling this from the strand itself would deadlock, because the caller would hold
// the strand that the task is waiting for.
template <class F>
auto DHT::on_strand_wait(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(socket_.get_executor(), [&task] { task(); });
    return result.get();
}

util::Status DHT::Start() {
    if (!has_socket_) return util::Error("dht: socket is closed");
    // A second Start returns ok without doing anything, so there is never a second receive loop or
    // a second set of timers.
    if (started_.exchange(true)) return util::ok();
    logx::logf("DHT node started on port {} with ID {}", port_, node_id_.hex());
    on_strand([entries = config_.bootstrap_nodes](DHT& d) {
        d.receive();
        d.schedule_maintenance();
        d.schedule_sweep();
        d.bootstrap(entries);
        // Announces queued before Start were left waiting, and this picks them up.
        d.drain();
    });
    return util::ok();
}

// The pending receive and the timers each hold a shared_ptr to the node, so dropping the outside
// pointer does not end it. Cancelling them lets their handlers finish without arming again and
// release it. The socket stays open; Close is what closes it.
void DHT::Stop() {
    on_strand_wait([this] {
        stopped_ = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        maintenance_timer_.cancel();
        sweep_timer_.cancel();
    });
}

util::Status DHT::Close() {
    if (!has_socket_) return util::ok();
    auto ec = on_strand_wait([this] {
        stopped_ = true;
        boost::system::error_code e;
        socket_.close(e);
        maintenance_timer_.cancel();
        sweep_timer_.cancel();
        return e;
    });
    // From here on another Close is a no-op and Start reports an error.
    has_socket_ = false;
    if (ec) return util::Error(ec.message());
    return util::ok();
}

void DHT::receive() {
    if (stopped_) return;
    // buf_ and from_ are shared by every read, so one receive at a time may be outstanding. It is
    // armed again only after the datagram and those drained behind it have been handled. Errors
    // other than a cancel are logged and the loop goes on.
    socket_.async_receive_from(asio::buffer(buf_), from_,
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                   if (ec == asio::error::operation_aborted || self->stopped_) return;
                                   if (ec) {
                                       logx::logf("Error reading UDP packet: {}", ec.message());
                                   } else {
                                       self->on_datagram(n);
                                       self->drain_socket();
                                   }
                                   self->receive();
                               });
}

void DHT::on_datagram(std::size_t n) {
    ++packets_received_;
    log_datagram(from_, n);
    handle(std::string_view(buf_, n), from_);
}

void DHT::drain_socket() {
    // Datagrams already waiting are read at once, a bounded number per turn so that timers
    // and posted work on the strand still get their turn.
    for (int i = 0; i < kReadsPerTurn && !stopped_; ++i) {
        boost::system::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buf_), from_, 0, ec);
        // The socket is non-blocking, so an empty receive buffer shows up as an error and ends the
        // turn. With the datagram that woke the handler, one turn handles at most 65.
        if (ec) return;
        on_datagram(n);
    }
}

void DHT::log_datagram(const udp::endpoint& from, std::size_t bytes) {
    const auto now = Clock::now();
    // The summary of a window is written when the first datagram after it arrives, not when the
    // second is over. Of 100 packets in one window, 20 get their own line and the next window
    // opens with "80 more packets not logged".
    if (now - log_window_ >= std::chrono::seconds(1)) {
        if (unlogged_in_window_ > 0) logx::logf("Received {} more packets not logged", unlogged_in_window_);
        log_window_ = now;
        logged_in_window_ = unlogged_in_window_ = 0;
    }
    if (logged_in_window_ < kLoggedPerSecond) {
        ++logged_in_window_;
        logx::debugf("Received packet from {}: {} bytes", format_endpoint(from), bytes);
    } else {
        ++unlogged_in_window_;
    }
}

udp::endpoint DHT::wire(const Endpoint& e) const {
    const asio::ip::address_v4 a(e.ip);
    // An IPv6 socket needs IPv4 targets in mapped form. It also reports senders that way, so the
    // endpoint stored in a Pending compares equal to the one a reply comes from.
    if (v6_) return {asio::ip::make_address_v6(asio::ip::v4_mapped, a), e.port};
    return {a, e.port};
}

// A failed send is not reported to the caller, only left out of the count. For a query the missing
// reply then turns into a timeout in sweep.
void DHT::send(const udp::endpoint& to, const std::string& bytes) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(bytes), to, 0, ec);
    if (!ec) ++packets_sent_;
}

// Records the query before sending it, so that a reply can be matched by transaction id and sweep
// can time it out. Returns false only when nothing was recorded, because the node is stopped or
// pending_ is full; a caller that counts or tracks queries must then undo or skip its own
// bookkeeping.
bool DHT::query(const udp::endpoint& to, Purpose purpose, std::string_view method, torrent::Dict args, uint64_t lookup,
                const NodeID* node) {
    if (stopped_ || pending_.size() >= kMaxPending) return false;
    std::string t;
    // The counter is written as two bytes, high byte first, so 0x0102 becomes the bytes 1 and 2.
    // Ids still waiting for a reply are skipped after a wrap, which needs a free one to exist:
    // kMaxPending must not exceed 65536.
    do {
        const uint16_t n = next_tid_++;
        t = {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    } while (pending_.contains(t));
    Pending p{to, purpose, lookup, node ? *node : NodeID{}, Clock::now() + kQueryTimeout};
    pending_.emplace(t, p);
    send(to, krpc::encode_query(t, method, node_id_, std::move(args)));
    return true;
}

// Keeps the node count in step with the table, so that GetStats can read it without going through
// the strand.
void DHT::learn(const NodeInfo& n) {
    routing_table_.insert(n, Clock::now());
    nodes_in_table_ = static_cast<int>(routing_table_.Size());
}

void DHT::handle(std::string_view datagram, const udp::endpoint& from) {
    auto parsed = krpc::parse(datagram);
    // Replies are matched against our own queries; everything else a source sends, malformed
    // or not, draws on its bucket.
    const auto* msg = std::get_if<krpc::Message>(&parsed);
    // The limit is applied after parsing because only the parsed kind tells a query from a reply.
    // A dropped datagram gets no answer, not even an error.
    if ((!msg || msg->kind == krpc::Kind::query) && !query_limiter_.allow(address_bytes(from))) {
        ++queries_dropped_;
        return;
    }
    if (auto* bad = std::get_if<krpc::Malformed>(&parsed)) {
        // Without a transaction id an answer could not be matched to anything.
        if (!bad->t.empty())
            send(from, krpc::encode_error(bad->t, krpc::protocol_error, "Protocol Error: " + bad->reason));
        return;
    }
    const auto& m = std::get<krpc::Message>(parsed);
    if (m.kind == krpc::Kind::query)
        handle_query(m, from);
    else
        handle_reply(m, from);
}

// One node more than needed is fetched, so that removing the asker still leaves a full answer; if
// the asker was not among them, the extra one is cut off.
std::vector<NodeInfo> DHT::closest_for(const NodeID& target, const NodeID& asker) const {
    // The asker is not told about itself.
    auto closest = routing_table_.closest(target, kAnswerNodes + 1);
    std::erase_if(closest, [&](const NodeInfo& n) { return n.id == asker; });
    if (closest.size() > kAnswerNodes) closest.resize(kAnswerNodes);
    return closest;
}

void DHT::handle_query(const krpc::Message& m, const udp::endpoint& from) {
    const auto now = Clock::now();
    const auto v4 = v4_of(from);
    // A sender enters the table whatever it asks, unless it marks itself read-only or has no IPv4
    // contact.
    if (v4 && !m.read_only) learn({m.id, *v4});
    torrent::Dict r;
    // A ping needs nothing beyond our id, which encode_response is given below, so r stays empty.
    if (m.method == "ping") {
    } else if (m.method == "find_node") {
        r["nodes"] = encode_nodes(closest_for(m.target, m.id));
    } else if (m.method == "get_peers") {
        // The token is bound to the sender's address without the port, and announce_peer checks it
        // against the same bytes. It is given whether the answer carries peers or nodes.
        r["token"] = tokens_.issue(address_bytes(from), now);
        auto values = peers_.Get(m.info_hash, kMaxValuesPerAnswer, now);
        // For a torrent of our own, the gateway's seed comes first.
        std::optional<std::string> own = stored_entry(m.info_hash.hex());
        if (!values.empty() || own) {
            torrent::List list;
            // Our own entry uses one of the kMaxValuesPerAnswer places, and a stored peer with the
            // same compact form is skipped so that it is not listed twice.
            if (own) list.emplace_back(*own);
            for (const auto& p : values)
                if (list.size() < kMaxValuesPerAnswer && (!own || p.compact() != *own)) list.emplace_back(p.compact());
            r["values"] = std::move(list);
        } else {
            r["nodes"] = encode_nodes(closest_for(m.info_hash, m.id));
        }
    } else if (m.method == "announce_peer") {
        // The check comes before the peer is stored: a valid token shows that the sender can
        // receive at the address it would be listed under.
        if (!tokens_.check(m.token, address_bytes(from), now)) {
            send(from, krpc::encode_error(m.t, krpc::protocol_error, "Protocol Error: invalid token"));
            return;
        }
        // Peers are kept for IPv4 only, the compact form that get_peers answers carry.
        if (v4) {
            // With implied_port set, the port the datagram came from is used and the port argument
            // is ignored, which suits senders behind a NAT that rewrites ports. The address is
            // always the sender's, never one from the message.
            const auto port = m.implied_port ? v4->port : static_cast<uint16_t>(m.port);
            if (!peers_.add(m.info_hash, Endpoint{v4->ip, port}, now)) {
                send(from, krpc::encode_error(m.t, krpc::generic_error,
                                              "Generic Error: too many peers announced from this address"));
                return;
            }
        }
    } else {
        send(from, krpc::encode_error(m.t, krpc::method_unknown, "Method Unknown"));
        return;
    }
    send(from, krpc::encode_response(m.t, node_id_, std::move(r), v4));
}

void DHT::handle_reply(const krpc::Message& m, const udp::endpoint& from) {
    auto it = pending_.find(m.t);
    // Both the id and the endpoint must match. A reply with a known id from elsewhere is ignored
    // and leaves the query pending, so the real answer can still come.
    if (it == pending_.end() || it->second.to != from) return;
    // Copied because the entry is erased before the switch, where new queries are added to
    // pending_.
    const Pending p = it->second;
    pending_.erase(it);
    // Each discovery ping is counted once when sent and released once, here or in sweep. A missed
    // release would use up a place for good and in time stop discovery.
    if (p.purpose == Purpose::discovery_ping) --discovery_pings_;
    const auto v4 = v4_of(from);
    if (m.kind == krpc::Kind::error) {
        if (p.purpose == Purpose::get_peers) {
            // An error reply frees the candidate's place in the lookup at once, without waiting
            // for the timeout. Other purposes keep no state that an error would have to change.
            if (auto l = lookups_.find(p.lookup); l != lookups_.end()) l->second.lookup.on_failure(p.node);
            advance(p.lookup);
        }
        return;
    }
    if (v4 && !m.read_only) learn({m.id, *v4});
    const auto now = Clock::now();
    switch (p.purpose) {
        // A bootstrap node that answers is asked for the nodes nearest our own id, which is how
        // the table begins to fill.
        case Purpose::bootstrap_ping: {
            torrent::Dict args{{"target", node_id_.str()}};
            query(from, Purpose::find_node, "find_node", std::move(args));
            break;
        }
        case Purpose::find_node:
            for (const auto& n : m.nodes) {
                if (discovery_pings_ >= kMaxDiscoveryPings) break;
                // Nodes named by others are not put in the table on hearsay: they are pinged
                // first, and their own reply makes learn add them. Our own id, known nodes and
                // nodes without room in the table are not worth a ping.
                if (n.id == node_id_ || routing_table_.contains(n.id) || !routing_table_.has_room(n.id, now)) continue;
                if (query(wire(n.addr), Purpose::discovery_ping, "ping", {}, 0, &n.id)) ++discovery_pings_;
            }
            break;
        case Purpose::get_peers:
            if (auto l = lookups_.find(p.lookup); l != lookups_.end()) {
                // The lookup knows the node by the id it was given; an answer under another id
                // counts as that node's.
                l->second.lookup.on_answer(p.node, m.nodes, m.token, m.values);
                advance(p.lookup);
            }
            break;
        case Purpose::ping:
        case Purpose::discovery_ping:
        case Purpose::announce_peer:
            break;
    }
}

void DHT::bootstrap(std::vector<std::string> entries) {
    // Entries that need no look-up go first: names are looked up one after another, and a name
    // whose look-up hangs (no network, a slow resolver) must not hold back a node we can reach now.
    std::stable_partition(entries.begin(), entries.end(), [](const std::string& e) {
        auto hp = split_host_port(e);
        // An entry without a port counts as needing no look-up, since it is only noted as failed.
        // Numeric addresses count too, and the order within each group is kept.
        if (!hp) return true;
        boost::system::error_code ec;
        asio::ip::make_address(hp->first, ec);
        return !ec;
    });
    auto list = std::make_shared<std::vector<std::string>>(std::move(entries));
    auto resolver = std::make_shared<udp::resolver>(socket_.get_executor());
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor());
    // Handles entry i and then calls itself with i + 1, so entries go strictly one by one. It
    // lives on the heap because resolver and timer callbacks call it long after bootstrap has
    // returned.
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    // Names that did not resolve, told in one line once the list is done: without a network
    // every public bootstrap node fails the same way.
    auto failed = std::make_shared<std::vector<std::string>>();
    // A weak pointer, so that a slow look-up does not keep the node alive once everyone else has
    // let go of it.
    std::weak_ptr<DHT> weak = weak_from_this();
    // Called once the last entry's name is known.
    auto summarise = [list, failed](std::size_t i) {
        // It is called for every entry but writes only at the last index, and only if something
        // failed: one bad name of three gives "Could not resolve 1 of 3".
        if (i + 1 != list->size() || failed->empty()) return;
        std::string names;
        for (const auto& f : *failed) names += (names.empty() ? "" : ", ") + f;
        logx::logf("Could not resolve {} of {} DHT bootstrap nodes: {}", failed->size(), list->size(), names);
    };
    *step = [weak, list, resolver, timer, step, failed, summarise](std::size_t i) {
        auto self = weak.lock();
        if (!self || self->stopped_ || i >= list->size()) {
            *step = nullptr;  // ends the cycle step -> lambda -> step
            return;
        }
        const std::string entry = (*list)[i];
        auto hp = split_host_port(entry);
        if (!hp) {
            failed->push_back(entry + " (missing port in address)");
            summarise(i);
            (*step)(i + 1);
            return;
        }
        resolver->async_resolve(
            hp->first, hp->second, udp::resolver::numeric_service,
            [weak, entry, timer, step, failed, summarise, i](boost::system::error_code ec,
                                                             udp::resolver::results_type results) {
                auto d = weak.lock();
                if (!d) *step = nullptr;
                if (!*step) return;
                std::optional<Endpoint> target;
                // The first IPv4 result wins; a name with only IPv6 addresses is listed as failed.
                for (const auto& r : results)
                    if (auto v4 = v4_of(r.endpoint())) {
                        target = v4;
                        break;
                    }
                if (ec || !target) {
                    failed->push_back(entry + " (" + (ec ? ec.message() : std::string("no IPv4 address")) + ")");
                    summarise(i);
                    (*step)(i + 1);
                    return;
                }
                summarise(i);
                d->query(d->wire(*target), Purpose::bootstrap_ping, "ping", {});
                // The next entry waits a second after a ping was sent, while a failed entry moves
                // on at once. The ping's answer is not waited for; handle_reply takes it.
                timer->expires_after(std::chrono::seconds(1));
                timer->async_wait([step, i](boost::system::error_code) {
                    if (*step) (*step)(i + 1);
                });
            });
    };
    (*step)(0);
}

void DHT::add_bootstrap_nodes(std::vector<std::string> entries) {
    on_strand([entries = std::move(entries)](DHT& d) mutable {
        if (!d.stopped_) d.bootstrap(std::move(entries));
    });
}

// Replies are treated like those of bootstrap nodes, so each contact that answers is then sent a
// find_node. A refused query ends the loop, since the later ones would be refused for the same
// reason.
void DHT::ping_contacts(std::vector<Endpoint> contacts) {
    on_strand([contacts = std::move(contacts)](DHT& d) {
        for (const auto& c : contacts)
            if (!d.query(d.wire(c), Purpose::bootstrap_ping, "ping", {})) break;
    });
}

void DHT::refresh() {
    on_strand([](DHT& d) {
        // Asking the nearest known nodes about our own id brings in their neighbours, which enter
        // the table by way of discovery pings.
        for (const auto& n : d.routing_table_.closest(d.node_id_, BucketSize)) {
            torrent::Dict args{{"target", d.node_id_.str()}};
            d.query(d.wire(n.addr), Purpose::find_node, "find_node", std::move(args), 0, &n.id);
        }
    });
}

std::vector<Node> DHT::routing_nodes() {
    return on_strand_wait([this] { return routing_table_.all(); });
}

void DHT::schedule_maintenance() {
    maintenance_timer_.expires_after(kMaintenance);
    maintenance_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->stopped_) return;
        self->maintenance();
        self->schedule_maintenance();
    });
}

void DHT::run_maintenance() {
    on_strand_wait([this] { maintenance(); });
}

void DHT::maintenance() {
    const auto now = Clock::now();
    // Nodes quiet for a while are pinged; those still quiet at the next pass are dropped.
    for (const auto& n : routing_table_.seen_before(now - RoutingTable::kQuestionable + kMaintenance))
        if (!query(wire(n.addr), Purpose::ping, "ping", {}, 0, &n.id)) break;
    const std::size_t kept = routing_table_.remove_seen_before(now - RoutingTable::kQuestionable);
    nodes_in_table_ = static_cast<int>(kept);
    peers_.expire(now);
    {
        std::shared_lock lock(storage_mu_);
        // The stored-item count is refreshed only here, so GetStats can lag behind storage_ until
        // the next pass.
        stored_items_ = static_cast<int>(storage_.size());
    }
    logx::logf(
        "DHT maintenance: {} nodes in routing table, {} stored items, {} queries over their source's limit dropped",
        kept, stored_items_.load(), queries_dropped_.load());
}

void DHT::schedule_sweep() {
    sweep_timer_.expires_after(std::chrono::seconds(1));
    sweep_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->stopped_) return;
        self->sweep();
        self->schedule_sweep();
    });
}

// Ends queries whose deadline has passed, which makes silence count as failure. It runs once a
// second, so a timeout may be noticed up to about a second late.
void DHT::sweep() {
    const auto now = Clock::now();
    std::vector<uint64_t> touched;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        if (it->second.purpose == Purpose::discovery_ping) --discovery_pings_;
        if (it->second.purpose == Purpose::get_peers) {
            if (auto l = lookups_.find(it->second.lookup); l != lookups_.end()) {
                l->second.lookup.on_failure(it->second.node);
                touched.push_back(it->second.lookup);
            }
        }
        it = pending_.erase(it);
    }
    // Lookups move on only after the loop, because advance sends new queries and so changes
    // pending_ during what would be an iteration. An id may be listed twice when two of its
    // queries expire together; if the first call finishes the lookup, the second finds nothing.
    for (auto id : touched) advance(id);
}

// May be called from any thread: it only touches the queue under its mutex and leaves the rest to
// the strand. A full queue drops the new request, not an older one.
void DHT::Announce(const std::string& info_hash, int port) {
    {
        std::lock_guard lock(queue_mu_);
        if (announce_queue_.size() >= kAnnounceQueue) {
            logx::logf("Announce queue full, dropping announce for {}", info_hash);
            return;
        }
        announce_queue_.push_back({info_hash, port});
    }
    logx::logf("Queued announce for torrent {}", info_hash);
    // started_ is read after the push. If Start has not set it yet, the drain that Start posts
    // later will find the request.
    if (started_) on_strand([](DHT& d) { d.drain(); });
}

std::size_t DHT::queued_announces() const {
    std::lock_guard lock(queue_mu_);
    return announce_queue_.size();
}

void DHT::drain() {
    // Requests beyond kMaxLookups stay queued until a finished lookup calls drain again.
    while (!stopped_ && lookups_.size() < kMaxLookups) {
        AnnounceRequest req;
        {
            std::lock_guard lock(queue_mu_);
            if (announce_queue_.empty()) return;
            req = std::move(announce_queue_.front());
            announce_queue_.pop_front();
        }
        const Endpoint self_entry{self_ip_.load(), static_cast<uint16_t>(req.Port)};
        {
            std::unique_lock lock(storage_mu_);
            // At the cap a new torrent is not stored, but one already there still gets its new
            // address and port. The lookup below runs in either case.
            if (storage_.size() < kMaxOwnTorrents || storage_.contains(req.InfoHash))
                storage_[req.InfoHash] = self_entry.compact();
        }
        logx::logf("Announced torrent {} on port {}", req.InfoHash, req.Port);

        std::string raw;
        auto target = crypto::from_hex(req.InfoHash, raw) ? NodeID::from_bytes(raw) : std::nullopt;
        if (!target) continue;
        const uint64_t id = next_lookup_++;
        lookups_.emplace(id, LookupJob{Lookup(*target, routing_table_.closest(*target, Lookup::kWidth)), req});
        // advance may finish the job at once, for instance when the table has no seeds, and then
        // calls drain from inside this loop. The loop therefore checks the state and the queue
        // afresh on each turn.
        advance(id);
    }
}

// Sends what the lookup asks for and, once it is done, announces to the closest nodes that gave a
// token. Call it after every change to a lookup; an id that is already gone is ignored.
void DHT::advance(uint64_t id) {
    auto it = lookups_.find(id);
    if (it == lookups_.end()) return;
    auto& job = it->second;
    // A query that cannot be sent fails its candidate, so this ends.
    for (auto next = job.lookup.next(); !next.empty(); next = job.lookup.next())
        for (const auto& n : next) {
            torrent::Dict args{{"info_hash", job.lookup.target().str()}};
            // The id and node stored with the query lead its reply or timeout back to this
            // candidate. After a refusal the outer loop asks next for a replacement, until
            // candidates or the query budget run out.
            if (!query(wire(n.addr), Purpose::get_peers, "get_peers", std::move(args), id, &n.id))
                job.lookup.on_failure(n.id);
        }
    if (!job.lookup.done()) return;
    std::size_t announced = 0;
    // Each token goes back to the node that issued it. implied_port is 0 so that receivers list
    // the torrent's port, not the port of this socket.
    for (const auto& [node, token] : job.lookup.closest(kAnnounceTo)) {
        torrent::Dict args{{"info_hash", job.lookup.target().str()},
                           {"port", static_cast<int64_t>(job.request.Port)},
                           {"token", token},
                           {"implied_port", 0}};
        if (query(wire(node.addr), Purpose::announce_peer, "announce_peer", std::move(args), 0, &node.id)) ++announced;
    }
    if (job.lookup.answered() > 0)
        logx::logf("DHT lookup for {}: {} nodes answered, {} peers found, announced to {} nodes",
                   logx::short_id(job.request.InfoHash), job.lookup.answered(), job.lookup.Peers().size(), announced);
    // The job is erased before drain so that its place counts as free; job and it must not be used
    // after this.
    lookups_.erase(it);
    drain();
}

// Reads the counters directly, not on the strand, so it does not block, but the values may come
// from slightly different moments.
Stats DHT::GetStats() const {
    Stats s;
    s.PacketsSent = packets_sent_;
    s.PacketsReceived = packets_received_;
    s.queries_dropped = queries_dropped_;
    s.NodesInTable = nodes_in_table_;
    s.StoredItems = stored_items_;
    return s;
}

std::optional<std::string> DHT::stored_entry(const std::string& info_hash) const {
    std::shared_lock lock(storage_mu_);
    auto it = storage_.find(info_hash);
    if (it == storage_.end()) return std::nullopt;
    // Returned as a copy, because the entry may be overwritten as soon as the lock is released.
    return it->second;
}

}  // namespace dht
