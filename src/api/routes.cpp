#include <algorithm>

#include "api/auth_handlers.h"
#include "api/files.h"
#include "api/gateway.h"
#include "api/metadata.h"
#include "api/upload.h"
#include "api/webseed.h"
#include "api/system_handlers.h"
#include "auth/auth.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "middleware/rate_limit.h"
#include "streaming/streaming_handlers.h"
#include "util/worker_pool.h"

namespace api {
namespace {

class TrackerStats final : public TrackerStatsSource {
public:
    explicit TrackerStats(std::shared_ptr<tracker::Tracker> t) : t_(std::move(t)) {}
    TrackerSummary Summary() override {
        json::Value s = t_->GetStats();
        auto num = [&](const char* k) { return s.contains(k) && s[k].is_number() ? s[k].get<int64_t>() : 0; };
        return {num("torrents"), num("peers"), num("seeders"), num("leechers")};
    }

private:
    std::shared_ptr<tracker::Tracker> t_;
};

std::shared_ptr<tracker::Tracker> make_tracker(Gateway& g, const config::Config& cfg) {
    tracker::TrackerOptions opts;
    opts.trusted_proxies = g.GetTrustedProxies();
    auto t = tracker::NewTracker(cfg.tracker, g, opts);
    g.Keep(t);
    return t;
}

bool tracker_wanted(const config::Config& cfg) { return cfg.mode == "unified" && cfg.tracker.enabled; }

}  // namespace

std::shared_ptr<Gateway> RegisterTrackerRoutes(http::Router& root, const config::Config& cfg,
                                               std::shared_ptr<storage::Backend> storage) {
    if (!tracker_wanted(cfg)) return nullptr;
    auto g = NewGateway(cfg, std::move(storage));
    auto t = make_tracker(*g, cfg);
    root.handle("/announce", http::inline_handler(tracker::MakeAnnounceHandler(t))).methods({"GET"});
    root.handle("/scrape", http::inline_handler(tracker::MakeScrapeHandler(t))).methods({"GET"});
    logx::logf("Registered BitTorrent tracker endpoints");
    return g;
}

std::shared_ptr<Gateway> RegisterRoutes(http::Router& api, const config::Config& cfg,
                                        std::shared_ptr<storage::Backend> storage) {
    auto g = NewGateway(cfg, storage);

    std::shared_ptr<tracker::Tracker> t;
    if (tracker_wanted(cfg)) {
        t = make_tracker(*g, cfg);
        g->SetTrackerInstance(std::make_shared<TrackerStats>(t));
        logx::logf("BitTorrent tracker enabled");
    }

    auto nostrAuth = std::make_shared<auth::NostrAuth>(storage->GetDB());
    // Relays named by callers (remote-signer logins, profile relay lists) may reach the
    // server's own network only when the operator allows it.
    nostrAuth->SetAllowPrivateRelays(cfg.nostr.allow_private_relays);
    // A pending remote-signer login holds a blocking-pool thread for its relay round trips:
    // they may take a quarter of the pool at most, so they never starve other requests.
    nostrAuth->SetMaxPendingNIP46(std::max<std::size_t>(2, util::blocking_pool().max_threads() / 4));
    g->profileFetcher().SetAllowPrivateRelays(cfg.nostr.allow_private_relays);
    auto authMw = std::make_shared<middleware::AuthMiddleware>(*nostrAuth);
    g->Keep(nostrAuth);
    g->Keep(authMw);

    auto rl = cfg.GetRateLimitValues();
    middleware::RateLimitConfig limits;
    limits.UploadRatePerIP = rl.upload_rate;
    limits.UploadBurstPerIP = static_cast<int>(rl.upload_burst);
    limits.DownloadRate = rl.download_rate;
    limits.DownloadBurst = static_cast<int>(rl.download_burst);
    limits.StreamRatePerFile = rl.stream_rate;
    limits.StreamBurstPerFile = static_cast<int>(rl.stream_burst);
    limits.CleanupInterval = std::chrono::minutes(5);
    limits.LimiterTTL = std::chrono::minutes(15);
    std::shared_ptr<middleware::RateLimiter> limiter = middleware::NewRateLimiter(limits, g->GetTrustedProxies());
    g->Keep(limiter);

    auto authHandlers = std::make_shared<AuthHandlers>(*nostrAuth, g);
    g->Keep(authHandlers);
    if (auto st = InitTorrentTable(*storage->GetDB()); !st)
        logx::logf("Warning: failed to create torrents table: {}", st.error().message());

    auto optional = [authMw](http::Handler h) { return authMw->OptionalAuth(std::move(h)); };
    auto require = [authMw](http::Handler h) { return authMw->RequireAuth(std::move(h)); };
    auto download = [limiter](http::Handler h) { return limiter->DownloadMiddleware(std::move(h)); };
    const std::vector<std::string> get_head = {"GET", "HEAD"};

    if (t) {
        api.handle("/announce", http::inline_handler(tracker::MakeAnnounceHandler(t))).methods({"GET"});
        api.handle("/scrape", http::inline_handler(tracker::MakeScrapeHandler(t))).methods({"GET"});
    }
    api.handle("/auth/challenge", http::blocking(authHandlers->ChallengeHandler())).methods({"GET"});
    api.handle("/auth/login", http::blocking(authHandlers->LoginHandler())).methods({"POST"});
    api.handle("/auth/logout", http::blocking(authHandlers->LogoutHandler())).methods({"POST"});
    api.handle("/download/{hash}", optional(download(DownloadHandler(g)))).methods(get_head);
    api.handle("/torrent/{hash}", optional(download(http::blocking(TorrentHandler(g))))).methods(get_head);
    api.handle("/webseed/health", optional(http::blocking(WebSeedHealthHandler(g)))).methods({"GET"});
    auto webseed = optional(download(WebSeedHandler(g)));
    api.handle("/webseed/{hash}/piece/{piece}", webseed).methods(get_head);
    api.handle("/webseed/{hash}/files/{path:.*}", webseed).methods(get_head);
    api.handle("/webseed/{hash}/", webseed).methods(get_head);
    api.handle("/webseed/{hash}", webseed).methods(get_head);
    // BEP 19 clients ask for the WebSeed URL followed by the torrent's name.
    api.handle("/webseed/{hash}/{name:.*}", webseed).methods(get_head);
    auto media = streaming::GatewayStreamingContext(g);
    auto stream = [limiter, optional](http::Handler h) { return optional(limiter->StreamMiddleware(std::move(h))); };
    api.handle("/stream/{hash}", stream(streaming::StreamingHandler(media))).methods({"GET", "HEAD", "OPTIONS"});
    api.handle("/stream/{hash}/playlist.m3u8", stream(streaming::HLSPlaylistHandler(media))).methods({"GET"});
    api.handle("/stream/{hash}/segment/{segment}", stream(streaming::HLSSegmentHandler(media))).methods({"GET"});
    api.handle("/thumbnail/{hash}.jpg", optional(streaming::ThumbnailHandler(media))).methods({"GET"});
    api.handle("/info/{hash}", optional(http::blocking(InfoHandler(g)))).methods({"GET"});
    api.handle("/files", optional(http::blocking(ListFilesHandler(g)))).methods({"GET"});
    api.handle("/profile/{pubkey}", optional(http::blocking(profile::ProfileHandler(g->profileFetcher())))).methods({"GET"});
    api.handle("/stats", http::blocking(StatsHandler(g))).methods({"GET"});
    api.handle("/branding", http::inline_handler(BrandingHandler(g))).methods({"GET"});
    api.handle("/users/me/stats", require(http::blocking(authHandlers->UserStatsHandler()))).methods({"GET"});
    api.handle("/users/me/files", require(http::blocking(authHandlers->UserFilesHandler()))).methods({"GET"});
    api.handle("/users/me/files/{hash}", require(http::blocking(authHandlers->DeleteFileHandler()))).methods({"DELETE"});
    api.handle("/users/me/files/{hash}/access", require(http::blocking(authHandlers->UpdateFileAccessHandler()))).methods({"PUT"});
    api.handle("/users/me/files/{hash}/transcoding-status", require(streaming::TranscodingStatusHandler(media)))
        .methods({"GET"});
    api.handle("/users/me/admin-status", require(http::blocking(authHandlers->AdminStatusHandler()))).methods({"GET"});
    api.handle("/upload", limiter->UploadMiddleware(require(UploadHandler(g)))).methods({"POST"});
    api.handle("/health", http::inline_handler(HealthHandler)).methods({"GET"});
    api.handle("/{path:.*}", http::inline_handler(NotFoundHandler));
    return g;
}

}  // namespace api
