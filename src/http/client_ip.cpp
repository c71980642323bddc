/*
 * Works out which address a request came from when proxies may stand in between. Addresses are
 * handled as 16 bytes, with IPv4 in its IPv6-mapped form, so one comparison serves both families.
 * client_ip starts from the connection's peer and reads forwarding headers only if that peer is in
 * the trusted ranges; parse_ip and format_ip convert at the edges, which gives one client one
 * spelling.
 */
#include "http/client_ip.h"
#include "util/strings.h"

#include <arpa/inet.h>

#include <cstring>

namespace http {
namespace {

// Compares whole bytes, then the leftover bits. An IPv4 /12 is stored as 108 bits: 13 bytes must
// be equal, and mask 0xF0 covers the top 4 bits of the next.
bool in_range(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& net, int bits) {
    int full = bits / 8;
    if (std::memcmp(a.data(), net.data(), static_cast<std::size_t>(full)) != 0) return false;
    int rest = bits % 8;
    // At 128 bits full is 16, one past the array, so this return has to come before the indexing.
    if (rest == 0) return true;
    auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    auto i = static_cast<std::size_t>(full);
    return (a[i] & mask) == (net[i] & mask);
}

// An address as forwarding headers may carry it: bare, "[v6]", "[v6]:port" or "v4:port".
std::optional<std::array<uint8_t, 16>> parse_forwarded(std::string_view t) {
    if (auto ip = parse_ip(t)) return ip;
    if (!t.empty() && t.front() == '[') {
        auto close = t.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return parse_ip(t.substr(1, close - 1));
    }
    // Exactly one colon means v4:port. Text with more colons has already failed as a bare IPv6
    // address.
    auto colon = t.find(':');
    if (colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos)
        return parse_ip(t.substr(0, colon));
    return std::nullopt;
}

std::optional<std::string> from_forwarded_for(const http::Request& req, const TrustedProxies& trusted) {
    // Several header fields form one list in arrival order.
    std::vector<std::string_view> entries;
    auto fields = req.headers.values("X-Forwarded-For");
    for (const auto& f : fields) {
        std::string_view rest = f;
        for (;;) {
            auto comma = rest.find(',');
            entries.push_back(util::trim_blanks(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::optional<std::array<uint8_t, 16>> leftmost;
    // Proxies append on the right, so the walk starts with the nearest hop and stops at the first
    // one not trusted. For "a, b, c" with only c trusted the result is b; a is merely what b
    // claimed.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->empty()) continue;
        auto ip = parse_forwarded(*it);
        if (!ip) return std::nullopt;  // a proxy wrote something unusable: not believed
        if (!trusted.contains(*ip)) return format_ip(*ip);
        leftmost = ip;
    }
    // Every hop was trusted, so the farthest one counts as the client.
    if (leftmost) return format_ip(*leftmost);
    return std::nullopt;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> parse_ip(std::string_view text) {
    // Cuts off an IPv6 zone such as "%eth0"; the copy also gives inet_pton its terminating zero.
    std::string s(text.substr(0, text.find('%')));
    std::array<uint8_t, 16> out{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = 0xFF;
        out[11] = 0xFF;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

std::string format_ip(const std::array<uint8_t, 16>& addr) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char buf[INET6_ADDRSTRLEN];
    if (std::memcmp(addr.data(), kMapped, 12) == 0) {
        inet_ntop(AF_INET, addr.data() + 12, buf, sizeof buf);
    } else {
        inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
    }
    return buf;
}

util::Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& cidrs) {
    TrustedProxies out;
    for (const auto& text : cidrs) {
        std::string_view t = util::trim_blanks(text);
        auto slash = t.find('/');
        auto ip = parse_ip(t.substr(0, slash));
        bool v4 = ip && t.substr(0, slash).find(':') == std::string_view::npos;
        int max_bits = v4 ? 32 : 128;
        int bits = max_bits;
        if (ip && slash != std::string_view::npos) {
            std::string_view b = t.substr(slash + 1);
            bits = -1;
            // At most three digits keeps stoi from throwing; the range check below then rejects
            // values such as 33 for IPv4.
            if (!b.empty() && b.size() <= 3 && b.find_first_not_of("0123456789") == b.npos)
                bits = std::stoi(std::string(b));
            if (bits > max_bits) bits = -1;
        }
        if (!ip || bits < 0) return util::Error("invalid trusted proxy range: " + text);
        // IPv4 sits behind 96 fixed bits, so /24 becomes 120 and /0 becomes 96, which still
        // matches IPv4 addresses only.
        out.ranges_.push_back({*ip, v4 ? bits + 96 : bits});
    }
    return out;
}

// Every built-in entry must parse, as the result is used without looking at its error.
TrustedProxies TrustedProxies::defaults() { return *parse(kDefaultTrustedProxies); }

bool TrustedProxies::contains(std::string_view ip) const {
    auto a = parse_ip(ip);
    return a && contains(*a);
}

bool TrustedProxies::contains(const std::array<uint8_t, 16>& addr) const {
    for (const auto& r : ranges_)
        if (in_range(addr, r.addr, r.bits)) return true;
    return false;
}

std::string client_ip(const http::Request& req, const TrustedProxies& trusted) {
    std::string remote = req.remote_ip();
    auto peer = parse_ip(remote);
    if (!peer) return remote;
    std::string peer_text = format_ip(*peer);
    if (!trusted.contains(*peer)) return peer_text;
    // An unusable entry met in X-Forwarded-For also yields nothing here, so X-Real-IP is tried
    // next and the peer itself comes last.
    if (auto ip = from_forwarded_for(req, trusted)) return *ip;
    if (auto real = parse_forwarded(util::trim_blanks(req.headers.get("X-Real-IP")))) return format_ip(*real);
    return peer_text;
}

}  // namespace http
