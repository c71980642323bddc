// The base URL that links made for a request (torrents, magnets, web seeds, event URLs) name
// the gateway by. A configured public_url always wins; without one the request's own scheme
// and Host are used, so a client on another machine gets links it can follow. Forwarding
// headers (X-Forwarded-Proto, X-Forwarded-Host) count only when the connection comes from a
// trusted proxy; a host that is not a plain name or address with an optional port gives the
// fallback "http://localhost:<port>" and is never written into a link.
#pragma once

#include <cstdint>
#include <string>

#include "http/client_ip.h"
#include "http/http.h"

namespace middleware {

class LinkBase {
public:
    LinkBase(std::string public_url, int64_t port, http::TrustedProxies trusted);

    // Without a trailing '/'.
    std::string for_request(const http::Request& req) const;
    const std::string& fallback() const { return fallback_; }
    bool configured() const { return !configured_.empty(); }
    // The rule in force, for the start-up log.
    std::string describe() const;

private:
    std::string configured_;  // public_url without trailing '/', or ""
    std::string fallback_;
    http::TrustedProxies trusted_;
};

}  // namespace middleware
