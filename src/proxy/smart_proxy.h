// Serves files the store keeps in chunks ("torrent" files) on the Blossom port, read from the
// store in-process. Files up to the streaming threshold are joined in memory once and kept in
// a bounded cache; larger ones (and misses while enough joins are running, and HEAD misses)
// are sent chunk by chunk straight from the chunk files and never held whole. Access has been
// checked by the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/http.h"
#include "proxy/cache.h"
#include "storage/storage.h"
#include "util/result.h"

namespace proxy {

inline constexpr std::size_t kDefaultCacheEntries = 100;
inline constexpr int64_t kDefaultCacheMaxBytes = 256 << 20;
inline constexpr int64_t kDefaultStreamThreshold = 16 << 20;
inline constexpr auto kDefaultCacheMaxAge = std::chrono::hours(1);

struct ProxyLimits {
    // Files being joined in memory at once; past it a miss is streamed instead, so joins hold
    // at most max_joins * stream_threshold bytes beside the cache.
    int max_joins = 4;
    std::size_t cache_entries = kDefaultCacheEntries;
    int64_t cache_max_bytes = kDefaultCacheMaxBytes;
    std::chrono::steady_clock::duration cache_max_age = kDefaultCacheMaxAge;
    int64_t stream_threshold = kDefaultStreamThreshold;  // larger files are streamed, not cached
};
// The proxy section with the defaults put in for non-positive values.
ProxyLimits limits_from_config(const config::ProxyConfig& cfg);

class SmartProxy {
public:
    SmartProxy(
        std::shared_ptr<storage::Backend> storage, ProxyLimits limits,
        LRUCache::Clock clock = [] { return std::chrono::steady_clock::now(); });
    SmartProxy(const SmartProxy&) = delete;
    SmartProxy& operator=(const SmartProxy&) = delete;

    // Answers a GET or HEAD for the chunked file m (Range and If-None-Match included). An
    // error means nothing was written: "hash <hash> is not a chunked file (storage type: <type>)",
    // "no chunks found for file <hash>", "error getting chunk hashes for <hash>: <cause>",
    // "error reassembling file <hash>: <cause>", "chunk <n> (<chunk hash>) not found"; or, as Errc::busy ("server
    // busy"), that the blocking pool was full. After the status went out, a failure only cuts the body.
    http::Task<util::Status> ServeBlob(http::ResponseWriter& w, const http::Request& req,
                                       const storage::FileMetadata& m);

    LRUCache& cache() { return cache_; }
    const ProxyLimits& limits() const { return limits_; }

private:
    http::Task<util::Status> serve_cached(http::ResponseWriter& w, const http::Request& req,
                                          const storage::FileMetadata& m);
    http::Task<util::Status> serve_streamed(http::ResponseWriter& w, const http::Request& req,
                                            const storage::FileMetadata& m);
    util::Result<std::string> reassemble(const storage::FileMetadata& m);

    std::shared_ptr<storage::Backend> storage_;
    const ProxyLimits limits_;
    LRUCache cache_;
    std::atomic<int> joins_{0};  // files being joined now
};

std::unique_ptr<SmartProxy> NewSmartProxy(std::shared_ptr<storage::Backend> storage, const config::Config& cfg);

// Sends bytes [offset, offset + length) of a chunked file as body bytes, zero-copy from the
// chunk files (chunks in index order with their offsets). False when a chunk file is missing
// or shorter than its record, or the client is gone.
http::Task<bool> send_chunk_range(storage::Backend& store, http::ResponseWriter& w,
                                  const std::vector<storage::ChunkInfo>& chunks, int64_t offset, int64_t length);

}  // namespace proxy
