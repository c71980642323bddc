/*
 * Builds the JSON answers of the peer-to-peer status endpoints. Each factory moves its Sources
 * into the handler it returns, and the handler calls those functions again on each request, so no
 * figures are kept between requests. Tracker and DHT count as present from a start time or an
 * attachment, not from a probe. The cache hit rate goes into both the stats and the diagnostics
 * answer.
 */
#include <fmt/format.h>

#include "http/api_errors.h"
#include "http/json_response.h"
#include "json/json.h"
#include "p2p/p2p.h"
#include "util/time_text.h"

namespace p2p {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double hit_rate(const WebSeedFigures& f) {
    // The test on total keeps an unused cache from dividing by zero: no lookups give 0.0, and 3
    // hits with 1 miss give 0.75.
    const int64_t total = f.cache_hits + f.cache_misses;
    return total > 0 ? static_cast<double>(f.cache_hits) / static_cast<double>(total) : 0.0;
}

json::Value resources(const util::ProcessFigures& f) {
    return json::Value{{"resident_memory_mb", static_cast<double>(f.resident_bytes) / kMiB},
                       {"threads", f.threads},
                       {"open_files", f.open_files}};
}

}  // namespace

http::SyncHandler P2PStatsHandler(Sources s) {
    return [s = std::move(s)](http::ResponseWriter& w, http::Request&) {
        const auto now = s.now();
        const auto started = s.tracker_started();
        const bool dht = s.dht_attached();
        json::Value v;
        // The tracker, dht and peer_wire keys are added only when the part is there, so a client
        // has to test for the key, not for an inactive status.
        if (started)
            v["tracker"] = json::Value{{"status", "active"},
                                       {"uptime_seconds", std::chrono::duration<double>(now - *started).count()}};
        if (dht)
            v["dht"] = json::Value{
                {"status", "active"}, {"routing_table_size", "N/A"}, {"active_searches", 0}, {"stored_values", 0}};
        const WebSeedFigures f = s.webseed();
        // One rate fills two fields: 0.75 goes out as a number in cache_hit_rate and as the text
        // 75.0% in cache_efficiency.
        const double rate = hit_rate(f);
        v["webseed"] =
            json::Value{{"active_transfers", f.active_transfers},
                        {"bandwidth_served", fmt::format("{:.2f} MB", static_cast<double>(f.bytes_served) / kMiB)},
                        {"cache_hit_rate", rate},
                        {"cached_pieces", f.cached_pieces},
                        {"cache_size_mb", static_cast<double>(f.cache_bytes) / kMiB},
                        {"cache_efficiency", fmt::format("{:.1f}%", 100.0 * rate)}};
        if (const auto p = s.peer_wire())
            v["peer_wire"] = json::Value{{"status", "active"},
                                         {"port", p->port},
                                         {"connected_peers", p->connected_peers},
                                         {"unchoked_peers", p->unchoked_peers},
                                         {"bytes_uploaded", p->bytes_uploaded},
                                         {"metadata_requests_served", p->metadata_requests_served}};
        // integration_active uses the two values read at the top, so it agrees with the tracker
        // and dht keys even if a part comes or goes meanwhile.
        v["coordination"] = json::Value{{"integration_active", started.has_value() && dht},
                                        {"webseed_enabled", true},
                                        {"total_components", 3},
                                        {"timestamp", util::local_rfc3339(now)}};
        http::write_json(w, 200, v);
    };
}

http::SyncHandler P2PDiagnosticsHandler(Sources s) {
    return [s = std::move(s)](http::ResponseWriter& w, http::Request&) {
        const bool tracker = s.tracker_started().has_value();
        const bool dht = s.dht_attached();
        // connectivity_score is 30 plus 25 each for tracker and DHT: 30 with neither, 55 with one,
        // 80 with both.
        json::Value v{{"timestamp", util::local_rfc3339(s.now())},
                      {"version", "1.0"},
                      {"tracker_accessible", tracker},
                      {"dht_reachable", dht},
                      {"webseed_functional", true},
                      {"public_ip", "Unknown"},
                      {"port_forwarding", "unknown"},
                      {"nat_type", "unknown"},
                      {"connectivity_score", 30 + (tracker ? 25 : 0) + (dht ? 25 : 0)},
                      {"performance", json::Value{{"cache_efficiency", hit_rate(s.webseed())}}},
                      {"resources", resources(s.process())}};
        http::write_json(w, 200, v);
    };
}

http::SyncHandler DHTStatsHandler(Sources s) {
    return [s = std::move(s)](http::ResponseWriter& w, http::Request&) {
        // Only unified and dht_only modes with the DHT switched on get past this; a DHT that is
        // enabled but not attached gets its own message below, also with 503.
        if (!((s.mode == config::RunMode::unified || s.mode == config::RunMode::dht_only) && s.dht_enabled)) {
            http::writeError(w, 503, "DHT service not enabled", "DHT service is not enabled on this gateway",
                             "service_unavailable_error");
            return;
        }
        if (!s.dht_attached()) {
            http::writeError(w, 503, "DHT bootstrap not available", "DHT bootstrap functionality is not available",
                             "service_unavailable_error");
            return;
        }
        http::write_json(w, 200, json::Value{{"success", true}, {"data", s.dht_stats()}});
    };
}

}  // namespace p2p
