#include "app/app.h"

#include <csignal>
#include <cstdio>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>

#include "admin/admin.h"
#include "api/gateway.h"
#include "app/health_probe.h"
#include "blossom/server.h"
#include "catalog/catalog.h"
#include "cluster/redis.h"
#include "cluster/redis_client.h"
#include "cluster/redis_dht_leases.h"
#include "cluster/redis_limits.h"
#include "cluster/redis_rows.h"
#include "cluster/redis_signal.h"
#include "cluster/redis_swarms.h"
#include "cluster/webseed_counters.h"
#include "dht/dht_bootstrap.h"
#include "dht/dht_node.h"
#include "http/client_ip.h"
#include "http/multipart.h"
#include "http/server.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "middleware/protection.h"
#include "middleware/public_url.h"
#include "peer/peer_server.h"
#include "storage/backend_open.h"
#include "sweep/sweeper.h"
#include "transcoding/manager.h"
#include "transcoding/transcoder.h"
#include "util/runtime.h"
#include "util/service_status.h"
#include "util/worker_pool.h"
#include "web/web.h"
#include "webseed/webseed.h"

namespace app {
namespace {

class HTTPServiceManager final : public ServiceManager {
public:
    HTTPServiceManager(std::string name, std::shared_ptr<http::Server> server)
        : name_(std::move(name)), server_(std::move(server)) {}
    std::string Name() const override { return name_; }
    util::Status Stop() override {
        logx::logf("Stopping {} server", name_);
        server_->close();
        return util::ok();
    }

private:
    std::string name_;
    std::shared_ptr<http::Server> server_;
};

class PeerServiceManager final : public ServiceManager {
public:
    explicit PeerServiceManager(std::shared_ptr<peer::Server> server) : server_(std::move(server)) {}
    std::string Name() const override { return "Peer wire"; }
    util::Status Stop() override {
        logx::logf("Stopping peer wire");
        server_->close();
        return util::ok();
    }

private:
    std::shared_ptr<peer::Server> server_;
};

class DHTServiceManager final : public ServiceManager {
public:
    DHTServiceManager(std::string name, std::shared_ptr<dht::DHT> node, std::shared_ptr<dht::DHTBootstrap> bootstrap)
        : name_(std::move(name)), node_(std::move(node)), bootstrap_(std::move(bootstrap)) {}
    std::string Name() const override { return name_; }
    util::Status Stop() override {
        logx::logf("Stopping {} node", name_);
        if (bootstrap_) (void)bootstrap_->Stop();
        node_->Stop();
        if (node_->has_socket()) return node_->Close();
        return util::ok();
    }

private:
    std::string name_;
    std::shared_ptr<dht::DHT> node_;
    std::shared_ptr<dht::DHTBootstrap> bootstrap_;
};

// The gateway as the DHT bootstrap sees it.
class BootstrapGateway final : public dht::Gateway {
public:
    explicit BootstrapGateway(std::shared_ptr<api::Gateway> g) : g_(std::move(g)) {}
    std::vector<std::string> GetAllTorrentHashes() override { return g_->GetAllTorrentHashes(); }
    int GetDHTPort() override { return g_->GetDHTPort(); }
    std::string GetPublicURL() override { return g_->GetPublicURL(); }
    int get_peer_port() override { return static_cast<int>(g_->get_peer_port()); }
    std::string get_peer_host() override { return g_->get_peer_host(); }

private:
    std::shared_ptr<api::Gateway> g_;
};

// The DHT bootstrap as the gateway's uploads and statistics reach it.
class GatewayDHT final : public api::DHTBootstrap {
public:
    explicit GatewayDHT(std::shared_ptr<dht::DHTBootstrap> b) : b_(std::move(b)) {}
    void AnnounceNewTorrent(const std::string& info_hash, int port) override {
        b_->AnnounceNewTorrent(info_hash, port);
    }
    json::Value GetDHTStats() override { return b_->GetDHTStats(); }
    std::vector<api::APINodeInfo> GetBootstrapNodes() override { return b_->GetBootstrapNodes(); }

private:
    std::shared_ptr<dht::DHTBootstrap> b_;
};

// Runs background tasks and lets shutdown wait for all of them.
class WaitGroup {
public:
    // A joinable std::thread ends the process through std::terminate when destroyed, so a path
    // that leaves Run by return after the first go() must call wait() first. There is no lock:
    // go() and wait() belong to the one thread that runs start-up and shutdown.
    void go(std::function<void()> task) { threads_.emplace_back(std::move(task)); }
    void wait() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::vector<std::thread> threads_;
};

std::string lowercase_cause(std::string message) {
    // The listener error names its cause in lower case ("address already in use").
    auto pos = message.rfind(": ");
    // Only the letter after the last ": " changes: "bind: Address in use" finds position 4 and
    // lowers the character at 6. A message without ": ", or with nothing after it, is returned as
    // it came. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    if (pos != std::string::npos && pos + 2 < message.size())
        message[pos + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[pos + 2])));
    return message;
}

