// The client address of a request. Forwarding headers are believed only from a trusted proxy,
// so a client cannot choose the address it is keyed on (rate limits, tracker peers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "util/result.h"

namespace http {

// The default of gateway.trusted_proxies: the loopback ranges.
inline const std::vector<std::string> kDefaultTrustedProxies = {"127.0.0.0/8", "::1/128"};

// A set of IPv4 and IPv6 ranges. An IPv4-mapped IPv6 address matches the IPv4 ranges.
class TrustedProxies {
public:
    TrustedProxies() = default;  // trusts nothing

    // CIDR texts such as "10.0.0.0/8" or "fd00::/8"; a bare address is a single host.
    // Fails with "invalid trusted proxy range: <text>" on the first text that does not parse.
    static util::Result<TrustedProxies> parse(const std::vector<std::string>& cidrs);
    static TrustedProxies defaults();

    bool contains(std::string_view ip) const;
    bool contains(const std::array<uint8_t, 16>& addr) const;
    bool empty() const { return ranges_.empty(); }

private:
    struct Range {
        std::array<uint8_t, 16> addr{};  // IPv4 stored IPv4-mapped
        int bits = 0;
    };
    std::vector<Range> ranges_;
};

// Address bytes (IPv4 as IPv4-mapped IPv6) of an IP text, a zone suffix ignored.
std::optional<std::array<uint8_t, 16>> parse_ip(std::string_view text);
// Canonical text: dotted IPv4 for IPv4 and IPv4-mapped addresses, RFC 5952 form for IPv6.
std::string format_ip(const std::array<uint8_t, 16>& addr);

// The connection's address (canonical, without port) unless it is a trusted proxy; then the
// nearest untrusted address of X-Forwarded-For walking from the right (the leftmost entry
// when all are trusted), else a valid X-Real-IP, else the connection's address.
std::string client_ip(const http::Request& req, const TrustedProxies& trusted);

}  // namespace http
