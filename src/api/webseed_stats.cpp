/*
 * Keeps usage counters per hash for the web seed and shapes response headers to the client that
 * asks. The counters live in one map behind a shared mutex: updates take it exclusively, while the
 * snapshot and the cache ratio share it. detectBitTorrentClient turns the User-Agent into a label,
 * and setWebSeedHeaders looks for client names inside such a label.
 */
#include <array>
#include <map>
#include <shared_mutex>
#include <utility>

#include "api/webseed.h"
#include "crypto/hash.h"
#include "log/log.h"

namespace api {
namespace {

// Bounds the records that requests for arbitrary hashes can create.
constexpr std::size_t kMaxStatsRecords = 10000;

std::shared_mutex webSeedStatsMutex;
// Held in memory only, so the counters start from zero with the process. Touch it only with
// webSeedStatsMutex held.
std::map<std::string, WebSeedStats> webSeedStatsMap;

// Lowercase hex of 20 or 32 bytes, the lengths of SHA-1 and SHA-256 digests.
bool well_formed_hash(std::string_view h) { return crypto::is_lower_hex(h, 40) || crypto::is_lower_hex(h, 64); }

// Searched from the top, and the first match wins, with case mattering. An agent "qBittorrent/4
// libtorrent/2" is therefore reported as qBittorrent.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kClients = {{
    {"qBittorrent", "qBittorrent"},
    {"Transmission", "Transmission"},
    {"libtorrent", "libtorrent"},
    {"Deluge", "Deluge"},
    {"rtorrent", "rtorrent"},
    {"uTorrent", "uTorrent"},
    {"BitTorrent", "BitTorrent"},
    {"aria2", "aria2"},
    {"WebTorrent", "WebTorrent"},
    {"ltorrent", "libtorrent"},
    {"Azureus", "Azureus"},
    {"BitComet", "BitComet"},
}};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

void updateWebSeedStats(const std::string& hash, std::string_view counter, int64_t value) {
    std::unique_lock lock(webSeedStatsMutex);
    auto it = webSeedStatsMap.find(hash);
    if (it == webSeedStatsMap.end()) {
        // A full map or a malformed hash drops the update silently. Hashes that already have a
        // record keep counting when the map is full.
        if (!well_formed_hash(hash) || webSeedStatsMap.size() >= kMaxStatsRecords) return;
        WebSeedStats fresh;
        fresh.InfoHash = hash;
        it = webSeedStatsMap.emplace(hash, std::move(fresh)).first;
    }
    WebSeedStats& s = it->second;
    // Moves even for a counter name that matches none below, which then changes nothing else.
    s.LastAccess = Clock::now();
    if (counter == "bytes_served") s.BytesServed += value;
    else if (counter == "cache_hits") s.CacheHits += value;
    else if (counter == "cache_misses") s.CacheMisses += value;
    else if (counter == "file_requests" || counter == "pieces_served") s.TotalServed += value;
    if (counter == "pieces_served" || counter == "file_requests" || counter == "bytes_served")
        logx::logf("WebSeed {}: {} += {} (total: {})", logx::short_id(hash), counter, value, s.TotalServed);
}

// Returns copies, so the caller can work on them without the lock while counting goes on.
std::vector<WebSeedStats> webSeedStatsSnapshot() {
    std::shared_lock lock(webSeedStatsMutex);
    std::vector<WebSeedStats> out;
    out.reserve(webSeedStatsMap.size());
    for (const auto& [_, s] : webSeedStatsMap) out.push_back(s);
    return out;
}

double getCacheEfficiency() {
    std::shared_lock lock(webSeedStatsMutex);
    int64_t hits = 0, misses = 0;
    for (const auto& [_, s] : webSeedStatsMap) {
        hits += s.CacheHits;
        misses += s.CacheMisses;
    }
    // Before the first lookup the ratio is 0 instead of a division by zero. With 3 hits and 1 miss
    // it is 0.75.
    if (hits + misses == 0) return 0;
    return static_cast<double>(hits) / static_cast<double>(hits + misses);
}

void resetWebSeedState() {
    // Cleared before the lock is taken, so the statistics mutex is not held during the cache's own
    // work.
    pieceCacheInstance().clear();
    std::unique_lock lock(webSeedStatsMutex);
    webSeedStatsMap.clear();
}

std::string detectBitTorrentClient(const http::Request& req) {
    const std::string ua = req.headers.get("User-Agent");
    // The whole agent string stays in the label, so a later search can also find a second name in
    // it.
    for (const auto& [pattern, name] : kClients)
        if (contains(ua, pattern)) return std::string(name) + " (" + ua + ")";
    if (contains(ua, "curl") || contains(ua, "wget")) return "HTTP-Tool (" + ua + ")";
    return "Unknown (" + ua + ")";
}

void ContentPreflightHandler(http::ResponseWriter& w, http::Request&) {
    auto& h = w.header();
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Range, Cache-Control");
    h.set("Access-Control-Max-Age", "86400");
    // Browsers reject credentials together with a wildcard origin, so a value set earlier must go.
    h.del("Access-Control-Allow-Credentials");
    w.write_header(204);
}

void setWebSeedHeaders(http::ResponseWriter& w, int64_t length, std::string_view client) {
    auto& h = w.header();
    h.set("Content-Type", "application/octet-stream");
    h.set("Accept-Ranges", "bytes");
    h.set("Cache-Control", "public, max-age=3600");
    h.set("X-WebSeed-Server", "Quenlow/1.0");
    // Browser peers need these headers to read across origins. Labels that also name one of the
    // three other clients are left out.
    if (contains(client, "WebTorrent") && !contains(client, "qBittorrent") && !contains(client, "Transmission") &&
        !contains(client, "libtorrent")) {
        h.set("Access-Control-Allow-Origin", "*");
        h.set("Access-Control-Allow-Methods", "GET, HEAD");
        h.set("Access-Control-Allow-Headers", "Range");
    }
    // Zero or a negative length leaves the header unset.
    if (length > 0) h.set("Content-Length", std::to_string(length));
    // One branch applies at most, so the order decides for labels with several names.
    // X-Accel-Buffering asks an nginx proxy to pass bytes on without collecting them.
    if (contains(client, "qBittorrent")) {
        h.set("Connection", "keep-alive");
        h.set("X-Accel-Buffering", "no");
    } else if (contains(client, "Transmission")) {
        h.set("Server", "nginx/1.0");
        h.set("Connection", "keep-alive");
    } else if (contains(client, "libtorrent")) {
        h.set("Connection", "keep-alive");
        h.set("X-Content-Duration", "0");
    } else if (contains(client, "WebTorrent")) {
        // Scripts of another origin cannot read Content-Range unless it is exposed.
        h.set("Access-Control-Expose-Headers", "Content-Length, Content-Range");
        h.set("Timing-Allow-Origin", "*");
    }
}

}  // namespace api
