#include "api/torrent_links.h"

#include "api/upload.h"

namespace api {

bool OwnTrackerRuns(const config::Config& cfg) { return cfg.mode == "unified" && cfg.tracker.enabled; }

torrent::Links TorrentLinks(UploadGateway& g, const std::string& base, std::string_view file_hash) {
    const auto& cfg = g.GetConfig();
    const bool own = OwnTrackerRuns(cfg);
    return torrent::Links{
        .Trackers = torrent::TrackersFor(base, own, cfg.torrent.trackers),
        .WebSeedURL = torrent::WebSeedURL(base, file_hash),
        .TorrentFileURL = torrent::TorrentFileURL(base, file_hash),
        .Nodes = torrentDHTNodes(g, base),
    };
}

std::function<torrent::Links(const http::Request&, std::string_view)> RequestLinks(std::shared_ptr<UploadGateway> g) {
    return [g = std::move(g)](const http::Request& req, std::string_view hash) {
        return TorrentLinks(*g, g->PublicURLFor(req), hash);
    };
}

}  // namespace api
