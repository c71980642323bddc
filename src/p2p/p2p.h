// The gateway's peer-to-peer status endpoints under /api: a summary of tracker, DHT and
// WebSeed (/p2p/stats), a diagnostics report (/p2p/diagnostics), the DHT's own figures
// (/dht/stats) and, per file, what a WebTorrent browser client needs to join its swarm
// (/webtorrent/{hash}). They only read what the Sources hand them; absent parts are left out
// or reported as absent, never an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/choice.h"
#include "http/http.h"
#include "json/json.h"
#include "torrent/torrent.h"
#include "util/process_figures.h"

namespace p2p {

using Clock = std::chrono::system_clock;

struct WebSeedFigures {
    int64_t active_transfers = 0;  // statistics records
    int64_t bytes_served = 0;
    int64_t cache_hits = 0;
    int64_t cache_misses = 0;
    int64_t cached_pieces = 0;
    int64_t cache_bytes = 0;
};

// The gateway's own BitTorrent seed on the peer wire.
struct PeerWireFigures {
    int64_t port = 0;
    int64_t connected_peers = 0;
    int64_t unchoked_peers = 0;
    int64_t bytes_uploaded = 0;
    int64_t metadata_requests_served = 0;
};

struct Sources {
    config::Choice<config::RunMode> mode;
    bool dht_enabled = false;
    // When the tracker instance was made; nullopt when there is none.
    std::function<std::optional<Clock::time_point>()> tracker_started = [] { return std::nullopt; };
    // The DHT bootstrap once attached; null before and in modes without it.
    // Whether a DHT is attached, and its figures when one is.
    std::function<bool()> dht_attached = [] { return false; };
    std::function<json::Value()> dht_stats = [] { return json::Value::object(); };
    std::function<WebSeedFigures()> webseed = [] { return WebSeedFigures{}; };
    // nullopt while the peer wire is off or not listening.
    std::function<std::optional<PeerWireFigures>()> peer_wire = [] { return std::nullopt; };
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<util::ProcessFigures()> process = util::read_process_figures;
};

http::SyncHandler P2PStatsHandler(Sources s);
http::SyncHandler P2PDiagnosticsHandler(Sources s);
http::SyncHandler DHTStatsHandler(Sources s);

// A stored file as the WebTorrent info endpoint describes it.
struct TorrentFile {
    std::string FileHash;
    std::string FileName;
    int64_t Size = 0;
    std::optional<torrent::TorrentInfo> torrent;
    bool IsVideo = false;
};
// Checks the request's method, its {hash} and the caller's access, and loads the file; on a
// refusal it has answered the request itself and returns nullopt.
using FileResolver = std::function<std::optional<TorrentFile>(http::ResponseWriter&, http::Request&)>;

struct WebTorrentSite {
    std::string public_url;  // the gateway's public URL
    int64_t gateway_port = 0;
    bool own_tracker = true;                            // whether this process answers /tracker
    std::vector<std::string> webtorrent_trackers = {};  // torrent.webtorrent_trackers
};

// The site a request's links name: with no configured public URL, the request's own scheme and
// Host, so a page's P2P links stay on the origin the page was loaded from.
using SiteFor = std::function<WebTorrentSite(const http::Request&)>;

http::SyncHandler WebTorrentInfoHandler(FileResolver resolve, SiteFor site_for);

// The magnet a browser client joins with: the file's magnet plus, when it runs, the gateway's
// own /tracker first (ws:// or wss:// as the public URL is http or https), then the configured
// WebTorrent trackers, the WebSeed URL and the torrent file URL (each added only when the magnet
// does not carry it already). Empty when magnet is.
std::string generateWebTorrentMagnet(std::string_view stored_magnet, std::string_view file_hash,
                                     const WebTorrentSite& site);

}  // namespace p2p
