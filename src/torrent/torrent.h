// Single-file BitTorrent metainfo (BEP 3) with web seed (BEP 19), magnet links (BEP 9), the
// piece digests that let clients verify every piece, and the URL forms handed out for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "util/result.h"

namespace torrent {

struct PieceInfo {
    int64_t Index = 0;
    std::string Hash;    // 20-byte SHA-1 of the piece's bytes
    std::string SHA256;  // hex SHA-256 of the piece's bytes, when known
    int64_t Length = 0;
};

struct FileInfo {
    std::string Name;
    int64_t Size = 0;
    std::vector<PieceInfo> Pieces;  // pieces of calculatePieceLength(Size) bytes, in order
    std::string WebSeedURL;
    std::string torrent_file_url;  // the magnet's xs: where the .torrent can be fetched
};

struct TorrentInfo {
    std::string InfoHash;     // 40 lower-case hex characters
    std::string TorrentData;  // the .torrent file's bytes
    std::string Magnet;
};

// A DHT contact point; entries with an empty host or a port outside 1..65535 are skipped.
struct DHTNode {
    std::string Host;
    int64_t Port = 0;
};

// Piece length by file size: 256 KiB below 50 MiB, 512 KiB below 500 MiB, 1 MiB below 2 GiB,
// 2 MiB from there on.
int64_t calculatePieceLength(int64_t size);

// Number of pieces of piece_length bytes that cover size bytes.
int64_t piece_count(int64_t size, int64_t piece_length);

// SHA-1 of every piece_length piece of a byte stream fed in any slicing, in one pass and
// without holding more than one piece's hashing state.
class PieceHasher {
public:
    explicit PieceHasher(int64_t piece_length);
    void update(std::string_view data);
    // Closes the last (shorter) piece and returns all pieces; the hasher is then spent.
    std::vector<PieceInfo> finish();
    int64_t total() const { return total_; }

private:
    void close_piece();

    int64_t piece_length_;
    int64_t in_piece_ = 0;
    int64_t total_ = 0;
    crypto::Hasher sha1_;
    std::vector<PieceInfo> pieces_;
};

// Reads a source until it returns 0 bytes and hashes its pieces. The reader fills up to n
// bytes of buf and returns how many it wrote.
using ReadFn = std::function<util::Result<std::size_t>(char* buf, std::size_t n)>;
util::Result<std::vector<PieceInfo>> hash_pieces(const ReadFn& read, int64_t piece_length);

// Builds the metainfo, its info hash and magnet link. The announce list is gatewayURL +
// "/announce" (when gatewayURL is not empty) followed by trackers. Fails with
// "error marshaling torrent: <cause>" when the pieces do not match Size: each digest must be
// 20 bytes and their count must be PieceCount(Size, calculatePieceLength(Size)).
util::Result<TorrentInfo> CreateTorrent(const FileInfo& file, const std::vector<std::string>& trackers,
                                        std::string_view gatewayURL, const std::vector<DHTNode>& dhtNodes);

// "magnet:?" + dn, tr..., ws and xs (each when not empty) form-encoded, then
// "&xt=urn:btih:" + hex. info_hash is the 20 raw bytes. A browser client has no DHT and adds
// web seeds only once it holds the metadata, so xs (the torrent file's URL) lets it start.
std::string generateMagnetLink(std::string_view name, const std::vector<std::string>& trackers,
                               std::string_view web_seed_url, std::string_view info_hash,
                               std::string_view torrent_file_url = {});

// The URLs a torrent or magnet names the gateway and its trackers by. They follow each request
// (or gateway.public_url); the info dictionary, and so the info hash, never changes.
struct Links {
    std::vector<std::string> trackers;  // announce URLs in order; the first is "announce"
    std::string WebSeedURL;
    std::string torrent_file_url;
    std::vector<DHTNode> nodes;
};

// The gateway's own trackers at base (base + "/announce", then its signalling tracker when this
// process runs it), followed by the configured ones not already named. Empty base: only the
// configured ones.
std::vector<std::string> trackers_for(std::string_view base, bool signalling,
                                      const std::vector<std::string>& configured);

// A stored .torrent with announce, announce-list, url-list and nodes replaced by those of
// links; the info dictionary and every other key stay as stored. Fails when stored is not a
// canonical bencoded dictionary with an info dictionary.
util::Result<std::string> relink(std::string_view stored, const Links& links);

// The magnet of a torrent (info hash in hex) with links' trackers, web seed and torrent URL;
// empty when the hash is not 40 hex characters.
std::string magnet_for(std::string_view name, std::string_view info_hash_hex, const Links& links);

// public_url (at most one trailing "/" removed) + "/api/webseed/" + file_hash + "/".
std::string WebSeedURL(std::string_view public_url, std::string_view file_hash);

// public_url (at most one trailing "/" removed) + "/api/torrent/" + file_hash.
std::string torrent_file_url(std::string_view public_url, std::string_view file_hash);

// The signalling tracker of a public URL: "ws://" (or "wss://" for https) + its host and port
// + "/tracker"; "ws://localhost:<gateway_port>/tracker" when it has no host.
std::string signalling_tracker_url(std::string_view public_url, int64_t gateway_port);

// A WebSeed URL must end in "/" and contain "/webseed/"; each failure logs its reason
// ("WebSeed URL validation failed: missing trailing slash" is checked first).
bool validateWebSeedURL(std::string_view url);

// The host name of a public URL ("files.example.org" of "https://files.example.org:8443/x"),
// without IPv6 brackets; empty when the URL does not parse or has no host.
std::string public_host(std::string_view public_url);

}  // namespace torrent