// open_url: what the start-up log tells people to open once the listener is bound ("" for none).
std::shared_ptr<http::Server> start_http(WaitGroup& wg, std::vector<std::unique_ptr<ServiceManager>>& services,
                                         const std::string& name, const std::string& host, int64_t port,
                                         http::Handler handler, const http::ServerLimits& limits,
                                         const std::string& open_url = "") {
    auto server = std::make_shared<http::Server>(std::move(handler), name, limits);
    services.push_back(std::make_unique<HTTPServiceManager>(name, server));
    std::string error_line = name == "Gateway" ? "Gateway server error: {}" : "Blossom server error: {}";
    // Bound before start-up goes on, so a busy port is known (and reported as down) at once.
    if (auto st = server->listen(host, static_cast<uint16_t>(port)); !st) {
        util::mark_service_down(name == "Gateway" ? "gateway" : "blossom");
        logx::line(fmt::format(fmt::runtime(error_line), lowercase_cause(st.error().message())));
        return server;
    }
    if (!open_url.empty()) log_listening(name, open_url);
    wg.go([server, error_line] {
        auto st = server->serve();
        if (!st) logx::line(fmt::format(fmt::runtime(error_line), lowercase_cause(st.error().message())));
    });
    return server;
}

// The BitTorrent seed on torrent.peer_port, bound before start-up goes on like the HTTP
// listeners; null (and the service reported down) when the port is busy.
std::shared_ptr<peer::Server> start_peer(std::vector<std::unique_ptr<ServiceManager>>& services,
                                         const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
                                         std::shared_ptr<catalog::MetadataStore> records, metrics::Registry& m) {
    peer::Limits limits;
    limits.max_peers = static_cast<std::size_t>(cfg.torrent.max_peers);
    limits.max_unchoked = static_cast<std::size_t>(cfg.torrent.max_unchoked);
    // A swarm's connections share one lookup; a deleted file stops being seeded within a minute.
    auto torrents =
        std::make_shared<peer::CatalogTorrents>(storage, std::move(records), 1024, std::chrono::seconds(60));
    auto server = std::make_shared<peer::Server>(std::move(torrents), std::move(storage), limits);
    if (auto st = server->listen(static_cast<uint16_t>(cfg.torrent.peer_port)); !st) {
        util::mark_service_down("peer");
        logx::logf("Peer wire error: {}", lowercase_cause(st.error().message()));
        return nullptr;
    }
    // The DHT node owns the UDP port when both are given the same one.
    const bool dht_on_port = cfg.IsServiceEnabled(config::Service::dht) && cfg.dht.port == cfg.torrent.peer_port;
    if (!dht_on_port)
        if (auto st = server->serve_utp(); !st)
            logx::logf("Peer wire: no uTP: {}", lowercase_cause(st.error().message()));
    services.push_back(std::make_unique<PeerServiceManager>(server));
    server->start();
    logx::logf("Peer wire seeding on TCP port {}", server->port());
    m.add_gauge("quenlow_peer_connected", "Peers connected to the BitTorrent seed.",
                [server] { return static_cast<double>(server->stats().connected); });
    m.add_gauge("quenlow_peer_unchoked", "Peers the BitTorrent seed is serving now.",
                [server] { return static_cast<double>(server->stats().unchoked); });
    m.add_counter("quenlow_peer_uploaded_bytes_total", "Piece bytes sent over the peer wire.",
                  [server] { return static_cast<double>(server->stats().bytes_uploaded); });
    m.add_counter("quenlow_peer_metadata_served_total", "Metadata pieces sent to peers (ut_metadata).",
                  [server] { return static_cast<double>(server->stats().metadata_served); });
    return server;
}

