/*
 * Sets up the piece cache on the shared LRU, weighing each piece by its byte size, and keeps
 * oversized pieces out of it.
 */
#include <algorithm>

#include "webseed/webseed.h"

namespace webseed {

PieceCache::PieceCache(int64_t max_size, int max_pieces)
    : lru_({.max_entries = static_cast<std::size_t>(std::max(0, max_pieces)), .max_bytes = max_size},
           [](const std::string& piece) { return static_cast<int64_t>(piece.size()); }) {}

std::shared_ptr<const std::string> PieceCache::cachePiece(const std::string& key,
                                                          std::shared_ptr<const std::string> data) {
    // A piece of exactly 2097152 bytes still goes to the LRU.
    if (static_cast<int64_t>(data->size()) > kMaxPieceSize) return data;
    return lru_.put(key, std::move(data));
}

void reset_web_seed_state() { reset_web_seed_stats(); }

}  // namespace webseed
