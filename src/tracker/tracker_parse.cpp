/*
 * Turns a query string into an AnnounceRequest and packs peers into the six-byte compact form. A
 * missing or malformed info_hash, peer_id or port, or an unknown event, rejects the announce. The
 * counters and numwant are lenient and fall back to zero or to the default.
 */
#include <charconv>

#include <fmt/format.h>

#include "crypto/hash.h"
#include "tracker/tracker.h"

namespace tracker {
namespace {

// When a key is repeated, its first value wins. The pointer refers into q and is valid only while
// q lives unchanged.
const std::string* first(const RawQuery& q, std::string_view key) {
    for (const auto& [k, v] : q)
        if (k == key) return &v;
    return nullptr;
}

// The whole text must be a number: "12x", "+5", an empty string and a value beyond int64_t all
// give nullopt, while "-5" is accepted.
std::optional<int64_t> parse_int(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A missing or malformed counter reads as 0, and a negative one is kept. For left, 0 means the
// peer is counted as a seeder.
int64_t int_or_zero(const RawQuery& q, std::string_view key) {
    const std::string* v = first(q, key);
    if (v == nullptr) return 0;
    return parse_int(*v).value_or(0);
}

util::Result<std::string> twenty_bytes(const RawQuery& q, std::string_view key) {
    const std::string* v = first(q, key);
    if (v == nullptr || v->empty()) return util::Error(fmt::format("missing required parameter: {}", key));
    if (v->size() != 20) return util::Error(fmt::format("{} must be 20 bytes, got {}", key, v->size()));
    return *v;
}

}  // namespace

RawQuery parse_raw_query(std::string_view raw) { return http::parse_query_pairs(raw); }

util::Result<AnnounceRequest> parse_announce(const RawQuery& q, std::string_view client_ip, int64_t default_numwant,
                                             int64_t max_numwant) {
    AnnounceRequest r;
    auto info_hash = twenty_bytes(q, "info_hash");
    if (!info_hash) return info_hash.error();
    // The hex form is the key used for swarms and gateway lookups, whereas the peer id below stays
    // raw bytes.
    r.InfoHash = crypto::to_hex(*info_hash);

    auto peer_id = twenty_bytes(q, "peer_id");
    if (!peer_id) return peer_id.error();
    r.PeerID = std::move(*peer_id);

    const std::string* port = first(q, "port");
    if (port == nullptr || port->empty()) return util::Error("missing required parameter: port");
    auto port_num = parse_int(*port);
    if (!port_num || *port_num < 1 || *port_num > 65535) return util::Error(fmt::format("invalid port: {}", *port));
    r.Port = *port_num;

    r.Uploaded = int_or_zero(q, "uploaded");
    r.Downloaded = int_or_zero(q, "downloaded");
    r.Left = int_or_zero(q, "left");

    if (const std::string* ev = first(q, "event")) {
        // An empty event is valid and is handled like an announce without one.
        if (!ev->empty() && *ev != "started" && *ev != "completed" && *ev != "stopped")
            return util::Error(fmt::format("invalid event: {}", *ev));
        r.Event = *ev;
    }

    r.NumWant = default_numwant;
    if (const std::string* nw = first(q, "numwant"))
        if (auto n = parse_int(*nw)) r.NumWant = *n;
    // The cap applies to the default too. With a maximum of 200, numwant=500 gives 200, numwant=-1
    // ends as 0, and numwant=abc keeps the default.
    r.NumWant = std::min(r.NumWant, max_numwant);
    if (r.NumWant < 0) r.NumWant = 0;

    const std::string* compact = first(q, "compact");
    r.Compact = compact != nullptr && *compact == "1";
    if (const std::string* key = first(q, "key")) r.Key = *key;
    r.IP = std::string(client_ip);
    return r;
}

bool is_dotted_i_pv4(std::string_view s) {
    int parts = 0;
    while (true) {
        auto dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        // At most three digits bounds v to 999, so the sum below cannot overflow. The empty check
        // rejects "1..2.3" and a trailing dot.
        if (part.empty() || part.size() > 3) return false;
        int v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

std::string compact_peer(std::string_view ip, int64_t port) {
    if (!is_dotted_i_pv4(ip) || port < 0 || port > 65535) return {};
    std::string out;
    out.reserve(6);
    while (true) {
        auto dot = ip.find('.');
        int v = 0;
        for (char c : ip.substr(0, dot)) v = v * 10 + (c - '0');
        out += static_cast<char>(v);
        if (dot == std::string_view::npos) break;
        ip.remove_prefix(dot + 1);
    }
    out += static_cast<char>((port >> 8) & 0xFF);
    out += static_cast<char>(port & 0xFF);
    return out;
}

}  // namespace tracker
