// The WebSeed traffic counters per torrent, as the piece server, the health report and the
// peer statistics read them. Process-wide; thread-safe: each loop counts in a table of its
// own, and readers sum the tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace webseed {

using Clock = std::chrono::system_clock;

struct WebSeedStats {
    std::string InfoHash;     // the hash as the request path named it
    int64_t TotalServed = 0;  // pieces served plus whole-file requests
    int64_t BytesServed = 0;
    int64_t CacheHits = 0;
    int64_t CacheMisses = 0;
    Clock::time_point LastAccess;
};

// Counters: "request" (only creates the record and touches LastAccess), "bytes_served",
// "cache_hits", "cache_misses", "file_requests", "pieces_served". Records are made only for
// well-formed hashes, and no new one once 10,000 exist over the loops' tables (a hash served
// by several loops has a record in each).
void updateWebSeedStats(const std::string& hash, std::string_view counter, int64_t value);
std::vector<WebSeedStats> web_seed_stats_snapshot();
// Cache hits over hits plus misses across all records; 0 when there are none.
double getCacheEfficiency();

// Totals summed over the gateway processes of a cluster. add() never waits on the network;
// totals() answers from what was last read (record -> counter -> total).
class SharedStats {
public:
    virtual ~SharedStats() = default;
    virtual void add(const std::string& hash, std::string_view counter, int64_t value) = 0;
    virtual std::map<std::string, std::map<std::string, int64_t>> totals() = 0;
};
// From now on the counters are also summed there, and the snapshot and the cache efficiency
// are the cluster's; null goes back to this process's own.
void set_shared_web_seed_stats(std::shared_ptr<SharedStats> shared);

// Tests: forgets every record.
void reset_web_seed_stats();

}  // namespace webseed
