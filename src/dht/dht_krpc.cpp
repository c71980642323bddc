/*
 * Converts DHT messages between datagrams and typed values, keeping no state between calls. parse
 * decodes the bencoding, checks the fields common to all messages and hands a partly filled
 * Message to the parser for its kind, which completes it or returns Malformed. Once the
 * transaction id has been accepted, every failure carries it, so the caller can tell an answerable
 * datagram from one to drop. The encoders build the matching dictionaries, and both directions
 * share the fixed-size id and contact formats.
 */
#include "dht/dht_krpc.h"

#include <bit>

#include <fmt/format.h>

#include "crypto/hash.h"

namespace dht {

std::optional<NodeID> NodeID::from_bytes(std::string_view raw) {
    if (raw.size() != NodeIDLength) return std::nullopt;
    NodeID id;
    for (std::size_t i = 0; i < NodeIDLength; ++i) id.bytes[i] = static_cast<uint8_t>(raw[i]);
    return id;
}

std::string NodeID::hex() const { return crypto::to_hex(str()); }

NodeID distance(const NodeID& a, const NodeID& b) {
    NodeID d;
    for (std::size_t i = 0; i < NodeIDLength; ++i) d.bytes[i] = static_cast<uint8_t>(a.bytes[i] ^ b.bytes[i]);
    return d;
}

// Skips equal bytes, then counts the leading zero bits of the first XOR that differs. With two
// equal bytes and then 0x50 against 0x40, the XOR is 0x10 with three leading zeros, so the result
// is 16 + 3 = 19. The cast to uint8_t makes countl_zero count within 8 bits.
int common_prefix_bits(const NodeID& a, const NodeID& b) {
    for (std::size_t i = 0; i < NodeIDLength; ++i) {
        const auto x = static_cast<uint8_t>(a.bytes[i] ^ b.bytes[i]);
        if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
    }
    return static_cast<int>(NodeIDLength * 8);
}

std::string Endpoint::compact() const {
    std::string out(6, '\0');
    out[0] = static_cast<char>(ip >> 24);
    out[1] = static_cast<char>(ip >> 16);
    out[2] = static_cast<char>(ip >> 8);
    out[3] = static_cast<char>(ip);
    out[4] = static_cast<char>(port >> 8);
    out[5] = static_cast<char>(port);
    return out;
}

std::optional<Endpoint> Endpoint::from_compact(std::string_view six) {
    if (six.size() != 6) return std::nullopt;
    // Goes through uint8_t first because char may be signed: a byte of 0xe1 would otherwise extend
    // to 0xffffffe1 and spoil the bits above it.
    auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(six[i])); };
    Endpoint e;
    e.ip = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    e.port = static_cast<uint16_t>(b(4) << 8 | b(5));
    return e;
}

