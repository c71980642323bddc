/*
 * Works out the base URL for links from the configured address or, failing that, from the request.
 * The constructor normalises the configured value once; for_request then takes scheme and host
 * from the connection, lets a trusted proxy's headers override them, and checks the resulting host
 * before using it.
 */
#include "middleware/public_url.h"

#include "http/host.h"

namespace middleware {
namespace {

// The first element of a comma-separated forwarding header: the one the client-facing proxy
// wrote about the client's request.
std::string_view first_element(std::string_view v) {
    // "https, http" gives "https"; without a comma find returns npos and the whole value is kept.
    v = v.substr(0, v.find(','));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

// Callers can append a path starting with '/' without doubling it. A value made of slashes alone
// ends up empty and so counts as not configured.
LinkBase::LinkBase(std::string public_url, int64_t port, http::TrustedProxies trusted)
    : configured_(std::move(public_url)), fallback_("http://localhost:" + std::to_string(port)),
      trusted_(std::move(trusted)) {
    while (!configured_.empty() && configured_.back() == '/') configured_.pop_back();
}

std::string LinkBase::for_request(const http::Request& req) const {
    if (!configured_.empty()) return configured_;
    std::string scheme = req.tls ? "https" : "http";
    std::string host_text = req.headers.has("Host") ? req.headers.get("Host") : req.host;
    if (trusted_.contains(req.remote_ip())) {
        const std::string proto = req.headers.get("X-Forwarded-Proto");
        // A scheme that does not parse leaves the connection's own in place.
        if (auto s = http::parse_scheme(first_element(proto))) scheme = *s;
        const std::string fwd_host = req.headers.get("X-Forwarded-Host");
        if (!fwd_host.empty()) host_text = std::string(first_element(fwd_host));
    }
    // Parsed after the override, so a forwarded host has to pass the same check as the Host
    // header.
    auto host = http::parse_host_authority(host_text);
    if (!host) return fallback_;
    return scheme + "://" + *host;
}

std::string LinkBase::describe() const {
    if (!configured_.empty()) return "Links name the configured public URL " + configured_;
    return "Links name the scheme and Host of each request (X-Forwarded-Proto and X-Forwarded-Host from trusted "
           "proxies only; " +
           fallback_ + " when the host is not valid); set gateway.public_url to fix one address";
}

}  // namespace middleware
