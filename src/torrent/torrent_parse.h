// Reading single-file metainfo (BEP 3) back: what a client takes from a .torrent file the
// gateway or anyone else wrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "torrent/torrent.h"
#include "util/result.h"

namespace torrent {

struct Metainfo {
    std::string InfoHash;  // 40 lower-case hex: SHA-1 of the info dictionary's bytes
    std::string Name;
    int64_t Length = 0;
    int64_t piece_length = 0;
    std::vector<std::string> Pieces;  // 20-byte SHA-1 digests, PieceCount(Length, PieceLength) of them
    std::string Announce;             // "" when absent
    std::vector<std::vector<std::string>> announce_list;  // tiers (BEP 12)
    std::vector<std::string> web_seeds;                   // url-list (BEP 19), a string or a list
    std::vector<DHTNode> nodes;  // "host:port" strings as CreateTorrent writes, or [host, port]
};

// The whole input must be canonical bencode (see Decode) holding one dictionary with a
// single-file info dictionary. Errors read "metainfo: <what>" or are the bencode error.
util::Result<Metainfo> parse_metainfo(std::string_view data);

}  // namespace torrent
