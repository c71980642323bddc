/*
 * Answers a health request with a JSON report built afresh each time. The handler first runs a few
 * yes/no tests that decide between healthy and degraded, then counts files and pieces from the
 * metadata records, and adds up the traffic counters of the statistics snapshot. Cache size and
 * piece count come from the cache of this process, while the traffic figures cover the cluster
 * once shared statistics are installed.
 */
#include <ctime>

#include <fmt/format.h>

#include "http/json_response.h"
#include "json/json.h"
#include "log/log.h"
#include "torrent/torrent.h"
#include "util/time_text.h"
#include "webseed/webseed.h"

namespace webseed {

// The handler keeps shared ownership of all three objects. A null store is reported as a failed
// test, but cache must be set, and records too whenever store is.
http::SyncHandler WebSeedHealthHandler(std::shared_ptr<storage::Backend> store,
                                       std::shared_ptr<const catalog::MetadataStore> records,
                                       std::shared_ptr<PieceCache> cache) {
    return [store, records, cache](http::ResponseWriter& w, http::Request&) {
        json::Value tests;
        tests["storage_backend"] = store != nullptr;
        tests["blossom_client"] = true;  // the gateway always carries a chunk source
        tests["piece_cache"] = true;
        tests["url_validation"] = torrent::validateWebSeedURL("http://localhost:9876/api/webseed/test/");
        bool healthy = true;
        // One false test is enough for degraded. Every entry in tests has to be a bool, so figures
        // belong in the statistics object instead.
        for (const auto& [_, v] : tests.items()) healthy = healthy && v.get<bool>();

        int64_t files = 0, pieces = 0;
        if (store) {
            for (const auto& ih : records->torrent_info_hashes()) {
                auto fh = records->file_hash_by_info_hash(ih);
                // An info hash without a file hash or a record is left out of both counts.
                if (!fh) continue;
                auto rec = records->Get(*fh);
                if (!rec) continue;
                files++;
                pieces += torrent::piece_count(rec->file.Size, torrent::calculatePieceLength(rec->file.Size));
            }
        }
        int64_t hits = 0, misses = 0, bytes = 0;
        const auto stats = web_seed_stats_snapshot();
        for (const auto& s : stats) {
            hits += s.CacheHits;
            misses += s.CacheMisses;
            bytes += s.BytesServed;
        }
        // With 3 hits and 1 miss this is 75, printed as "75.0%". The zero case avoids dividing 0
        // by 0.
        const double rate =
            hits + misses == 0 ? 0.0 : 100.0 * static_cast<double>(hits) / static_cast<double>(hits + misses);
        constexpr double kMiB = 1024.0 * 1024.0;
        json::Value st;
        st["cached_pieces"] = cache->count();
        st["cache_size_mb"] = static_cast<double>(cache->totalSize()) / kMiB;
        st["cache_max_size_mb"] = static_cast<double>(cache->maxSize()) / kMiB;
        st["webseed_files"] = files;
        st["total_pieces"] = pieces;
        st["cache_hit_rate"] = fmt::format("{:.1f}%", rate);
        st["cache_hits"] = hits;
        st["cache_misses"] = misses;
        // The unit is 1024 * 1024 bytes, so 1572864 bytes print as "1.50 MB".
        st["bandwidth_served"] = fmt::format("{:.2f} MB", static_cast<double>(bytes) / kMiB);
        st["active_torrents"] = stats.size();

        json::Value v;
        v["status"] = healthy ? "healthy" : "degraded";
        v["timestamp"] = util::local_rfc3339(Clock::now());
        v["service"] = "webseed";
        v["version"] = "1.0";
        v["tests"] = std::move(tests);
        v["statistics"] = std::move(st);
        http::write_json(w, healthy ? 200 : 503, v);
    };
}

}  // namespace webseed
