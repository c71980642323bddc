/*
 * Builds the gateway's URLs by joining strings, and takes the host from a public URL by parsing
 * it.
 */
#include <boost/url/parse.hpp>

#include "log/log.h"
#include "torrent/torrent.h"

namespace torrent {

std::string WebSeedURL(std::string_view public_url, std::string_view file_hash) {
    // Without this, a base that ends in a slash would give a double slash before "api".
    if (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
    std::string url(public_url);
    url += "/api/webseed/";
    url += file_hash;
    url += '/';
    return url;
}

std::string torrent_file_url(std::string_view public_url, std::string_view file_hash) {
    if (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
    std::string url(public_url);
    url += "/api/torrent/";
    url += file_hash;
    return url;
}

std::string signalling_tracker_url(std::string_view public_url, int64_t gateway_port) {
    auto u = boost::urls::parse_uri(public_url);
    if (!u || u->encoded_host().empty()) return "ws://localhost:" + std::to_string(gateway_port) + "/tracker";
    std::string url = u->scheme() == "https" ? "wss://" : "ws://";
    // The port is kept and the path dropped: a host with port 8443 and path "/x" ends up as
    // ":8443/tracker".
    url += u->encoded_host_and_port();
    url += "/tracker";
    return url;
}

// What WebSeedURL builds passes both tests, since "/api/webseed/" contains "/webseed/" and a slash
// is appended last.
bool validateWebSeedURL(std::string_view url) {
    if (url.empty() || url.back() != '/') {
        logx::logf("WebSeed URL validation failed: missing trailing slash");
        return false;
    }
    if (url.find("/webseed/") == std::string_view::npos) {
        logx::logf("WebSeed URL validation failed: missing /webseed/ path");
        return false;
    }
    return true;
}

std::string public_host(std::string_view public_url) {
    auto u = boost::urls::parse_uri(public_url);
    if (!u) return {};
    // An IPv6 host written "[::1]" comes back as "::1", and the port is left out.
    return u->host_address();
}

}  // namespace torrent
