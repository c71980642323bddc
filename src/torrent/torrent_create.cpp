/*
 * Turns a file's piece digests into bencoded metainfo, an info hash and a magnet link.
 * CreateTorrent checks the digests, encodes the info dictionary once, hashes those bytes and
 * places the same bytes in the outer dictionary, so the hash and the file agree. One announce list
 * feeds both the metainfo and the magnet.
 */
#include <fmt/format.h>

#include "torrent/bencode.h"
#include "torrent/torrent.h"
#include "util/query.h"

namespace torrent {
namespace {

// The digests are later joined without separators, so one of the wrong size would shift those that
// follow it.
util::Status check_pieces(const FileInfo& file, int64_t piece_length) {
    for (const auto& p : file.Pieces) {
        if (p.Hash.size() != 20)
            return util::Error(fmt::format("piece {} digest must be 20 bytes, got {}", p.Index, p.Hash.size()));
    }
    auto want = piece_count(file.Size, piece_length);
    if (static_cast<int64_t>(file.Pieces.size()) != want)
        return util::Error(fmt::format("{} pieces given, a size of {} needs {} pieces of {} bytes", file.Pieces.size(),
                                       file.Size, want, piece_length));
    return util::ok();
}

}  // namespace

util::Result<TorrentInfo> CreateTorrent(const FileInfo& file, const std::vector<std::string>& trackers,
                                        std::string_view gatewayURL, const std::vector<DHTNode>& dhtNodes) {
    const int64_t piece_length = calculatePieceLength(file.Size);
    // Must come before check_pieces: piece_count gives 0 for a negative size, so such a file with
    // no pieces would pass there.
    if (file.Size < 0) return util::wrap("error marshaling torrent", util::Error("negative file size"));
    if (auto st = check_pieces(file, piece_length); !st) return util::wrap("error marshaling torrent", st.error());

    std::string pieces;
    pieces.reserve(file.Pieces.size() * 20);
    for (const auto& p : file.Pieces) pieces += p.Hash;

    std::vector<std::string> announce;
    if (!gatewayURL.empty()) announce.push_back(std::string(gatewayURL) + "/announce");
    announce.insert(announce.end(), trackers.begin(), trackers.end());

    Dict info;
    info["length"] = file.Size;
    info["name"] = file.Name;
    info["piece length"] = piece_length;
    info["pieces"] = std::move(pieces);
    std::string info_bytes = encode(Value(std::move(info)));
    // Taken before info_bytes is moved into Raw below. It stays 20 raw bytes, which
    // generateMagnetLink expects, and becomes hex only for output.
    std::string info_hash = crypto::sha1(info_bytes);

    Dict meta;
    if (!announce.empty()) {
        meta["announce"] = announce.front();
        List tiers;
        // Each URL gets a tier of its own, [[a], [b]], so the order of the list is an order of
        // preference.
        for (const auto& url : announce) tiers.push_back(Value(List{Value(url)}));
        meta["announce-list"] = std::move(tiers);
    }
    meta["info"] = Raw{std::move(info_bytes)};
    List nodes;
    for (const auto& n : dhtNodes) {
        // Bad contact points are dropped without failing the torrent, and the nodes key is left
        // out when none remain.
        if (n.Host.empty() || n.Port < 1 || n.Port > 65535) continue;
        nodes.push_back(Value(fmt::format("{}:{}", n.Host, n.Port)));
    }
    if (!nodes.empty()) meta["nodes"] = std::move(nodes);
    if (!file.WebSeedURL.empty()) meta["url-list"] = List{Value(file.WebSeedURL)};

    TorrentInfo out;
    out.TorrentData = encode(Value(std::move(meta)));
    out.Magnet = generateMagnetLink(file.Name, announce, file.WebSeedURL, info_hash, file.torrent_file_url);
    out.InfoHash = crypto::to_hex(info_hash);
    return out;
}

std::string generateMagnetLink(std::string_view name, const std::vector<std::string>& trackers,
                               std::string_view web_seed_url, std::string_view info_hash,
                               std::string_view torrent_file_url) {
    util::QueryValues q;
    q["dn"].push_back(std::string(name));
    // The tr key comes into being only inside the loop, so an empty list leaves it out.
    for (const auto& t : trackers) q["tr"].push_back(t);
    if (!web_seed_url.empty()) q["ws"].push_back(std::string(web_seed_url));
    if (!torrent_file_url.empty()) q["xs"].push_back(std::string(torrent_file_url));
    // xt stays unescaped: WebTorrent's magnet parser matches "urn:btih:" literally, and the
    // colons are legal in a query.
    std::string link = "magnet:?" + util::encode_query(q);
    link += "&xt=urn:btih:";
    link += crypto::to_hex(info_hash);
    return link;
}

}  // namespace torrent
