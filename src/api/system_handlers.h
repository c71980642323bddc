// The small API endpoints: health, branding, system statistics, profiles and the not-found
// catch-all.
#pragma once

#include <memory>

#include "api/gateway.h"

namespace api {

void HealthHandler(http::ResponseWriter& w, http::Request& req);
http::SyncHandler BrandingHandler(std::shared_ptr<Gateway> g);
http::SyncHandler StatsHandler(std::shared_ptr<Gateway> g);
void NotFoundHandler(http::ResponseWriter& w, http::Request& req);
// GET /profile/{pubkey}: the profile as {"profile","pubkey","success"}, or the error envelope.
http::SyncHandler ProfileHandler(profile::ProfileFetcher& fetcher);

}  // namespace api
