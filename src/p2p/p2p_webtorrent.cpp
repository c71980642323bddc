/*
 * Builds what a browser needs to join a file's WebTorrent swarm. The handler has the resolver load
 * the file, then asks for the site of this request, and both the magnet and the web seed link are
 * made from that one site. The magnet starts as the stored one and grows by the parameters it does
 * not carry yet.
 */
#include "http/api_errors.h"
#include "http/json_response.h"
#include "json/json.h"
#include "p2p/p2p.h"

namespace p2p {
namespace {

bool has_param(std::string_view magnet, std::string_view key, std::string_view value) {
    // A stored magnet may carry the value percent-encoded or as plain text, so both spellings are
    // searched.
    const std::string escaped = http::encode_query({{std::string(key), {std::string(value)}}});
    const std::string raw = std::string(key) + "=" + std::string(value);
    for (const std::string& p : {escaped, raw}) {
        for (auto at = magnet.find(p); at != std::string_view::npos; at = magnet.find(p, at + 1)) {
            // A hit counts only as a whole parameter: looking for xs=ab, the text xs=abc fails the
            // end test, and the search goes on one character later.
            const bool starts = at > 0 && (magnet[at - 1] == '?' || magnet[at - 1] == '&');
            const auto end = at + p.size();
            if (starts && (end == magnet.size() || magnet[end] == '&')) return true;
        }
    }
    return false;
}

}  // namespace

std::string generateWebTorrentMagnet(std::string_view stored_magnet, std::string_view file_hash,
                                     const WebTorrentSite& site) {
    if (stored_magnet.empty()) return {};
    std::string m(stored_magnet);
    // The gateway's own signalling tracker first, then the configured public ones.
    if (site.own_tracker) {
        const std::string own = torrent::signalling_tracker_url(site.public_url, site.gateway_port);
        if (!has_param(m, "tr", own)) m += "&tr=" + own;
    }
    // Tested against the growing m, so a tracker configured twice, or equal to the gateway's own
    // when that was added, goes in once.
    for (const auto& t : site.webtorrent_trackers)
        if (!has_param(m, "tr", t)) m += "&tr=" + t;
    // A second copy of the same web seed would have the browser fetch every piece twice.
    const std::string webseed = torrent::WebSeedURL(site.public_url, file_hash);
    if (!has_param(m, "ws", webseed)) m += "&ws=" + webseed;
    const std::string xs = torrent::torrent_file_url(site.public_url, file_hash);
    if (!has_param(m, "xs", xs)) m += "&xs=" + xs;
    return m;
}

http::SyncHandler WebTorrentInfoHandler(FileResolver resolve, SiteFor site_for) {
    return [resolve = std::move(resolve), site_for = std::move(site_for)](http::ResponseWriter& w, http::Request& req) {
        auto f = resolve(w, req);
        if (!f) return;
        // This has to come before the reads through f->torrent below, since dereferencing an empty
        // optional is undefined.
        if (!f->torrent) {
            http::writeError(w, 404, "Torrent not available", "File does not have torrent information",
                             "not_found_error");
            return;
        }
        const WebTorrentSite site = site_for(req);
        json::Value v{{"info_hash", f->torrent->InfoHash},
                      {"magnet_uri", generateWebTorrentMagnet(f->torrent->Magnet, f->FileHash, site)},
                      {"name", f->FileName},
                      {"piece_length", torrent::calculatePieceLength(f->Size)},
                      {"size", f->Size},
                      {"streaming_supported", f->IsVideo},
                      {"webseed_url", torrent::WebSeedURL(site.public_url, f->FileHash)}};
        http::write_json(w, 200, v);
    };
}

}  // namespace p2p
