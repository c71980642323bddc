/*
 * Counts WebSeed traffic per hash in memory and sums it on demand. An update locks the table that
 * belongs to the calling thread, changes one record there and passes the same amount to the shared
 * counters if some are installed. A snapshot comes from the shared totals when they exist and
 * otherwise from merging the tables; the cache efficiency is computed from that snapshot. The
 * local tables go on counting in both cases.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "crypto/hash.h"
#include "log/log.h"
#include "util/runtime.h"
#include "webseed/webseed_stats.h"

namespace webseed {
namespace {

// Bounds the records that requests for arbitrary hashes can create, over every table.
constexpr std::size_t kMaxStatsRecords = 10000;

// One table per loop, so a request takes no lock another loop takes, and one for every other
// thread; summed on read. A loop's lock is only ever taken by that loop and by readers.
constexpr std::size_t kLoopTables = 64;

struct StatsTable {
    std::mutex mu;
    std::map<std::string, WebSeedStats, std::less<>> records;  // guarded by mu
};

std::array<StatsTable, kLoopTables + 1> tables;
// Relaxed access is enough, as the count orders no other memory; the records themselves are
// guarded by their table's mutex.
std::atomic<std::size_t> record_count{0};  // records over all tables

// Loop 3 gets table 3, and loop 70 gets 70 % 64 = 6, which it shares with loop 6. A negative index
// means the thread is no loop and selects the extra table, 64.
StatsTable& own_table() {
    const int loop = util::io_loop_index();
    return tables[loop >= 0 ? static_cast<std::size_t>(loop) % kLoopTables : kLoopTables];
}

// load() hands out a reference of its own, so an object replaced in the middle of an update or a
// snapshot lives until that call is done with it.
std::atomic<std::shared_ptr<SharedStats>> shared_stats;

// The two lengths are those of a SHA-1 and a SHA-256 hash in hex.
bool well_formed_hash(std::string_view h) { return crypto::is_lower_hex(h, 40) || crypto::is_lower_hex(h, 64); }

// Every table's records summed per hash, the latest access kept.
std::map<std::string, WebSeedStats, std::less<>> merged() {
    std::map<std::string, WebSeedStats, std::less<>> out;
    for (auto& t : tables) {
        // The tables are locked one after another, so the sums are not a picture of a single
        // instant.
        std::lock_guard lock(t.mu);
        for (const auto& [hash, s] : t.records) {
            auto [it, fresh] = out.try_emplace(hash, s);
            // A new entry already holds the copied record; adding it again would double it. Hits
            // of 2 and 3 in two tables give 5.
            if (fresh) continue;
            WebSeedStats& sum = it->second;
            sum.TotalServed += s.TotalServed;
            sum.BytesServed += s.BytesServed;
            sum.CacheHits += s.CacheHits;
            sum.CacheMisses += s.CacheMisses;
            sum.LastAccess = std::max(sum.LastAccess, s.LastAccess);
        }
    }
    return out;
}

std::vector<WebSeedStats> shared_snapshot(SharedStats& shared) {
    std::vector<WebSeedStats> out;
    for (auto& [hash, counters] : shared.totals()) {
        WebSeedStats s;
        s.InfoHash = hash;
        const auto get = [&](const char* name) {
            auto it = counters.find(name);
            return it == counters.end() ? int64_t{0} : it->second;
        };
        // The same sum the local records keep in TotalServed: 2 file requests and 5 pieces give 7.
        s.TotalServed = get("file_requests") + get("pieces_served");
        s.BytesServed = get("bytes_served");
        s.CacheHits = get("cache_hits");
        s.CacheMisses = get("cache_misses");
        out.push_back(std::move(s));
    }
    // Last access is only known for what this process served.
    const auto local = merged();
    // A hash that was not served here keeps the default LastAccess, the clock's epoch.
    for (auto& s : out)
        if (auto it = local.find(s.InfoHash); it != local.end()) s.LastAccess = it->second.LastAccess;
    return out;
}

}  // namespace

void updateWebSeedStats(const std::string& hash, std::string_view counter, int64_t value) {
    StatsTable& t = own_table();
    std::lock_guard lock(t.mu);
    auto it = t.records.find(hash);
    if (it == t.records.end()) {
        // Checked just when a record would be created. A refused hash is dropped altogether, so it
        // doesn't reach the shared counters either.
        if (!well_formed_hash(hash) || record_count.load(std::memory_order_relaxed) >= kMaxStatsRecords) return;
        record_count.fetch_add(1, std::memory_order_relaxed);
        WebSeedStats fresh;
        fresh.InfoHash = hash;
        it = t.records.emplace(hash, std::move(fresh)).first;
    }
    WebSeedStats& s = it->second;
    s.LastAccess = Clock::now();
    // Runs with the table's mutex held, so add() must not call back into these counters. It gets
    // every counter name, including "request", which changes no local total below.
    if (auto shared = shared_stats.load()) shared->add(hash, counter, value);
    if (counter == "bytes_served")
        s.BytesServed += value;
    else if (counter == "cache_hits")
        s.CacheHits += value;
    else if (counter == "cache_misses")
        s.CacheMisses += value;
    else if (counter == "file_requests" || counter == "pieces_served")
        s.TotalServed += value;
    if (counter == "pieces_served" || counter == "file_requests" || counter == "bytes_served")
        logx::debugf("WebSeed {}: {} += {} (total in this loop: {})", logx::short_id(hash), counter, value,
                     s.TotalServed);
}

std::vector<WebSeedStats> web_seed_stats_snapshot() {
    if (auto shared = shared_stats.load()) return shared_snapshot(*shared);
    auto all = merged();
    std::vector<WebSeedStats> out;
    out.reserve(all.size());
    for (auto& [_, s] : all) out.push_back(std::move(s));
    return out;
}

// A fraction from 0 to 1, unlike the percentage in the health report: 3 hits and 1 miss give 0.75.
double getCacheEfficiency() {
    int64_t hits = 0, misses = 0;
    for (const auto& s : web_seed_stats_snapshot()) {
        hits += s.CacheHits;
        misses += s.CacheMisses;
    }
    if (hits + misses == 0) return 0;
    return static_cast<double>(hits) / static_cast<double>(hits + misses);
}

// Amounts counted before this call are not handed to the new object.
void set_shared_web_seed_stats(std::shared_ptr<SharedStats> shared) { shared_stats.store(std::move(shared)); }

void reset_web_seed_stats() {
    for (auto& t : tables) {
        std::lock_guard lock(t.mu);
        // Subtracted under the same lock that covers adding records to this table, so the count
        // stays in step with the map. The shared counters are left installed.
        record_count.fetch_sub(t.records.size(), std::memory_order_relaxed);
        t.records.clear();
    }
}

}  // namespace webseed