// Raises the soft descriptor limit to the hard one and fills in the limits that depend on the
// machine: the connection cap stays below the descriptors, leaving room for files, the
// database and outgoing connections.
http::ServerLimits apply_limits(const config::LimitsConfig& cfg) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);
        (void)::getrlimit(RLIMIT_NOFILE, &rl);
    }
    const auto fds = static_cast<int64_t>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
    const int64_t reserve = std::max<int64_t>(64, fds / 10);
    int64_t cap = cfg.max_connections > 0 ? cfg.max_connections : fds - reserve;
    cap = std::clamp<int64_t>(cap, 16, std::max<int64_t>(16, fds - reserve));
    using Ms = std::chrono::milliseconds;
    http::ServerLimits l;
    l.header_timeout = std::chrono::duration_cast<Ms>(cfg.header_timeout);
    l.idle_timeout = std::chrono::duration_cast<Ms>(cfg.idle_timeout);
    l.body_timeout = std::chrono::duration_cast<Ms>(cfg.body_timeout);
    l.send_timeout = std::chrono::duration_cast<Ms>(cfg.send_timeout);
    l.max_header_bytes = static_cast<std::size_t>(cfg.max_header_bytes);
    l.max_connections = static_cast<std::size_t>(cap);
    if (cfg.max_connections_per_ip > 0) l.max_connections_per_ip = static_cast<std::size_t>(cfg.max_connections_per_ip);
    if (cfg.max_header_fields > 0) l.max_header_fields = static_cast<std::size_t>(cfg.max_header_fields);
    auto& pool = util::blocking_pool();
    pool.resize(cfg.blocking_threads > 0 ? static_cast<std::size_t>(cfg.blocking_threads) : pool.max_threads(),
                static_cast<std::size_t>(cfg.blocking_queue));
    return l;
}

// With cluster.redis_url set, the tracker's swarms, the rate-limit buckets and the login
// challenges live in Redis, shared with the other processes; otherwise in this process.
api::SharedState cluster_state(const config::Config& cfg) {
    api::SharedState s;
    if (cfg.cluster.redis_url.empty()) return s;
    auto address = cluster::parse_redis_url(cfg.cluster.redis_url);
    if (!address) return s;  // refused by the start-up check already
    cluster::RedisOptions options;
    // Callers are blocking-pool threads: one connection each at most.
    options.max_connections = std::max<std::size_t>(4, util::blocking_pool().max_threads());
    auto client = std::make_shared<cluster::RedisClient>(*address, options);
    s.swarms = std::make_shared<cluster::RedisSwarms>(client, cfg.tracker);
    s.buckets = std::make_shared<cluster::RedisBuckets>(client);
    s.challenges = std::make_shared<cluster::RedisChallenges>(client, auth::NostrAuth::kChallengeTTL,
                                                              auth::NostrAuth::kMaxPendingChallenges);
    s.signal_relay = [client, address = *address] {
        return std::make_shared<cluster::RedisSignalRelay>(client, address);
    };
    // One set of counters per process, however many routers are built.
    static const bool kWebseedShared = [&] {
        webseed::set_shared_web_seed_stats(std::make_shared<cluster::RedisWebSeedStats>(client));
        return true;
    }();
    (void)kWebseedShared;
    logx::logf(
        "Tracker swarms (HTTP and WebSocket), rate limits, login challenges and WebSeed statistics are shared through "
        "Redis at {}",
        client->where());
    return s;
}

}  // namespace

