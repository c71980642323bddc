// The WebSeed (BEP 19) piece server: torrent pieces and byte ranges of stored files over HTTP,
// a bounded in-memory piece cache, per-torrent counters and a health report. The {hash} of
// every route is a file hash (64 hex) or an info hash (40 hex).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "http/http.h"
#include "storage/storage.h"
#include "util/lru.h"
#include "util/result.h"
#include "webseed/webseed_stats.h"

namespace webseed {

class PieceCache;

// GET, HEAD on /webseed/{hash}/piece/{piece} (torrent piece N, through the piece cache), and on
// /webseed/{hash}, /webseed/{hash}/, /webseed/{hash}/{name:.*} and /webseed/{hash}/files/{path:.*}
// (the whole file, a single byte range honoured). The file's access rule applies to both.
http::Handler WebSeedHandler(std::shared_ptr<storage::Backend> store, std::shared_ptr<catalog::MetadataStore> records,
                             std::shared_ptr<PieceCache> pieces);
// GET /webseed/health: 200 "healthy" or 503 "degraded", with cache and traffic statistics.
http::SyncHandler WebSeedHealthHandler(std::shared_ptr<storage::Backend> store,
                                       std::shared_ptr<const catalog::MetadataStore> records,
                                       std::shared_ptr<PieceCache> pieces);

// Torrent pieces by key, on the shared bounded LRU: least recently used evicted first, within
// an entry count and a byte total that also covers pieces still being sent. Thread-safe.
class PieceCache {
public:
    static constexpr int64_t kMaxSize = 50 * 1024 * 1024;
    static constexpr int kMaxPieces = 200;
    static constexpr int64_t kMaxPieceSize = 2 * 1024 * 1024;  // larger pieces are not kept

    explicit PieceCache(int64_t max_size = kMaxSize, int max_pieces = kMaxPieces);
    PieceCache(const PieceCache&) = delete;
    PieceCache& operator=(const PieceCache&) = delete;

    // Null on a miss; a hit refreshes the entry.
    std::shared_ptr<const std::string> getPieceFromCache(const std::string& key) { return lru_.get(key); }
    // Keeps the piece, evicting until both bounds fit with it, and answers the copy to send
    // (counted until it goes); a piece over kMaxPieceSize, or one that does not fit, is
    // answered as it is and not kept.
    std::shared_ptr<const std::string> cachePiece(const std::string& key, std::shared_ptr<const std::string> data);
    std::size_t count() const { return lru_.size(); }
    int64_t totalSize() const { return lru_.bytes(); }
    int64_t maxSize() const { return lru_.limits().max_bytes; }
    void clear() { lru_.clear(); }

private:
    util::BoundedLru<std::string> lru_;
};

// "<name> (<User-Agent>)" from the client table, "HTTP-Tool (...)" for curl and wget,
// otherwise "Unknown (...)".
std::string detectBitTorrentClient(const http::Request& req);

// A browser's pre-flight on the WebSeed and torrent-file routes: any origin, GET and HEAD, and
// the Range and Cache-Control request headers that WebTorrent's piece requests carry.
void content_preflight_handler(http::ResponseWriter& w, http::Request& req);
// The WebSeed headers for that client; Content-Length only when length > 0.
void setWebSeedHeaders(http::ResponseWriter& w, int64_t length, std::string_view client);

// The file hash a WebSeed {hash} names: a 64-hex file hash as is, a 40-hex info hash through
// the upload records, then the files table. Error "file not found for info hash: <info hash>".
util::Result<std::string> getFileHashFromInfoHash(const catalog::MetadataStore& records, storage::Backend& store,
                                                  const std::string& hash);

struct PieceData {
    std::shared_ptr<const std::string> data;
    catalog::FileRecord meta;
};
// Piece index of the file's torrent: calculatePieceLength(size) bytes from index × that length
// (the last piece shorter), assembled from the chunks it overlaps. Errors:
// "file not found for info hash: <info hash>", "metadata not found: <cause>",
// "piece index <n> out of range (0-<n>)", "torrent info not available",
// "failed to retrieve piece <n>: <cause>", "piece size mismatch: expected <n>, got <n>".
util::Result<PieceData> getPieceData(catalog::MetadataStore& records, storage::Backend& store, PieceCache& pieces,
                                     const std::string& hash, int64_t index);

// Tests: called with the chunk hash before every chunk read of a piece load (null: none).
void set_piece_fetch_observer(std::function<void(const std::string&)> observer);
// Tests: empties the statistics.
void reset_web_seed_state();

}  // namespace webseed
