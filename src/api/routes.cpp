/*
 * Builds the HTTP route tables: RegisterRoutes sets up the whole API, RegisterTrackerRoutes a
 * tracker without the rest. Both make a gateway, build the tracker over it, hand long-lived
 * helpers to its keep() and return it, or null from the second when the tracker is off. The order
 * of steps matters: middleware must exist before it wraps a handler, and the gateway must know its
 * tracker before the stats sources are gathered, because they copy that pointer once. The small
 * builders in between turn live objects into callbacks that are read again on each request.
 */
#include <algorithm>

#include "account/account.h"
#include "admin/admin.h"
#include "api/files.h"
#include "api/gateway.h"
#include "api/stream_handlers.h"
#include "api/system_handlers.h"
#include "api/torrent_links.h"
#include "api/upload.h"
#include "auth/auth.h"
#include "catalog/catalog.h"
#include "catalog/known_info_hashes.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "middleware/auth.h"
#include "middleware/rate_limit.h"
#include "p2p/p2p.h"
#include "tracker/tracker_ws.h"
#include "util/worker_pool.h"
#include "webseed/webseed.h"

namespace api {
namespace {

// Adapts the tracker's loosely typed JSON statistics to the fixed TrackerSummary, so that readers
// of the summary need not know the tracker.
class TrackerStats final : public TrackerStatsSource {
public:
    explicit TrackerStats(std::shared_ptr<tracker::Tracker> t) : t_(std::move(t)) {}
    TrackerSummary summary() override {
        json::Value s = t_->GetStats();
        // A key that is absent or not a number counts as 0, so a change in the tracker's
        // statistics gives a zero figure instead of a JSON exception.
        auto num = [&](const char* k) { return s.contains(k) && s[k].is_number() ? s[k].get<int64_t>() : 0; };
        // The values are positional: their order has to follow the order of the fields in
        // TrackerSummary.
        return {num("torrents"), num("peers"), num("seeders"), num("leechers")};
    }

private:
    // A share of the tracker, so it lives at least as long as whoever holds this adapter.
    std::shared_ptr<tracker::Tracker> t_;
};

// Used by both registration functions. The options are filled and the known info hashes are set on
// the gateway before the tracker is built over it, so no announce can arrive ahead of them. The
// caller gets the same tracker that the gateway keeps.
std::shared_ptr<tracker::Tracker> make_tracker(Gateway& g, const config::Config& cfg, const SharedState& shared) {
    tracker::TrackerOptions opts;
    opts.trusted_proxies = g.get_trusted_proxies();
    opts.shared = shared.swarms;
    // Announces are checked against the info hashes in memory, never the database.
    g.set_known_info_hashes(catalog::KnownInfoHashes::load(g.GetStorage(), g.shared_records()));
    auto t = tracker::NewTracker(cfg.tracker, g, opts);
    g.keep(t);
    return t;
}

// Gathers callbacks rather than values: mode and dht_enabled are fixed here, the other figures are
// read when a stats request calls for them. The lambdas hold shared pointers, so whoever holds the
// Sources also keeps the gateway, the tracker and the piece cache alive.
p2p::Sources p2p_sources(const std::shared_ptr<Gateway>& g, const config::Config& cfg,
                         std::shared_ptr<tracker::Tracker> t, std::shared_ptr<webseed::PieceCache> pieces) {
    p2p::Sources s;
    s.mode = cfg.mode;
    s.dht_enabled = cfg.dht.enabled;
    // t is null when this server runs no tracker; the reader then gets nullopt instead of a start
    // time.
    s.tracker_started = [t]() -> std::optional<p2p::Clock::time_point> {
        if (!t) return std::nullopt;
        return t->StartTime();
    };
    // The gateway is asked at call time, so a bootstrap attached after the routes were registered
    // is still seen.
    s.dht_attached = [g] { return g->dhtBootstrap() != nullptr; };
    // Without a bootstrap the answer is an empty object, not null, so readers can look up keys in
    // it either way.
    s.dht_stats = [g] {
        auto b = g->dhtBootstrap();
        return b ? b->GetDHTStats() : json::Value::object();
    };
    s.peer_wire = [g]() -> std::optional<p2p::PeerWireFigures> {
        auto p = g->peer_server();
        if (!p) return std::nullopt;
        // One snapshot feeds the peer and byte figures, so they belong to the same moment.
        const auto st = p->stats();
        return p2p::PeerWireFigures{.port = p->port(),
                                    .connected_peers = static_cast<int64_t>(st.connected),
                                    .unchoked_peers = static_cast<int64_t>(st.unchoked),
                                    .bytes_uploaded = static_cast<int64_t>(st.bytes_uploaded),
                                    .metadata_requests_served = static_cast<int64_t>(st.metadata_served)};
    };
    // Adds up the per-transfer rows: two rows with 100 and 50 bytes served give active_transfers 2
    // and bytes_served 150. The cache figures come from the piece cache passed in, so it has to be
    // the one the WebSeed handlers use.
    s.webseed = [pieces] {
        p2p::WebSeedFigures f;
        for (const auto& r : webseed::web_seed_stats_snapshot()) {
            ++f.active_transfers;
            f.bytes_served += r.BytesServed;
            f.cache_hits += r.CacheHits;
            f.cache_misses += r.CacheMisses;
        }
        f.cached_pieces = static_cast<int64_t>(pieces->count());
        f.cache_bytes = pieces->totalSize();
        return f;
    };
    return s;
}

// Nothing is written here: the writer goes down to resolve_readable_file, and nullopt passes its
// refusal on. A record without streaming details counts as not a video.
std::optional<p2p::TorrentFile> torrent_file(catalog::MetadataStore& records, storage::Backend& store,
                                             http::ResponseWriter& w, http::Request& req) {
    auto m = resolve_readable_file(records, store, w, req, {"GET"});
    if (!m) return std::nullopt;
    return p2p::TorrentFile{.FileHash = m->file.Hash,
                            .FileName = m->file.OriginalName,
                            .Size = m->file.Size,
                            .torrent = m->TorrentInfo,
                            .IsVideo = m->StreamingInfo && m->StreamingInfo->IsVideo};
}

// The one test for running a tracker, asked by both registration functions and by the WebTorrent
// page data, so that these agree.
bool tracker_wanted(const config::Config& cfg) { return own_tracker_runs(cfg); }

// Announce and scrape: answered on the connection from memory, on the blocking pool when the
// swarms are a round trip away.
void handle_tracker(http::Router& r, const std::shared_ptr<tracker::Tracker>& t) {
    // Takes t by reference, which holds because place is used up before this function returns. The
    // choice between pool and connection is made once, at registration, not per request.
    auto place = [&t](http::SyncHandler h) {
        return t->shared() ? http::blocking(std::move(h)) : http::inline_handler(std::move(h));
    };
    r.handle("/announce", place(tracker::make_announce_handler(t))).methods({"GET"});
    r.handle("/scrape", place(tracker::make_scrape_handler(t))).methods({"GET"});
}

// What /api/stats reads; the gateway is held weakly, so the handler does not keep it alive.
StatsSources stats_sources(const std::shared_ptr<Gateway>& g, std::shared_ptr<storage::Backend> storage,
                           const config::Config& cfg) {
    // The tracker pointer and the configuration values below are copied now; connections and DHT
    // nodes are asked for later through this weak pointer.
    std::weak_ptr<Gateway> weak = g;
    return StatsSources{.store = std::move(storage),
                        .tracker = g->trackerInstance(),
                        .mode = cfg.mode.text(),
                        .gateway_port = cfg.gateway.port,
                        .blossom_port = cfg.blossom_server.port,
                        .dht_port = cfg.dht.port,
                        .publish_nip35 = cfg.nostr.publish_nip35,
                        .publish_nip71 = cfg.nostr.publish_nip71,
                        .connections =
                            [weak] {
                                // The lock holds the gateway for the length of the call. Once it
                                // is gone, the answer is 0 connections.
                                auto gw = weak.lock();
                                return gw ? gw->open_connections() : 0;
                            },
                        .dht_nodes = [weak]() -> int64_t {
                            // Three cases end in 0: the gateway is gone, it has no DHT bootstrap,
                            // or the statistics lack routing_table_size.
                            auto gw = weak.lock();
                            auto dht = gw ? gw->dhtBootstrap() : nullptr;
                            if (!dht) return 0;
                            const auto v = dht->GetDHTStats();
                            return v.contains("routing_table_size") ? v["routing_table_size"].get<int64_t>() : 0;
                        }};
}

// The WebSeed's file and piece routes, GET and HEAD, all served by one handler.
void handle_webseed(http::Router& api, const http::Handler& webseed) {
    const std::vector<std::string> get_head = {"GET", "HEAD"};
    // The last pattern of this function, with its free-form name, also fits the piece and files
    // paths, so the narrower ones are registered ahead of it. Keep that order when adding a route.
    api.handle("/webseed/{hash}/piece/{piece}", webseed).methods(get_head);
    api.handle("/webseed/{hash}/files/{path:.*}", webseed).methods(get_head);
    api.handle("/webseed/{hash}/", webseed).methods(get_head);
    api.handle("/webseed/{hash}", webseed).methods(get_head);
    // BEP 19 clients ask for the WebSeed URL followed by the torrent's name.
    api.handle("/webseed/{hash}/{name:.*}", webseed).methods(get_head);
}

}  // namespace

std::shared_ptr<Gateway> RegisterTrackerRoutes(http::Router& root, const config::Config& cfg,
                                               std::shared_ptr<storage::Backend> storage, const SharedState& shared,
                                               std::shared_ptr<catalog::MetadataStore> records) {
    // Null tells the caller that nothing was registered on root.
    if (!tracker_wanted(cfg)) return nullptr;
    // Only the tracker's view of the gateway: no publisher, no profile fetcher.
    auto g = std::make_shared<Gateway>(cfg, std::move(storage), std::move(records));
    // The handlers below are given the tracker and the signalling object but no share of the
    // gateway. The pointer returned at the end is what the caller holds to keep the gateway alive.
    auto t = make_tracker(*g, cfg, shared);
    handle_tracker(root, t);
    tracker::WebSocketTracker::Options options;
    options.limits = tracker::limits_from(cfg.tracker.websocket);
    // signal_relay is a factory and may be unset; the options then keep their default relay.
    if (shared.signal_relay) options.relay = shared.signal_relay();
    auto signalling = std::make_shared<tracker::WebSocketTracker>(std::move(options));
    g->keep(signalling);
    root.handle("/tracker", tracker::make_web_socket_handler(signalling, g->get_trusted_proxies())).methods({"GET"});
    logx::debugf("Registered BitTorrent tracker endpoints with WebSocket support");
    return g;
}

namespace {

// The Nostr logins, kept by the gateway.
std::shared_ptr<auth::NostrAuth> make_login(Gateway& g, const config::Config& cfg, storage::Backend& storage,
                                            const SharedState& shared) {
    // Sessions come from the storage backend, so a login outlives neither more nor less than that
    // store decides. The object is configured completely before RegisterRoutes builds middleware
    // on it.
    auto nostrAuth = std::make_shared<auth::NostrAuth>(storage.shared_sessions());
    if (shared.challenges) nostrAuth->set_shared_challenges(shared.challenges);
    // Relays named by callers (remote-signer logins, profile relay lists) may reach the
    // server's own network only when the operator allows it.
    nostrAuth->set_allow_private_relays(cfg.nostr.allow_private_relays);
    // A pending remote-signer login holds a blocking-pool thread for its relay round trips:
    // they may take a quarter of the pool at most, so they never starve other requests.
    nostrAuth->set_max_pending_ni_p46(std::max<std::size_t>(2, util::blocking_pool().max_threads() / 4));
    // The same operator switch has to reach the profile fetcher too, since it opens relay
    // connections of its own.
    g.profileFetcher().set_allow_private_relays(cfg.nostr.allow_private_relays);
    g.keep(nostrAuth);
    return nostrAuth;
}

// The rate limits of the configuration, kept by the gateway.
std::shared_ptr<middleware::RateLimiter> make_limiter(Gateway& g, const config::Config& cfg,
                                                      const SharedState& shared) {
    // The limits come from the configuration, but the two intervals set next replace whatever it
    // returned for them.
    middleware::RateLimitConfig limits = cfg.GetRateLimitValues();
    limits.CleanupInterval = std::chrono::minutes(5);
    limits.LimiterTTL = std::chrono::minutes(15);
    std::shared_ptr<middleware::RateLimiter> limiter = middleware::NewRateLimiter(limits, g.get_trusted_proxies());
    // Joined before the limiter is handed to a route, so no request is counted in one set of
    // buckets and the next in another.
    if (shared.buckets) limiter->share_buckets(shared.buckets);
    g.keep(limiter);
    return limiter;
}

}  // namespace

std::shared_ptr<Gateway> RegisterRoutes(http::Router& api, const config::Config& cfg,
                                        std::shared_ptr<storage::Backend> storage, const SharedState& shared,
                                        const OwnedState& owned) {
    auto g = NewGateway(cfg, storage, owned.transcoding, owned.records);
    // Taken back from the gateway instead of from owned.records, so the handlers below work on the
    // very store the gateway uses.
    const auto records = g->shared_records();
    g->set_metrics(owned.metrics);
    // The caller's piece cache is used when there is one, otherwise a fresh one. The same pointer
    // goes to the WebSeed handlers, their health check and the P2P figures, which is why those
    // figures describe the cache being served from.
    auto pieces = owned.pieces ? owned.pieces : std::make_shared<webseed::PieceCache>();

    // Stays null when the tracker is off; p2p_sources and the announce routes below test for that.
    std::shared_ptr<tracker::Tracker> t;
    if (tracker_wanted(cfg)) {
        t = make_tracker(*g, cfg, shared);
        // Must come before stats_sources is called further down: it reads trackerInstance() once,
        // at registration, and would otherwise copy a pointer without this tracker.
        g->set_tracker_instance(std::make_shared<TrackerStats>(t));
        logx::logf("BitTorrent tracker enabled");
    }

    auto nostrAuth = make_login(*g, cfg, *storage, shared);
    auto auth_mw = std::make_shared<middleware::AuthMiddleware>(*nostrAuth);
    g->keep(auth_mw);
    std::shared_ptr<middleware::RateLimiter> limiter = make_limiter(*g, cfg, shared);

    auto auth_handlers = std::make_shared<account::AuthHandlers>(*nostrAuth, storage, cfg.admin);
    g->keep(auth_handlers);

    // These wrappers put middleware around a handler, and the outermost one meets the request
    // first. In optional(download(h)) the caller's identity is therefore worked out before the
    // download limit is applied.
    auto optional = [auth_mw](http::Handler h) { return auth_mw->OptionalAuth(std::move(h)); };
    auto require = [auth_mw](http::Handler h) { return auth_mw->RequireAuth(std::move(h)); };
    auto download = [limiter](http::Handler h) { return limiter->DownloadMiddleware(std::move(h)); };
    const std::vector<std::string> get_head = {"GET", "HEAD"};

    if (t) handle_tracker(api, t);
    // http::blocking moves a handler to the blocking pool, while inline_handler answers on the
    // connection itself. A handler that waits for storage must not be registered inline, or it
    // would hold up the connection's thread.
    api.handle("/auth/challenge", http::blocking(auth_handlers->ChallengeHandler())).methods({"GET"});
    api.handle("/auth/login", http::blocking(auth_handlers->LoginHandler())).methods({"POST"});
    api.handle("/auth/logout", http::blocking(auth_handlers->LogoutHandler())).methods({"POST"});
    // One handler answers the OPTIONS requests of both content routes. It is bound to that method
    // alone, so GET and HEAD on the same paths can be registered separately below.
    auto preflight = http::inline_handler(webseed::content_preflight_handler);
    api.handle("/torrent/{hash}", preflight).methods({"OPTIONS"});
    api.handle("/webseed/{path:.*}", preflight).methods({"OPTIONS"});
    api.handle("/download/{hash}", optional(download(DownloadHandler(storage, records)))).methods(get_head);
    const LinksFor links = request_links(g);
    api.handle("/torrent/{hash}", optional(download(http::blocking(TorrentHandler(storage, records, links)))))
        .methods(get_head);
    // The pattern /webseed/{hash} in handle_webseed also fits this path, so health is registered
    // ahead of it.
    api.handle("/webseed/health", optional(http::blocking(webseed::WebSeedHealthHandler(storage, records, pieces))))
        .methods({"GET"});
    handle_webseed(api, optional(download(webseed::WebSeedHandler(storage, records, pieces))));
    const auto sources = p2p_sources(g, cfg, t, pieces);
    api.handle("/p2p/stats", http::inline_handler(p2p::P2PStatsHandler(sources))).methods({"GET"});
    api.handle("/p2p/diagnostics", http::inline_handler(p2p::P2PDiagnosticsHandler(sources))).methods({"GET"});
    api.handle("/dht/stats", http::blocking(p2p::DHTStatsHandler(sources))).methods({"GET"});
    // The magnet link is filled in per request because its WebSeed links depend on the request. It
    // names the torrent by InfoHash, while the links are built from the file's own hash. A file
    // without a torrent is returned as it is.
    auto resolve = [storage, records, links](http::ResponseWriter& w, http::Request& req) {
        auto f = torrent_file(*records, *storage, w, req);
        if (f && f->torrent)
            f->torrent->Magnet = torrent::magnet_for(f->FileName, f->torrent->InfoHash, links(req, f->FileHash));
        return f;
    };
    // The public address can differ between requests, so it is worked out on each call. The
    // configuration values are copied into the closure, which lives on after cfg's caller has
    // returned.
    auto site = [g, port = cfg.gateway.port, own_tracker = tracker_wanted(cfg),
                 wt = cfg.torrent.webtorrent_trackers](const http::Request& req) {
        return p2p::WebTorrentSite{g->public_url_for(req), port, own_tracker, wt};
    };
    api.handle("/webtorrent/{hash}", optional(http::blocking(p2p::WebTorrentInfoHandler(resolve, site))))
        .methods({"GET"});
    // Handed to new_hls_cache to take the reason when HLS is off. The streaming context receives
    // it afterwards and shows it in the 503 of the HLS routes, so these two calls cannot change
    // places.
    std::string hls_off;
    auto hls = api::new_hls_cache(cfg, storage, records, hls_off);
    auto media =
        api::new_streaming_context(storage, records, g->transcodingManager(), cfg.nostr.thumbnails_dir, hls, hls_off);
    auto stream = [limiter, optional](http::Handler h) { return optional(limiter->StreamMiddleware(std::move(h))); };
    // The streaming handlers go to the blocking pool themselves for the parts that need it, so
    // they are not wrapped in http::blocking here.
    api.handle("/stream/{hash}", stream(api::StreamingHandler(media))).methods({"GET", "HEAD", "OPTIONS"});
    api.handle("/stream/{hash}/playlist.m3u8", stream(api::HLSPlaylistHandler(media))).methods({"GET"});
    api.handle("/stream/{hash}/segment/{segment}", stream(api::HLSSegmentHandler(media))).methods({"GET"});
    api.handle("/thumbnail/{hash}.jpg", optional(api::ThumbnailHandler(media))).methods({"GET"});
    api.handle("/info/{hash}", optional(http::blocking(InfoHandler(storage, records, links)))).methods({"GET"});
    api.handle("/files", optional(http::blocking(ListFilesHandler(storage, records, links)))).methods({"GET"});
    // The handler holds a plain reference to the gateway's profile fetcher, so the gateway has to
    // outlive this route.
    api.handle("/profile/{pubkey}", optional(ProfileHandler(g->profileFetcher(), g->get_trusted_proxies())))
        .methods({"GET"});
    api.handle("/stats", http::blocking(stats_handler(stats_sources(g, storage, cfg)))).methods({"GET"});
    api.handle("/branding", http::inline_handler(branding_handler(cfg.branding))).methods({"GET"});
    api.handle("/users/me/stats", require(http::blocking(auth_handlers->UserStatsHandler()))).methods({"GET"});
    api.handle("/users/me/files", require(http::blocking(auth_handlers->UserFilesHandler()))).methods({"GET"});
    api.handle("/users/me/files/{hash}", require(http::blocking(auth_handlers->DeleteFileHandler())))
        .methods({"DELETE"});
    api.handle("/users/me/files/{hash}/access", require(http::blocking(auth_handlers->UpdateFileAccessHandler())))
        .methods({"PUT"});
    // TranscodingStatusHandler applies http::blocking itself, unlike its neighbours, which are
    // wrapped here.
    api.handle("/users/me/files/{hash}/transcoding-status", require(api::TranscodingStatusHandler(media)))
        .methods({"GET"});
    api.handle("/users/me/admin-status", require(http::blocking(auth_handlers->AdminStatusHandler()))).methods({"GET"});
    // The nesting is the other way round from the download routes: the upload limit is met first,
    // then the login check, so refused logins use up the allowance too.
    api.handle("/upload", limiter->UploadMiddleware(require(UploadHandler(g)))).methods({"POST"});
    api.handle("/health", http::inline_handler(health_handler)).methods({"GET"});
    // With the admin part disabled its paths are not registered and end in the catch-all below.
    if (cfg.admin.enabled) {
        auto upload = [limiter](http::Handler h) { return limiter->UploadMiddleware(std::move(h)); };
        // Metrics are optional, so the callback has to cope with a null pointer.
        auto refused = [metrics = owned.metrics] {
            if (metrics) metrics->count_admin_refusal();
        };
        // The admin part gets a bare pointer to the login object, which the gateway keeps, and
        // what it returns is kept there as well.
        g->keep(admin::RegisterRoutes(api, {cfg.admin.pubkeys, storage, nostrAuth.get(), require, upload, refused}));
    }
    // Fits any path and has no method filter, so it must stay the last registration, after the
    // admin routes.
    api.handle("/{path:.*}", http::inline_handler(not_found_handler));
    return g;
}

}  // namespace api