std::string open_url(const std::string& public_url, int64_t port) {
    std::string url = public_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url.empty() ? "http://localhost:" + std::to_string(port) : url;
}

void log_listening(const std::string& service, const std::string& url) {
    logx::logf("{} listening on {}", service, url);
}

namespace {

std::unique_ptr<http::Router> build_gateway_router(const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
                                                   std::shared_ptr<api::Gateway>& gateway_out,
                                                   const api::SharedState& shared, api::OwnedState owned,
                                                   std::shared_ptr<api::Gateway>* tracker_gateway_out = nullptr) {
    // A router built without the program's registry counts into one of its own.
    if (!owned.metrics) owned.metrics = std::make_shared<metrics::Registry>();
    const std::shared_ptr<metrics::Registry> registry = owned.metrics;
    auto root = std::make_unique<http::Router>();
    auto max_bytes = cfg.GetMaxUploadSizeBytes();
    // Global chain, outermost first; it runs only for requests a route matched. Counting is
    // outermost so refusals of the chain itself are counted too.
    root->use(metrics::counting_middleware(registry));
    root->use(middleware::SecurityHeaders);
    root->use(middleware::InputSanitization);
    root->use(middleware::RequestSizeLimit(max_bytes ? *max_bytes : 0));
    root->use(middleware::AntiCrawler);
    auto trusted = http::TrustedProxies::parse(cfg.gateway.trusted_proxies);
    const http::TrustedProxies proxies = trusted ? *trusted : http::TrustedProxies::defaults();
    root->use(middleware::cross_site_guard(cfg.gateway.public_url, proxies, {"/api/upload"}));
    // Browsers fetching pieces send Range and Cache-Control: those routes answer their own pre-flight.
    root->use(middleware::cors_except({"/api/webseed/", "/api/torrent/"}));

    http::Router& api_router = root->path_prefix("/api");
    // The Gateway behind the root tracker routes lives as long as the one of /api.
    auto tracker_gateway = api::RegisterTrackerRoutes(*root, cfg, storage, shared, owned.records);
    gateway_out = api::RegisterRoutes(api_router, cfg, std::move(storage), shared, owned);
    if (tracker_gateway) gateway_out->keep(tracker_gateway);
    if (tracker_gateway_out) *tracker_gateway_out = tracker_gateway;

    root->handle_prefix("/static/", http::inline_handler([](http::ResponseWriter& w, http::Request& req) {
                            req.path = req.path.substr(std::string_view("/static/").size() - 1);
                            if (!req.raw_path.empty() && req.raw_path.rfind("/static/", 0) == 0)
                                req.raw_path = req.raw_path.substr(std::string_view("/static/").size() - 1);
                            web::serve_static(w, req);
                        }));
    // Rendering reads the index's totals: off the connection's loop.
    root->handle("/metrics", http::blocking(metrics::metrics_handler(registry, proxies, cfg.gateway.metrics_public)))
        .methods({"GET"});
    root->handle("/", http::inline_handler(web::page_handler("index.html")));
    root->handle("/player.html", http::inline_handler(web::page_handler("player.html")));
    root->handle("/admin", http::inline_handler(web::page_handler("admin.html")));
    // Browsers ask for /favicon.ico on their own, also when showing API replies.
    root->handle("/favicon.ico", http::inline_handler([](http::ResponseWriter& w, http::Request& req) {
                     req.path = "/favicon.svg";
                     web::serve_static(w, req);
                 }));
    return root;
}

}  // namespace

std::unique_ptr<http::Router> build_gateway_router(const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
                                                   std::shared_ptr<api::Gateway>& gateway_out) {
    return build_gateway_router(cfg, std::move(storage), gateway_out, cluster_state(cfg), {});
}

