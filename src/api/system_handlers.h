// The small API endpoints: health, branding, system statistics, profiles and the not-found
// catch-all.
#pragma once

#include <memory>

#include "api/gateway.h"
#include "http/client_ip.h"

namespace api {

void HealthHandler(http::ResponseWriter& w, http::Request& req);
http::SyncHandler BrandingHandler(config::BrandingConfig branding);
// The tracker figures come from tracker (null: no tracker runs here).
http::SyncHandler StatsHandler(std::shared_ptr<storage::Backend> store, std::shared_ptr<TrackerStatsSource> tracker);
void NotFoundHandler(http::ResponseWriter& w, http::Request& req);
// GET /profile/{pubkey}: the profile as {"profile","pubkey","success"}, or the error envelope:
// 404 when none was found, 503 with Retry-After when too many look-ups are in flight, 429 when
// the client address (http::ClientIP with trusted) starts look-ups too fast.
http::Handler ProfileHandler(profile::ProfileFetcher& fetcher, http::TrustedProxies trusted = {});

}  // namespace api
