// The KRPC messages of the BitTorrent DHT (BEP 5) as bencoded UDP datagrams: node ids,
// compact contacts, and a pure parser and encoders for queries, responses and errors.
// Only IPv4 contacts are carried (26-byte compact node info, 6-byte compact peers).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torrent/bencode.h"

namespace dht {

inline constexpr std::size_t NodeIDLength = 20;

struct NodeID {
    std::array<uint8_t, NodeIDLength> bytes{};

    // Null unless exactly 20 bytes.
    static std::optional<NodeID> from_bytes(std::string_view raw);
    std::string str() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
    std::string hex() const;
    auto operator<=>(const NodeID&) const = default;
};

// XOR distance; compared as a big-endian number, smaller is closer.
NodeID distance(const NodeID& a, const NodeID& b);
// Bits from the top that a and b share (160 when equal).
int common_prefix_bits(const NodeID& a, const NodeID& b);

// An IPv4 address and port (host byte order).
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;

    // 4 address bytes then 2 port bytes, most significant first.
    std::string compact() const;
    static std::optional<Endpoint> from_compact(std::string_view six);
    // "a.b.c.d:port".
    std::string str() const;
    auto operator<=>(const Endpoint&) const = default;
};

struct NodeInfo {
    NodeID id;
    Endpoint addr;
    bool operator==(const NodeInfo&) const = default;
};

// 26 bytes per node; a trailing partial entry and port-0 entries are dropped.
std::string encode_nodes(std::span<const NodeInfo> nodes);
std::vector<NodeInfo> decode_nodes(std::string_view compact);

namespace krpc {

enum ErrorCode : int64_t { generic_error = 201, server_error = 202, protocol_error = 203, method_unknown = 204 };

// Transaction ids longer than this are not echoed back.
inline constexpr std::size_t kMaxTransactionID = 16;
// Peers and nodes taken from one response at most.
inline constexpr std::size_t kMaxValues = 100;
inline constexpr std::size_t kMaxNodes = 64;

enum class Kind { query, response, error };

// One well-formed message. Which fields are set depends on the kind and the method.
struct Message {
    std::string t;
    Kind kind = Kind::query;
    std::string method;  // queries: "ping", "find_node", "get_peers", "announce_peer" or another
    NodeID id;           // the sender's id (queries and responses)
    bool read_only = false;
    // Query arguments.
    NodeID target;     // find_node
    NodeID info_hash;  // get_peers, announce_peer
    int64_t port = 0;  // announce_peer
    bool implied_port = false;
    std::string token;  // announce_peer; get_peers responses
    // Response values.
    std::vector<NodeInfo> nodes;
    std::vector<Endpoint> values;
    // Error.
    int64_t code = 0;
    std::string error_message;
};

// A datagram that is not a valid message. t is the transaction id when one could be read
// (the sender then gets a protocol error), empty otherwise (the datagram is ignored).
struct Malformed {
    std::string t;
    std::string reason;
};

using Parsed = std::variant<Message, Malformed>;

// Pure: no I/O. Unknown methods parse (with their id) so that they can be refused by name.
Parsed parse(std::string_view datagram);

// args and r get the sender's "id" added. A response names the address it answers in "ip"
// (compact form) when one is given.
std::string encode_query(std::string_view t, std::string_view method, const NodeID& self, torrent::Dict args = {});
std::string encode_response(std::string_view t, const NodeID& self, torrent::Dict r = {},
                            std::optional<Endpoint> requester = std::nullopt);
std::string encode_error(std::string_view t, int64_t code, std::string_view message);

}  // namespace krpc
}  // namespace dht
