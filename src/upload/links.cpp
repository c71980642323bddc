/*
 * Collects what a torrent says about where its content can be found, from the configuration and
 * the base URL of one request. torrent_links() fills the whole set and takes its contact points
 * from torrent_dht_nodes(), which returns none while the DHT service is disabled.
 */
#include "upload/links.h"

namespace upload {
namespace {

constexpr std::size_t kMaxDHTNodes = 10;

}  // namespace

bool own_tracker_runs(const config::Config& cfg) { return cfg.mode == config::RunMode::unified && cfg.tracker.enabled; }

torrent::Links torrent_links(Context& ctx, const std::string& base, std::string_view file_hash) {
    const auto& cfg = ctx.get_config();
    return torrent::Links{
        .trackers = torrent::trackers_for(base, own_tracker_runs(cfg), cfg.torrent.trackers),
        .WebSeedURL = torrent::WebSeedURL(base, file_hash),
        .torrent_file_url = torrent::torrent_file_url(base, file_hash),
        .nodes = torrent_dht_nodes(ctx, base),
    };
}

std::vector<torrent::DHTNode> torrent_dht_nodes(Context& ctx, const std::string& base) {
    std::vector<torrent::DHTNode> nodes;
    const auto& cfg = ctx.get_config();
    if (!cfg.IsServiceEnabled(config::Service::dht)) return nodes;
    nodes.push_back({torrent::public_host(base), cfg.dht.port});
    if (auto b = ctx.dhtBootstrap())
        for (auto& n : b->GetBootstrapNodes()) {
            // The gateway's own contact counts towards the limit, so at most 9 of the bootstrap's
            // nodes follow it.
            if (nodes.size() >= kMaxDHTNodes) break;
            // The gateway's own contact comes first already.
            if (n.IP == nodes.front().Host && n.Port == nodes.front().Port) continue;
            nodes.push_back({std::move(n.IP), n.Port});
        }
    return nodes;
}

}  // namespace upload
