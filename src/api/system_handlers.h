// The small API endpoints: health, branding, system statistics, profiles and the not-found
// catch-all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/gateway.h"
#include "http/client_ip.h"

namespace api {

void health_handler(http::ResponseWriter& w, http::Request& req);
http::SyncHandler branding_handler(config::BrandingConfig branding);
// What /api/stats reports beyond the index: the configured ports and mode, and live figures
// read when asked (null: 0). The same sources feed /metrics, so the two agree.
struct StatsSources {
    std::shared_ptr<storage::Backend> store;
    std::shared_ptr<TrackerStatsSource> tracker = nullptr;  // null: no tracker runs here
    std::string mode = "unified";
    int64_t gateway_port = 0, blossom_port = 0, dht_port = 0;
    bool publish_nip35 = false, publish_nip71 = false;  // whether uploads are announced on Nostr
    std::function<int64_t()> connections = nullptr;     // open connections of the gateway listener
    std::function<int64_t()> dht_nodes = nullptr;       // nodes in the DHT routing table
};
http::SyncHandler stats_handler(StatsSources sources);
void not_found_handler(http::ResponseWriter& w, http::Request& req);
// GET /profile/{pubkey}: the profile as {"profile","pubkey","success"}, or the error envelope:
// 404 when none was found, 503 with Retry-After when too many look-ups are in flight, 429 when
// the client address (http::ClientIP with trusted) starts look-ups too fast.
http::Handler ProfileHandler(profile::ProfileFetcher& fetcher, http::TrustedProxies trusted = {});

}  // namespace api