namespace {

// The configuration the flags name, checked; nullopt, after saying why, when the process must
// not start.
std::optional<config::Config> load_checked_config(const Flags& flags) {
    auto loaded = config::LoadConfig(flags.config);
    if (!loaded) {
        logx::logf("Failed to load configuration: {}", loaded.error().message());
        return std::nullopt;
    }
    config::Config cfg = std::move(*loaded);
    if (auto trusted = http::TrustedProxies::parse(cfg.gateway.trusted_proxies); !trusted) {
        logx::logf("Failed to load configuration: {}", trusted.error().message());
        return std::nullopt;
    }
    if (!flags.mode.empty()) cfg.mode = flags.mode;
    for (const auto& k : cfg.unknown_keys) logx::logf("Warning: {}", unknown_key_warning(k));
    if (auto problems = check_config(cfg); !problems.empty()) {
        for (const auto& p : problems) logx::logf("Configuration error: {}", p);
        logx::logf("Refusing to start: fix the configuration in {} (quenlow -check-config tells what is wrong)",
                   flags.config);
        return std::nullopt;
    }
    if (cfg.admin.enabled) cfg.admin.pubkeys = admin::normalize_admin_pubkeys(cfg.admin.pubkeys);
    return cfg;
}

// The storage backend when a service that serves files runs (null otherwise); false when the
// process must not start.
bool open_storage(const config::Config& cfg, std::shared_ptr<storage::Backend>& out) {
    if (!cfg.cluster.redis_url.empty())
        if (auto s = cluster::ping_redis(cfg.cluster.redis_url); !s) {
            logx::logf("Failed to reach cluster.redis_url: {}", s.error().message());
            return false;
        }
    if (!cfg.IsServiceEnabled(config::Service::gateway) && !cfg.IsServiceEnabled(config::Service::blossom)) return true;
    auto b = storage::open_backend(cfg);
    if (!b) {
        logx::logf("Failed to initialize storage backend: {}", b.error().message());
        return false;
    }
    out = std::move(*b);
    // Spool files of uploads (the gateway's and Blossom's) cut short by a crash or a kill.
    auto cleared = http::clear_spool_dir(cfg.spool_dir());
    if (!cleared)
        logx::logf("Warning: failed to clear upload spool folder: {}", cleared.error().message());
    else if (*cleared > 0)
        logx::logf("Removed {} upload spool files left behind", *cleared);
    return true;
}

// With processes sharing the index and Redis to tell them of each other's changes, the files row
// cache of this process is used while those changes reach it (null otherwise).
std::shared_ptr<cluster::RedisRowChanges> share_row_cache(const config::Config& cfg,
                                                          const std::shared_ptr<storage::Backend>& storage) {
    if (!storage || !storage->defers_removal() || cfg.cluster.redis_url.empty()) return nullptr;
    auto address = cluster::parse_redis_url(cfg.cluster.redis_url);
    if (!address) return nullptr;
    cluster::RedisOptions options;
    options.max_connections = std::max<std::size_t>(2, util::blocking_pool().max_threads());
    // A write that cannot tell the others fails fast rather than holding up its answer, and
    // each one tries Redis again: a subscriber back before the pause ran out would miss it.
    options.command_timeout = std::chrono::milliseconds(500);
    options.retry_pause = std::chrono::milliseconds(0);
    std::weak_ptr<storage::Backend> backend = storage;
    auto changes = std::make_shared<cluster::RedisRowChanges>(
        std::make_shared<cluster::RedisClient>(*address, options), *address,
        [backend](const std::string& file_hash) {
            if (auto b = backend.lock()) b->forget_row(file_hash);
        },
        [backend](bool live) {
            if (auto b = backend.lock()) b->row_cache_live(live);
        });
    std::weak_ptr<cluster::RedisRowChanges> weak = changes;
    storage->share_row_changes([weak](const std::string& file_hash) {
        if (auto c = weak.lock()) c->publish(file_hash);
    });
    return changes;
}

// The services Run starts, stopped in the order they started, and the state they share.
struct Services {
    // The registry is counted into by the routes, the listeners and the services below, and
    // rendered on /metrics.
    api::OwnedState owned{.pieces = std::make_shared<webseed::PieceCache>(),
                          .metrics = std::make_shared<metrics::Registry>(),
                          .transcoding = std::nullopt,
                          .records = std::make_shared<catalog::MetadataStore>()};
    WaitGroup wg;
    std::vector<std::unique_ptr<ServiceManager>> managers;
    std::shared_ptr<api::Gateway> gateway;
    std::shared_ptr<api::Gateway> tracker_gateway;  // behind the root tracker routes; null when none
    std::unique_ptr<http::Router> router;

