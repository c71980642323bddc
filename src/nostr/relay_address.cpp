// Pure parts of the relay client: relay URLs and which addresses outside callers may reach.
#include <array>
#include <cstdint>
#include <string>

#include <boost/url/parse.hpp>

#include "nostr/relay_conn.h"

namespace nostr {
namespace {

// Decides which IP addresses count as public and splits a relay URL into the parts a connection
// needs. IPv4 addresses, taken as host-order integers, are compared with a table of blocked
// networks; an IPv6 address that carries an IPv4 one is unwrapped and goes through the same table.
// The URL parser does not apply this test, even to a literal address, so its callers must. Nothing
// here keeps state.
bool public_v4(uint32_t a) {
    struct Net {
        uint32_t base;
        int bits;
    };
    static constexpr std::array<Net, 15> kBlocked = {{
        {0x00000000, 8},   // this network; 0.0.0.0 reaches the local host
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space (carrier-grade NAT)
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local, cloud metadata services
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // IETF protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved, and the broadcast address
        {0xFFFFFFFF, 32},
    }};
    for (const auto& n : kBlocked) {
        const uint32_t mask = n.bits == 0 ? 0 : ~uint32_t{0} << (32 - n.bits);
        if ((a & mask) == n.base) return false;
    }
    return true;
}

uint32_t v4_at(const std::array<unsigned char, 16>& b, std::size_t i) {
    return uint32_t{b[i]} << 24 | uint32_t{b[i + 1]} << 16 | uint32_t{b[i + 2]} << 8 | uint32_t{b[i + 3]};
}

bool public_v6(const boost::asio::ip::address_v6& a) {
    const auto b = a.to_bytes();
    auto prefix_is = [&](std::initializer_list<unsigned char> p) {
        std::size_t i = 0;
        for (unsigned char c : p)
            if (b[i++] != c) return false;
        return true;
    };
    // The embedded forms must come before the 2000::/3 test: 2002:7f00:1:: lies inside that range
    // and would pass although it carries 127.0.0.1.
    if (a.is_v4_mapped()) return public_v4(v4_at(b, 12));
    if (prefix_is({0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return public_v4(v4_at(b, 12));  // NAT64
    if (prefix_is({0x20, 0x02})) return public_v4(v4_at(b, 2));                                       // 6to4
    if ((b[0] & 0xE0) != 0x20) return false;                // global unicast is 2000::/3; the rest is special
    if (prefix_is({0x20, 0x01, 0x0d, 0xb8})) return false;  // documentation
    return true;
}

}  // namespace

bool is_public_address(const boost::asio::ip::address& a) {
    if (a.is_v4()) return public_v4(a.to_v4().to_uint());
    return public_v6(a.to_v6());
}

namespace detail {

util::Result<RelayURL> parse_relay_url(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return util::Error("invalid relay URL " + url + ": " + u.error().message());
    RelayURL p;
    std::string scheme(u->scheme());
    if (scheme == "wss")
        p.tls = true;
    else if (scheme != "ws")
        return util::Error("unsupported relay URL scheme " + scheme);
    p.host = std::string(u->encoded_host());
    if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
    if (p.host.empty()) return util::Error("missing host in relay URL " + url);
    p.port = u->has_port() ? std::string(u->port()) : (p.tls ? "443" : "80");
    // Checking digits and length first means stoul cannot throw: its largest input is 99999, which
    // the range check then refuses.
    if (p.port.empty() || p.port.size() > 5 || p.port.find_first_not_of("0123456789") != std::string::npos)
        return util::Error("invalid port in relay URL " + url);
    const unsigned long n = std::stoul(p.port);
    if (n == 0 || n > 65535) return util::Error("invalid port in relay URL " + url);
    p.port_number = static_cast<uint16_t>(n);
    p.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query()) p.target += "?" + std::string(u->encoded_query());
    return p;
}

}  // namespace detail
}  // namespace nostr
