// Helpers shared by the torrent tests: deterministic file bytes and their expected pieces.
#pragma once

#include <string>
#include <vector>

#include "torrent/bencode.h"
#include "torrent/torrent.h"

namespace torrent::testing {

// size bytes of a fixed pseudo-random pattern.
std::string file_bytes(std::size_t size);
// SHA-1 of every piece_length slice, computed independently of PieceHasher.
std::vector<std::string> expected_digests(const std::string& data, std::size_t piece_length);
// A FileInfo whose pieces are the real digests of data.
FileInfo make_file(const std::string& name, const std::string& data, const std::string& webseed);
// Decodes the metainfo, failing the test when it is not canonical bencode.
Value decode_or_die(const std::string& data);

}  // namespace torrent::testing
