// The headers of WebSeed answers, which differ by client, and the browsers' pre-flight.
#include <array>
#include <string_view>
#include <utility>

#include "http/content_headers.h"
#include "webseed/webseed.h"

namespace webseed {
namespace {

// The first pattern found in the user agent wins, so the order decides for an agent that names
// two: one holding both "qBittorrent" and "libtorrent" is reported as qBittorrent. "ltorrent" is
// renamed, which puts those clients in the libtorrent branch of setWebSeedHeaders.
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

// The result keeps the whole user agent in parentheses after the name, so a substring search of it
// sees both. An empty agent matches no pattern and gives "Unknown ()".
std::string detectBitTorrentClient(const http::Request& req) {
    const std::string ua = req.headers.get("User-Agent");
    for (const auto& [pattern, name] : kClients)
        if (contains(ua, pattern)) return std::string(name) + " (" + ua + ")";
    if (contains(ua, "curl") || contains(ua, "wget")) return "HTTP-Tool (" + ua + ")";
    return "Unknown (" + ua + ")";
}

void content_preflight_handler(http::ResponseWriter& w, http::Request&) {
    auto& h = w.header();
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Range, Cache-Control");
    h.set("Access-Control-Max-Age", "86400");
    // Browsers refuse a wildcard origin on answers that also allow credentials, so a value set
    // earlier has to go.
    h.del("Access-Control-Allow-Credentials");
    w.write_header(204);
}

void setWebSeedHeaders(http::ResponseWriter& w, int64_t length, std::string_view client) {
    auto& h = w.header();
    http::set_stored_content_headers(h, "application/octet-stream", "", "");
    h.set("Accept-Ranges", "bytes");
    h.set("Cache-Control", "public, max-age=3600");
    h.set("X-WebSeed-Server", "Quenlow/1.0");
    // Leaves out the three clients tested before WebTorrent in the chain below, so these headers
    // go to the same answers as that chain's last branch.
    if (contains(client, "WebTorrent") && !contains(client, "qBittorrent") && !contains(client, "Transmission") &&
        !contains(client, "libtorrent")) {
        h.set("Access-Control-Allow-Origin", "*");
        h.set("Access-Control-Allow-Methods", "GET, HEAD");
        h.set("Access-Control-Allow-Headers", "Range");
    }
    // A length of zero or less leaves Content-Length unset here.
    if (length > 0) h.set("Content-Length", std::to_string(length));
    if (contains(client, "qBittorrent")) {
        h.set("Connection", "keep-alive");
        // Tells an nginx proxy in front to pass the data on as it comes instead of buffering it.
        h.set("X-Accel-Buffering", "no");
    } else if (contains(client, "Transmission")) {
        h.set("Server", "nginx/1.0");
        h.set("Connection", "keep-alive");
    } else if (contains(client, "libtorrent")) {
        h.set("Connection", "keep-alive");
        h.set("X-Content-Duration", "0");
    } else if (contains(client, "WebTorrent")) {
        // Scripts of another origin can't read Content-Range unless it is exposed.
        h.set("Access-Control-Expose-Headers", "Content-Length, Content-Range");
        h.set("Timing-Allow-Origin", "*");
    }
}

}  // namespace webseed
