#include "upload/links.h"

namespace upload {
namespace {

constexpr std::size_t kMaxDHTNodes = 10;

}  // namespace

bool OwnTrackerRuns(const config::Config& cfg) { return cfg.mode == "unified" && cfg.tracker.enabled; }

torrent::Links TorrentLinks(Context& ctx, const std::string& base, std::string_view file_hash) {
    const auto& cfg = ctx.GetConfig();
    return torrent::Links{
        .Trackers = torrent::TrackersFor(base, OwnTrackerRuns(cfg), cfg.torrent.trackers),
        .WebSeedURL = torrent::WebSeedURL(base, file_hash),
        .TorrentFileURL = torrent::TorrentFileURL(base, file_hash),
        .Nodes = torrentDHTNodes(ctx, base),
    };
}

std::vector<torrent::DHTNode> torrentDHTNodes(Context& ctx, const std::string& base) {
    std::vector<torrent::DHTNode> nodes;
    const auto& cfg = ctx.GetConfig();
    if (!cfg.IsServiceEnabled("dht")) return nodes;
    nodes.push_back({torrent::PublicHost(base), cfg.dht.port});
    if (auto b = ctx.dhtBootstrap())
        for (auto& n : b->GetBootstrapNodes()) {
            if (nodes.size() >= kMaxDHTNodes) break;
            // The gateway's own contact comes first already.
            if (n.IP == nodes.front().Host && n.Port == nodes.front().Port) continue;
            nodes.push_back({std::move(n.IP), n.Port});
        }
    return nodes;
}

}  // namespace upload
