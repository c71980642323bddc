// The links a torrent, magnet or info answer names for one request: the gateway's own trackers
// (when this process runs them) and the configured ones, its web seed, its torrent file and
// DHT contact, all at the request's link base (gateway.public_url, or the request's own scheme
// and Host).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "torrent/torrent.h"
#include "upload/context.h"

namespace upload {

torrent::Links torrent_links(Context& ctx, const std::string& base, std::string_view file_hash);

// Whether this process answers /announce, /scrape and /tracker.
bool own_tracker_runs(const config::Config& cfg);

// The DHT contact points written into a new torrent: the gateway's own (the host of base, the
// link base of the upload, with dht.port) when the DHT service is enabled, then the
// bootstrap's nodes, at most 10 in all.
std::vector<torrent::DHTNode> torrent_dht_nodes(Context& ctx, const std::string& base);

}  // namespace upload
