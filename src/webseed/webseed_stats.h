// The WebSeed traffic counters per torrent, as the piece server, the health report and the
// peer statistics read them. Process-wide; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webseed {

using Clock = std::chrono::system_clock;

struct WebSeedStats {
    std::string InfoHash;  // the hash as the request path named it
    int64_t TotalServed = 0;  // pieces served plus whole-file requests
    int64_t BytesServed = 0;
    int64_t CacheHits = 0;
    int64_t CacheMisses = 0;
    Clock::time_point LastAccess;
};

// Counters: "request" (only creates the record and touches LastAccess), "bytes_served",
// "cache_hits", "cache_misses", "file_requests", "pieces_served". Records are made only for
// well-formed hashes, and no new one once 10,000 exist.
void updateWebSeedStats(const std::string& hash, std::string_view counter, int64_t value);
std::vector<WebSeedStats> webSeedStatsSnapshot();
// Cache hits over hits plus misses across all records; 0 when there are none.
double getCacheEfficiency();

// Tests: forgets every record.
void resetWebSeedStats();

}  // namespace webseed
