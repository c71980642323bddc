/*
 * Answers the small JSON endpoints for health, branding, system statistics and unknown paths. The
 * health and statistics answers both draw on the process-wide record of services that are down, so
 * a failed service shows in both. Branding and statistics are factories: what they are given is
 * moved into the returned handler and kept for its lifetime, while the statistics are read again
 * on every request.
 */
#include "api/system_handlers.h"
#include "http/json_response.h"

#include <chrono>

#include "api/errors.h"
#include "util/service_status.h"

namespace api {
namespace {

// Set during static initialisation, so uptime counts from process start; the steady clock keeps it
// unaffected by changes to the system time.
const auto serverStartTime = std::chrono::steady_clock::now();

// The wildcard origin lets web pages from any site read these answers. It is called before the
// body is written, since headers go out first.
void json_headers(http::ResponseWriter& w) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Access-Control-Allow-Origin", "*");
}

}  // namespace

// h and m are whole totals, reduced by the remainders when printed. 93784 seconds give h = 26, m =
// 1563 and d = 1, hence "1d 2h 3m". Seconds are dropped, so anything under a minute reads "0m".
// Once there is a day, the hours are shown even when zero: 86400 gives "1d 0h 0m".
std::string formatUptime(std::chrono::seconds uptime) {
    int64_t h = uptime.count() / 3600;
    int64_t m = uptime.count() / 60;
    int64_t d = h / 24;
    if (d > 0) return std::to_string(d) + "d " + std::to_string(h % 24) + "h " + std::to_string(m % 60) + "m";
    if (h % 24 > 0) return std::to_string(h % 24) + "h " + std::to_string(m % 60) + "m";
    return std::to_string(m % 60) + "m";
}

namespace {
const char* status_of(const std::string& service) { return util::service_down(service) ? "down" : "healthy"; }
}  // namespace

void health_handler(http::ResponseWriter& w, http::Request&) {
    json_headers(w);
    // A service whose listener failed at start is down for as long as the process runs.
    auto down = util::services_down();
    if (down.empty()) {
        http::write_json(w, 200, json::Value{{"status", "ok"}});
        return;
    }
    // Still a 200: a probe that looks only at the status code sees no difference and must read the
    // body.
    http::write_json(w, 200, json::Value{{"status", "degraded"}, {"down", down}});
}

http::SyncHandler branding_handler(config::BrandingConfig branding) {
    return [b = std::move(branding)](http::ResponseWriter& w, http::Request&) {
        json_headers(w);
        http::write_json(w, 200,
                         json::Value{{"site_name", b.site_name},
                                     {"logo_url", b.logo_url},
                                     {"logo_width", b.logo_width},
                                     {"logo_height", b.logo_height},
                                     {"favicon_url", b.favicon_url},
                                     {"description", b.description},
                                     {"footer_text", b.footer_text},
                                     {"support_url", b.support_url}});
    };
}

http::SyncHandler stats_handler(StatsSources src) {
    return [src = std::move(src)](http::ResponseWriter& w, http::Request&) {
        json_headers(w);
        // One call supplies all the file, user and chunk counts below; without it the whole answer
        // is a 500, not a partial one.
        auto totals = src.store->get_totals();
        if (!totals) {
            http::plain_error(w, "Database error", 500);
            return;
        }
        const storage::IndexTotals& n = *totals;
        const int64_t total_files = n.files, total_bytes = n.bytes, blob_files = n.blob_files,
                      blob_bytes = n.blob_bytes, torrent_files = n.chunked_files, torrent_bytes = n.chunked_bytes,
                      users = n.users, chunks = n.chunks;
        auto uptime =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - serverStartTime);
        const int64_t connections = src.connections ? src.connections() : 0;
        const int64_t dht_nodes = src.dht_nodes ? src.dht_nodes() : 0;
        // The gateway and dht sections count the chunked files and blossom counts the blobs;
        // system carries the index's overall totals.
        json::Value body{
            {"gateway",
             {{"status", status_of("gateway")},
              {"port", src.gateway_port},
              {"uploads", torrent_files},
              {"storage", torrent_bytes},
              {"users", users}}},
            {"blossom",
             {{"status", status_of("blossom")},
              {"port", src.blossom_port},
              {"blobs", blob_files},
              {"storage", blob_bytes}}},
            {"dht",
             {{"status", status_of("dht")}, {"port", src.dht_port}, {"peers", dht_nodes}, {"torrents", torrent_files}}},
            {"system",
             {{"mode", src.mode},
              {"uptime", formatUptime(uptime)},
              {"storage", total_bytes},
              {"connections", connections},
              {"chunks", chunks},
              {"total_files", total_files}}},
        };
        body["nostr"] = {{"publish_nip35", src.publish_nip35}, {"publish_nip71", src.publish_nip71}};
        // Without a tracker the key is absent, which tells clients apart from a tracker with no
        // torrents.
        if (const auto& tracker = src.tracker) {
            auto s = tracker->summary();
            body["tracker"] = {{"status", "healthy"},
                               {"torrents", s.torrents},
                               {"peers", s.peers},
                               {"seeders", s.seeders},
                               {"leechers", s.leechers}};
        }
        http::write_json(w, 200, body);
    };
}

void not_found_handler(http::ResponseWriter& w, http::Request& req) {
    writeError(w, 404, "API endpoint not found", "The requested API endpoint " + req.path + " was not found",
               "not_found_error");
}

}  // namespace api