std::string Endpoint::str() const {
    return fmt::format("{}.{}.{}.{}:{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, port);
}

std::string encode_nodes(std::span<const NodeInfo> nodes) {
    std::string out;
    out.reserve(nodes.size() * 26);
    for (const auto& n : nodes) {
        out += n.id.str();
        out += n.addr.compact();
    }
    return out;
}

std::vector<NodeInfo> decode_nodes(std::string_view compact) {
    std::vector<NodeInfo> out;
    // Only whole entries are read, so 60 bytes yield at most two nodes and the last 8 bytes are
    // ignored. The limit counts the nodes kept, not the port-0 entries skipped.
    for (std::size_t off = 0; off + 26 <= compact.size() && out.size() < krpc::kMaxNodes; off += 26) {
        NodeInfo n;
        // The loop condition guarantees slices of exactly 20 and 6 bytes, so neither optional can
        // be empty here.
        n.id = *NodeID::from_bytes(compact.substr(off, 20));
        n.addr = *Endpoint::from_compact(compact.substr(off + 20, 6));
        if (n.addr.port != 0) out.push_back(n);
    }
    return out;
}

namespace krpc {
namespace {

using torrent::Dict;
using torrent::Value;

// Null both for a missing key and for a value of another type, so callers treat the two alike. The
// pointer refers into d and is valid only as long as d is.
const std::string* string_at(const Value& d, std::string_view key) {
    const Value* v = d.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

const int64_t* int_at(const Value& d, std::string_view key) {
    const Value* v = d.find(key);
    return v && v->is_int() ? &std::get<int64_t>(v->storage()) : nullptr;
}

std::optional<NodeID> id_at(const Value& d, std::string_view key) {
    const std::string* s = string_at(d, key);
    return s ? NodeID::from_bytes(*s) : std::nullopt;
}

Parsed bad(std::string t, std::string reason) { return Malformed{std::move(t), std::move(reason)}; }

// An id is required for every method, including unknown ones, which pass with nothing further
// checked. An id of the wrong length is refused like a missing one.
Parsed parse_query(const Value& top, Message m) {
    const std::string* q = string_at(top, "q");
    if (!q) return bad(m.t, "missing method name");
    m.method = *q;
    const Value* a = top.find("a");
    if (!a || !a->is_dict()) return bad(m.t, "missing arguments");
    auto id = id_at(*a, "id");
    if (!id) return bad(m.t, "missing or invalid id");
    m.id = *id;
    if (m.method == "find_node") {
        auto target = id_at(*a, "target");
        if (!target) return bad(m.t, "missing or invalid target");
        m.target = *target;
    } else if (m.method == "get_peers" || m.method == "announce_peer") {
        auto ih = id_at(*a, "info_hash");
        if (!ih) return bad(m.t, "missing or invalid info_hash");
        m.info_hash = *ih;
    }
    if (m.method == "announce_peer") {
        const std::string* token = string_at(*a, "token");
        if (!token) return bad(m.t, "missing token");
        m.token = *token;
        const int64_t* implied = int_at(*a, "implied_port");
        m.implied_port = implied && *implied != 0;
        const int64_t* port = int_at(*a, "port");
        // A port is required, and checked for range, only without implied_port. With it set,
        // m.port may hold any integer the sender gave, so readers must test implied_port first.
        if (!m.implied_port && (!port || *port < 1 || *port > 65535)) return bad(m.t, "missing or invalid port");
        if (port) m.port = *port;
    }
    return m;
}

// The response does not name the query it answers, so whatever is present is collected and
// matching it to a query is left to the caller. Apart from the id, a field that is absent or of
// the wrong type is simply left empty.
Parsed parse_response(const Value& top, Message m) {
    const Value* r = top.find("r");
    if (!r || !r->is_dict()) return bad(m.t, "missing response values");
    auto id = id_at(*r, "id");
    if (!id) return bad(m.t, "missing or invalid id");
    m.id = *id;
    if (const std::string* nodes = string_at(*r, "nodes")) m.nodes = decode_nodes(*nodes);
    if (const std::string* token = string_at(*r, "token")) m.token = *token;
    if (const Value* values = r->find("values"); values && values->is_list()) {
        for (const auto& v : values->as_list()) {
            if (m.values.size() >= kMaxValues) break;
            // Unusable entries are skipped without failing the message, and they do not count
            // towards the limit.
            if (!v.is_string()) continue;
            if (auto ep = Endpoint::from_compact(v.as_string()); ep && ep->port != 0) m.values.push_back(*ep);
        }
    }
    return m;
}

Parsed parse_error(const Value& top, Message m) {
    const Value* e = top.find("e");
    // The tests run in this order so that the list is known to exist and to hold two elements
    // before either is read. Further elements are ignored.
    if (!e || !e->is_list() || e->as_list().size() < 2 || !e->as_list()[0].is_int() || !e->as_list()[1].is_string())
        return bad(m.t, "invalid error value");
    m.code = e->as_list()[0].as_int();
    m.error_message = e->as_list()[1].as_string();
    return m;
}

}  // namespace

Parsed parse(std::string_view datagram) {
    auto decoded = torrent::decode(datagram);
    if (!decoded) return bad("", decoded.error().message());
    const Value& top = *decoded;
    if (!top.is_dict()) return bad("", "message is not a dictionary");
    const std::string* t = string_at(top, "t");
    // Until this check passes the reply id stays empty. Accepted ids are 1 to 16 bytes long.
    if (!t || t->empty() || t->size() > kMaxTransactionID) return bad("", "missing or invalid transaction id");
    Message m;
    m.t = *t;
    if (const int64_t* ro = int_at(top, "ro")) m.read_only = *ro != 0;
    const std::string* y = string_at(top, "y");
    if (!y || y->size() != 1) return bad(m.t, "missing or invalid message type");
    switch ((*y)[0]) {
        case 'q':
            m.kind = Kind::query;
            return parse_query(top, std::move(m));
        case 'r':
            m.kind = Kind::response;
            return parse_response(top, std::move(m));
        case 'e':
            m.kind = Kind::error;
            return parse_error(top, std::move(m));
        default:
            return bad(m.t, "unknown message type");
    }
}

// args is taken by value, so adding the id leaves the caller's dictionary alone; an "id" already
// in it is overwritten.
std::string encode_query(std::string_view t, std::string_view method, const NodeID& self, torrent::Dict args) {
    args["id"] = self.str();
    Dict top{{"a", std::move(args)}, {"q", std::string(method)}, {"t", std::string(t)}, {"y", "q"}};
    return torrent::encode(top);
}

std::string encode_response(std::string_view t, const NodeID& self, torrent::Dict r,
                            std::optional<Endpoint> requester) {
    r["id"] = self.str();
    Dict top{{"r", std::move(r)}, {"t", std::string(t)}, {"y", "r"}};
    // The address goes beside "r" at the top level, not among the response values.
    if (requester) top["ip"] = requester->compact();
    return torrent::encode(top);
}

std::string encode_error(std::string_view t, int64_t code, std::string_view message) {
    Dict top{{"e", torrent::List{Value(code), Value(message)}}, {"t", std::string(t)}, {"y", "e"}};
    return torrent::encode(top);
}

}  // namespace krpc
}  // namespace dht
