/*
 * Gives torrents and magnets the URLs that are current when they are handed out. trackers_for
 * builds an announce list, relink writes a set of Links into stored metainfo, and magnet_for turns
 * the same kind of Links into a magnet. The info hash is carried through, not computed again.
 */
#include <fmt/format.h>

#include "torrent/bencode.h"
#include "torrent/torrent.h"

namespace torrent {

std::vector<std::string> trackers_for(std::string_view base, bool signalling,
                                      const std::vector<std::string>& configured) {
    std::vector<std::string> out;
    if (!base.empty()) {
        if (base.back() == '/') base.remove_suffix(1);
        out.push_back(std::string(base) + "/announce");
        if (signalling) out.push_back(signalling_tracker_url(base, 0));
    }
    // out already holds the gateway's URLs and grows in the loop, so a configured tracker that
    // repeats one of those or an earlier configured one is dropped. The match is on the exact
    // string.
    for (const auto& t : configured)
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    return out;
}

util::Result<std::string> relink(std::string_view stored, const Links& links) {
    auto root = decode(stored);
    if (!root) return util::wrap("stored torrent", root.error());
    if (!root->is_dict()) return util::Error("stored torrent: not a dictionary");
    const Value* info = root->find("info");
    if (info == nullptr || !info->is_dict()) return util::Error("stored torrent: no info dictionary");

    // Every key but the links stays as stored; the info dictionary is written back byte for
    // byte (canonical input re-encodes to itself), so the info hash never changes.
    Dict meta = root->as_dict();
    // Erased first, so that a link that is empty now removes the stored key instead of leaving an
    // old address.
    meta.erase("announce");
    meta.erase("announce-list");
    meta.erase("url-list");
    meta.erase("nodes");
    if (!links.trackers.empty()) {
        meta["announce"] = links.trackers.front();
        List tiers;
        for (const auto& url : links.trackers) tiers.push_back(Value(List{Value(url)}));
        meta["announce-list"] = std::move(tiers);
    }
    List nodes;
    for (const auto& n : links.nodes) {
        if (n.Host.empty() || n.Port < 1 || n.Port > 65535) continue;
        nodes.push_back(Value(fmt::format("{}:{}", n.Host, n.Port)));
    }
    if (!nodes.empty()) meta["nodes"] = std::move(nodes);
    if (!links.WebSeedURL.empty()) meta["url-list"] = List{Value(links.WebSeedURL)};
    return encode(Value(std::move(meta)));
}

std::string magnet_for(std::string_view name, std::string_view info_hash_hex, const Links& links) {
    std::string raw;
    // The size check refuses valid hex of another length: 64 digits decode to 32 bytes and give an
    // empty string.
    if (!crypto::from_hex(info_hash_hex, raw) || raw.size() != 20) return {};
    return generateMagnetLink(name, links.trackers, links.WebSeedURL, raw, links.torrent_file_url);
}

}  // namespace torrent
