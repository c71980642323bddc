// The links a torrent, magnet or info answer names for one request: the gateway's own trackers
// (when this process runs them) and the configured ones, its web seed, its torrent file and
// DHT contact, all at the request's link base (gateway.public_url, or the request's own scheme
// and Host).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/gateway.h"
#include "torrent/torrent.h"

namespace api {

torrent::Links TorrentLinks(UploadGateway& g, const std::string& base, std::string_view file_hash);

// TorrentLinks at the link base of each request.
std::function<torrent::Links(const http::Request&, std::string_view)> RequestLinks(std::shared_ptr<UploadGateway> g);

// Whether this process answers /announce, /scrape and /tracker.
bool OwnTrackerRuns(const config::Config& cfg);

}  // namespace api