    void stop_all() {
        for (auto& s : managers)
            if (auto st = s->Stop(); !st) logx::logf("Error stopping {}: {}", s->Name(), st.error().message());
        wg.wait();
    }
};

void start_gateway(Services& s, const config::Config& cfg, const std::shared_ptr<storage::Backend>& storage,
                   const api::SharedState& cluster, const http::ServerLimits& limits) {
    logx::logf("Starting Gateway service on port {}", cfg.gateway.port);
    s.router = build_gateway_router(cfg, storage, s.gateway, cluster, s.owned, &s.tracker_gateway);
    if (cfg.gateway.public_url.empty())
        logx::logf(
            "Warning: gateway.public_url is empty: links follow each request's Host (forwarding headers "
            "only from trusted proxies); set gateway.public_url to name one address");
    else
        logx::logf("{}", middleware::LinkBase(cfg.gateway.public_url, cfg.gateway.port, {}).describe());
    auto server = start_http(s.wg, s.managers, "Gateway", "", cfg.gateway.port, s.router->as_handler(), limits,
                             open_url(cfg.gateway.public_url, cfg.gateway.port));
    auto& m = *s.owned.metrics;
    add_storage_metrics(m, storage);
    m.add_gauge("quenlow_open_connections", "Open connections of the gateway listener.",
                [server] { return static_cast<double>(server->connections()); });
    s.gateway->set_connection_count([server] { return static_cast<int64_t>(server->connections()); });
    if (auto t = s.gateway->trackerInstance()) {
        m.add_gauge("quenlow_tracker_swarms", "Torrents with peers in the tracker.",
                    [t] { return static_cast<double>(t->summary().torrents); });
        m.add_gauge("quenlow_tracker_peers", "Peers in the tracker's swarms.",
                    [t] { return static_cast<double>(t->summary().peers); });
    }
}

void start_blossom(Services& s, const config::Config& cfg, const std::shared_ptr<storage::Backend>& storage,
                   const api::SharedState& cluster, const http::ServerLimits& limits) {
    logx::logf("Starting Blossom server on port {}", cfg.blossom_server.port);
    blossom::ServerDeps deps;
    deps.shared_buckets = cluster.buckets;
    auto blossom_server = blossom::NewServer(storage, cfg, std::move(deps));
    add_blossom_metrics(*s.owned.metrics, blossom_server);
    start_http(s.wg, s.managers, "Blossom", "", cfg.blossom_server.port, blossom::Server::handler(blossom_server),
               limits);
    if (!util::service_down("blossom")) logx::logf("Blossom listening on http://0.0.0.0:{}", cfg.blossom_server.port);
}

// False when the node cannot be made (the process then ends).
bool start_dht(Services& s, const config::Config& cfg, const std::shared_ptr<storage::Backend>& storage) {
    logx::logf("Starting DHT node on port {}", cfg.dht.port);
    auto node = dht::NewDHT(cfg.dht);
    if (!node) {
        logx::logf("Failed to create DHT node: {}", node.error().message());
        return false;
    }
    std::shared_ptr<dht::DHT> shared = std::move(*node);
    add_dht_metrics(*s.owned.metrics, shared);
    std::shared_ptr<dht::DHTBootstrap> bootstrap;
    if (s.gateway)
        bootstrap = dht::NewDHTBootstrap(shared, std::make_shared<BootstrapGateway>(s.gateway),
                                         storage::new_dht_index(*storage), cfg.dht);
    if (bootstrap && !cfg.cluster.redis_url.empty())
        if (auto address = cluster::parse_redis_url(cfg.cluster.redis_url)) {
            cluster::RedisOptions options;
            options.max_connections = 2;
            bootstrap->set_announce_leases(std::make_shared<cluster::RedisAnnounceLeases>(
                std::make_shared<cluster::RedisClient>(*address, options)));
        }
    s.managers.push_back(std::make_unique<DHTServiceManager>("DHT", shared, bootstrap));
    if (auto st = shared->Start(); !st) {
        logx::logf("DHT node error: {}", st.error().message());
    } else if (bootstrap) {
        if (auto bs = bootstrap->Initialize(); !bs) logx::logf("DHT bootstrap error: {}", bs.error().message());
        s.gateway->set_dht_bootstrap(std::make_shared<GatewayDHT>(bootstrap));
    }
    return true;
}

[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Handlers still running on worker threads are cut here rather than unwound.
    std::_Exit(status);
}

}  // namespace

