// The small API endpoints: health, branding, system statistics, profiles and the not-found
// catch-all.
#pragma once

#include <memory>

#include "api/gateway.h"

namespace api {

void HealthHandler(http::ResponseWriter& w, http::Request& req);
http::SyncHandler BrandingHandler(config::BrandingConfig branding);
// The tracker figures come from tracker (null: no tracker runs here).
http::SyncHandler StatsHandler(std::shared_ptr<storage::Backend> store, std::shared_ptr<TrackerStatsSource> tracker);
void NotFoundHandler(http::ResponseWriter& w, http::Request& req);
// GET /profile/{pubkey}: the profile as {"profile","pubkey","success"}, or the error envelope.
http::SyncHandler ProfileHandler(profile::ProfileFetcher& fetcher);

}  // namespace api
