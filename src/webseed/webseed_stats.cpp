#include <atomic>
#include <map>
#include <shared_mutex>
#include <utility>

#include "webseed/webseed_stats.h"
#include "crypto/hash.h"
#include "log/log.h"

namespace webseed {
namespace {

// Bounds the records that requests for arbitrary hashes can create.
constexpr std::size_t kMaxStatsRecords = 10000;

std::shared_mutex webSeedStatsMutex;
std::map<std::string, WebSeedStats> webSeedStatsMap;

std::atomic<std::shared_ptr<SharedStats>> sharedStats;

bool well_formed_hash(std::string_view h) { return crypto::is_lower_hex(h, 40) || crypto::is_lower_hex(h, 64); }

std::vector<WebSeedStats> shared_snapshot(SharedStats& shared) {
    std::vector<WebSeedStats> out;
    for (auto& [hash, counters] : shared.totals()) {
        WebSeedStats s;
        s.InfoHash = hash;
        const auto get = [&](const char* name) {
            auto it = counters.find(name);
            return it == counters.end() ? int64_t{0} : it->second;
        };
        s.TotalServed = get("file_requests") + get("pieces_served");
        s.BytesServed = get("bytes_served");
        s.CacheHits = get("cache_hits");
        s.CacheMisses = get("cache_misses");
        out.push_back(std::move(s));
    }
    // Last access is only known for what this process served.
    std::shared_lock lock(webSeedStatsMutex);
    for (auto& s : out)
        if (auto it = webSeedStatsMap.find(s.InfoHash); it != webSeedStatsMap.end()) s.LastAccess = it->second.LastAccess;
    return out;
}

}  // namespace

void updateWebSeedStats(const std::string& hash, std::string_view counter, int64_t value) {
    std::unique_lock lock(webSeedStatsMutex);
    auto it = webSeedStatsMap.find(hash);
    if (it == webSeedStatsMap.end()) {
        if (!well_formed_hash(hash) || webSeedStatsMap.size() >= kMaxStatsRecords) return;
        WebSeedStats fresh;
        fresh.InfoHash = hash;
        it = webSeedStatsMap.emplace(hash, std::move(fresh)).first;
    }
    WebSeedStats& s = it->second;
    s.LastAccess = Clock::now();
    if (auto shared = sharedStats.load()) shared->add(hash, counter, value);
    if (counter == "bytes_served") s.BytesServed += value;
    else if (counter == "cache_hits") s.CacheHits += value;
    else if (counter == "cache_misses") s.CacheMisses += value;
    else if (counter == "file_requests" || counter == "pieces_served") s.TotalServed += value;
    if (counter == "pieces_served" || counter == "file_requests" || counter == "bytes_served")
        logx::debugf("WebSeed {}: {} += {} (total: {})", logx::short_id(hash), counter, value, s.TotalServed);
}

std::vector<WebSeedStats> webSeedStatsSnapshot() {
    if (auto shared = sharedStats.load()) return shared_snapshot(*shared);
    std::shared_lock lock(webSeedStatsMutex);
    std::vector<WebSeedStats> out;
    out.reserve(webSeedStatsMap.size());
    for (const auto& [_, s] : webSeedStatsMap) out.push_back(s);
    return out;
}

double getCacheEfficiency() {
    int64_t hits = 0, misses = 0;
    for (const auto& s : webSeedStatsSnapshot()) {
        hits += s.CacheHits;
        misses += s.CacheMisses;
    }
    if (hits + misses == 0) return 0;
    return static_cast<double>(hits) / static_cast<double>(hits + misses);
}

void setSharedWebSeedStats(std::shared_ptr<SharedStats> shared) { sharedStats.store(std::move(shared)); }

void resetWebSeedStats() {
    std::unique_lock lock(webSeedStatsMutex);
    webSeedStatsMap.clear();
}

}  // namespace webseed