int run(int argc, char** argv) {
    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = parse_flags(std::vector<std::string>(argv, argv + argc));
    if (parsed.exit_status >= 0) return parsed.exit_status;
    if (parsed.flags.check_config) return run_check_config(parsed.flags);
    auto checked = load_checked_config(parsed.flags);
    if (!checked) return 1;
    const config::Config cfg = std::move(*checked);
    logx::logf("Starting Quenlow in {} mode", cfg.mode.text());

    // Before anything starts the loops.
    (void)util::set_io_threads(static_cast<unsigned>(std::clamp<int64_t>(cfg.gateway.io_threads, 0, 1024)));
    std::shared_ptr<storage::Backend> storage;
    if (!open_storage(cfg, storage)) return 1;
    const auto row_changes = share_row_cache(cfg, storage);
    std::shared_ptr<sweep::Sweeper> sweeper;
    if (storage) sweeper = sweep::Sweeper::Start(storage, sweep::from_config(cfg.storage));
    std::unique_ptr<HealthProbe> health;
    if (storage) health = std::make_unique<HealthProbe>(storage, cfg.data_dir(), std::chrono::seconds(10));

    const http::ServerLimits limits = apply_limits(cfg.gateway.limits);
    const api::SharedState cluster = cluster_state(cfg);
    Services services;
    if (cfg.IsServiceEnabled(config::Service::gateway)) {
        services.owned.transcoding = transcoding::new_manager(cfg.transcoding, *storage);
        start_gateway(services, cfg, storage, cluster, limits);
    }
    if (cfg.IsServiceEnabled(config::Service::gateway) && cfg.torrent.peer_port > 0) {
        if (auto peer_server =
                start_peer(services.managers, cfg, storage, services.owned.records, *services.owned.metrics)) {
            services.gateway->set_peer_server(peer_server);
            if (services.tracker_gateway) services.tracker_gateway->set_peer_server(peer_server);
        }
    }
    if (cfg.IsServiceEnabled(config::Service::blossom)) start_blossom(services, cfg, storage, cluster, limits);
    if (cfg.IsServiceEnabled(config::Service::dht) && !start_dht(services, cfg, storage)) {
        services.stop_all();
        exit_now(1);
    }

    int sig = 0;
    sigwait(&sigs, &sig);

    logx::logf("Shutdown signal received, stopping services...");
    services.stop_all();
    logx::logf("All services stopped");
    transcoding::stop_all();
    if (sweeper) sweeper->Stop();
    health.reset();
    if (storage) (void)storage->Close();
    exit_now(0);
}

}  // namespace app
