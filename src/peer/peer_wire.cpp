/*
 * Converts between the bytes of the BitTorrent peer protocol and plain structs, without I/O or
 * state of its own. An incoming message takes two steps: parse_length bounds the 4-byte prefix,
 * then parse_message reads the body it counted. Extended payloads go on to
 * parse_extension_handshake or parse_metadata_message, and the answers built for them still need
 * encode_extended around them. piece_length and check_request hold the geometry that a block
 * request is measured against.
 */
#include "peer/peer_wire.h"

#include <fmt/format.h>

#include "torrent/bencode.h"

namespace peer {
namespace {

// Reads big-endian; the caller makes sure four bytes exist at this position. Each goes through
// uint8_t first because char may be signed, and a byte such as 0x80 would otherwise set all the
// higher bits.
uint32_t get32(std::string_view s, std::size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

void put32(std::string& out, uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xFF);
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// Starts a message whose body the caller appends, exactly as many bytes as announced. The prefix
// counts the id but not itself: a body of 4 gives prefix 5 and 9 bytes in all.
std::string frame(uint8_t id, std::size_t body) {
    std::string out;
    out.reserve(5 + body);
    put32(out, static_cast<uint32_t>(1 + body));
    out += static_cast<char>(id);
    return out;
}

// Where the bencoded value starting at pos ends (one past it); nullopt when it does not end
// within s or nests too deep. Only the shape is checked here; Decode checks the rest.
std::optional<std::size_t> value_end(std::string_view s, std::size_t pos, int depth) {
    // The depth limit keeps a long run of nested lists from exhausting the stack through
    // recursion.
    if (depth > torrent::kMaxDecodeDepth || pos >= s.size()) return std::nullopt;
    const char c = s[pos];
    if (c == 'i') {
        auto e = s.find('e', pos + 1);
        if (e == std::string_view::npos) return std::nullopt;
        return e + 1;
    }
    // Lists and dictionaries are walked alike, a key being just another value. In "d1:ai1ee" the
    // key ends at 4, the integer at 7 and the dictionary at 8.
    if (c == 'l' || c == 'd') {
        ++pos;
        while (pos < s.size() && s[pos] != 'e') {
            auto next = value_end(s, pos, depth + 1);
            if (!next) return std::nullopt;
            pos = *next;
        }
        if (pos >= s.size()) return std::nullopt;
        return pos + 1;
    }
    if (c >= '0' && c <= '9') {
        std::size_t len = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Testing before the multiplication stops a long run of digits from wrapping len round
            // to a small, plausible value.
            if (len > s.size()) return std::nullopt;
            len = len * 10 + static_cast<std::size_t>(s[pos] - '0');
            ++pos;
        }
        // pos is known to be inside s before the subtraction, so it cannot underflow. For
        // "4:spam", pos is 1 and 6 - 1 - 1 leaves exactly the 4 bytes needed.
        if (pos >= s.size() || s[pos] != ':' || len > s.size() - pos - 1) return std::nullopt;
        return pos + 1 + len;
    }
    return std::nullopt;
}

// A missing key and a value of another type both give null, so callers treat them alike.
const torrent::Value* find_int(const torrent::Value& d, std::string_view key) {
    const auto* v = d.find(key);
    return v && v->is_int() ? v : nullptr;
}

}  // namespace

util::Result<Handshake> parse_handshake(std::string_view bytes) {
    if (bytes.size() != kHandshakeSize)
        return util::Error(util::Errc::invalid, fmt::format("peer: handshake is not {} bytes", kHandshakeSize));
    if (static_cast<uint8_t>(bytes[0]) != kProtocol.size() || bytes.substr(1, kProtocol.size()) != kProtocol)
        return util::Error(util::Errc::invalid, "peer: not the BitTorrent protocol");
    Handshake h;
    // The reserved bytes fill offsets 20 to 27, after the length byte and protocol name; the info
    // hash starts at 28 and the peer id at 48.
    for (std::size_t i = 0; i < h.reserved.size(); ++i) h.reserved[i] = static_cast<uint8_t>(bytes[20 + i]);
    h.info_hash = std::string(bytes.substr(28, 20));
    h.peer_id = std::string(bytes.substr(48, 20));
    return h;
}

std::string encode_handshake(const Handshake& h) {
    std::string out;
    out.reserve(kHandshakeSize);
    out += static_cast<char>(kProtocol.size());
    out += kProtocol;
    for (auto b : h.reserved) out += static_cast<char>(b);
    out += h.info_hash.substr(0, 20);
    // A short info hash is padded with zeros, and a long one was cut above, so the peer id starts
    // at 48 whatever the input.
    out.resize(48, '\0');
    out += h.peer_id.substr(0, 20);
    out.resize(kHandshakeSize, '\0');
    return out;
}

util::Result<uint32_t> parse_length(std::string_view prefix) {
    if (prefix.size() != 4) return util::Error(util::Errc::invalid, "peer: length prefix is not 4 bytes");
    const uint32_t n = get32(prefix, 0);
    // Bounding the length here lets a caller refuse a huge message before reading its body. Zero
    // passes, since it is a keep-alive.
    if (n > kMaxMessage)
        return util::Error(util::Errc::invalid, fmt::format("peer: message of {} bytes is too long", n));
    return n;
}

// Checks sizes and splits fields, but knows no torrent: whether an index or range exists is left
// to check_request, and a bitfield's length is not compared with the piece count.
util::Result<Message> parse_message(std::string_view body) {
    Message m;
    if (body.empty()) {
        m.keep_alive = true;
        return m;
    }
    m.id = static_cast<uint8_t>(body[0]);
    const std::string_view rest = body.substr(1);
    auto malformed = [&] {
        return util::Error(util::Errc::invalid,
                           fmt::format("peer: message {} of {} bytes is malformed", m.id, body.size()));
    };
    switch (static_cast<MsgId>(m.id)) {
        case MsgId::choke:
        case MsgId::unchoke:
        case MsgId::interested:
        case MsgId::not_interested:
        case MsgId::have_all:
        case MsgId::have_none:
            if (!rest.empty()) return malformed();
            break;
        case MsgId::have:
        case MsgId::suggest:
        case MsgId::allowed_fast:
            if (rest.size() != 4) return malformed();
            m.index = get32(rest, 0);
            break;
        case MsgId::request:
        case MsgId::cancel:
        case MsgId::reject:
            if (rest.size() != 12) return malformed();
            m.index = get32(rest, 0);
            m.begin = get32(rest, 4);
            m.length = get32(rest, 8);
            break;
        case MsgId::piece:
            // Exactly 8 bytes is accepted and gives a block with an empty payload.
            if (rest.size() < 8) return malformed();
            m.index = get32(rest, 0);
            m.begin = get32(rest, 4);
            m.payload = rest.substr(8);
            break;
        case MsgId::port:
            if (rest.size() != 2) return malformed();
            m.port = static_cast<uint16_t>((static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1]));
            break;
        case MsgId::bitfield:
            m.payload = rest;
            break;
        case MsgId::extended:
            if (rest.empty()) return malformed();
            m.ext_id = static_cast<uint8_t>(rest[0]);
            m.payload = rest.substr(1);
            break;
        default:
            m.payload = rest;  // unknown to this peer: skipped by the caller
            break;
    }
    return m;
}

std::string encode_simple(MsgId id) { return frame(static_cast<uint8_t>(id), 0); }

// A length prefix of zero with no id after it.
std::string encode_keep_alive() { return std::string(4, '\0'); }

std::string encode_have(uint32_t index) {
    auto out = frame(static_cast<uint8_t>(MsgId::have), 4);
    put32(out, index);
    return out;
}

std::string encode_full_bitfield(uint32_t piece_count) {
    // Rounds up to whole bytes: 10 pieces take 2 bytes with 6 spare bits, so the last byte becomes
    // 0xC0. For 0 pieces there are no spare bits either, which keeps the shift below from
    // overwriting the id byte.
    const std::size_t bytes = (static_cast<std::size_t>(piece_count) + 7) / 8;
    auto out = frame(static_cast<uint8_t>(MsgId::bitfield), bytes);
    out.append(bytes, static_cast<char>(0xFF));
    // Spare bits past the last piece must be clear.
    if (const uint32_t spare = static_cast<uint32_t>(bytes * 8) - piece_count; spare > 0)
        out.back() = static_cast<char>(0xFF << spare);
    return out;
}

// Serves request, cancel and reject, which share one 12-byte body.
std::string encode_block_message(MsgId id, uint32_t index, uint32_t begin, uint32_t length) {
    auto out = frame(static_cast<uint8_t>(id), 12);
    put32(out, index);
    put32(out, begin);
    put32(out, length);
    return out;
}

// The prefix covers a block that is not in the returned 13 bytes: for 16384 bytes it says 16393.
// The caller must send exactly length bytes next, or the peer loses track of where messages begin.
std::string encode_piece_header(uint32_t index, uint32_t begin, uint32_t length) {
    std::string out;
    out.reserve(13);
    put32(out, 9 + length);
    out += static_cast<char>(MsgId::piece);
    put32(out, index);
    put32(out, begin);
    return out;
}

std::string encode_extended(uint8_t ext_id, std::string_view payload) {
    auto out = frame(static_cast<uint8_t>(MsgId::extended), 1 + payload.size());
    out += static_cast<char>(ext_id);
    out += payload;
    return out;
}

int64_t piece_length(int64_t total_size, int64_t piece_length, int64_t index) {
    if (piece_length <= 0 || total_size <= 0 || index < 0) return 0;
    const int64_t start = index * piece_length;
    // Both tests are needed: with 80 bytes in pieces of 40, index 2 passes the first but starts at
    // 80, the end.
    if (index > total_size / piece_length || start >= total_size) return 0;
    // The last piece may be short: of 100 bytes in pieces of 40, piece 2 starts at 80 and has 20.
    return std::min(piece_length, total_size - start);
}

RequestCheck check_request(int64_t total_size, int64_t piece_size, uint32_t index, uint32_t begin, uint32_t length) {
    if (length > kMaxRequest) return RequestCheck::too_long;
    const int64_t piece = piece_length(total_size, piece_size, index);
    if (piece == 0) return RequestCheck::bad_piece;
    // The sum is taken in 64 bits because in 32 a begin of 4294967295 plus a length of 2 would
    // wrap to 1 and pass. An empty request counts as past_end.
    if (length == 0 || static_cast<int64_t>(begin) + static_cast<int64_t>(length) > piece)
        return RequestCheck::past_end;
    return RequestCheck::ok;
}

util::Result<ExtensionHandshake> parse_extension_handshake(std::string_view payload) {
    auto v = torrent::decode(payload);
    if (!v) return util::wrap("peer: extension handshake", v.error());
    if (!v->is_dict()) return util::Error(util::Errc::invalid, "peer: extension handshake: not a dictionary");
    ExtensionHandshake out;
    // Unusable entries leave the defaults in place instead of failing the handshake. The id must
    // fit the single byte that encode_extended writes.
    if (const auto* m = v->find("m"); m && m->is_dict())
        if (const auto* id = find_int(*m, "ut_metadata"); id && id->as_int() > 0 && id->as_int() <= 255)
            out.ut_metadata = static_cast<uint8_t>(id->as_int());
    if (const auto* q = find_int(*v, "reqq"); q && q->as_int() > 0) out.reqq = q->as_int();
    return out;
}

std::string encode_extension_handshake(int64_t metadata_size, int64_t reqq, std::string_view version) {
    // The id under "m" is the one the peer must use when writing to us; messages to the peer carry
    // the id from its own handshake.
    torrent::Dict d{{"m", torrent::Dict{{"ut_metadata", static_cast<int64_t>(kOurMetadataId)}}},
                    {"metadata_size", metadata_size},
                    {"reqq", reqq},
                    {"v", version}};
    return torrent::encode(std::move(d));
}

util::Result<MetadataMessage> parse_metadata_message(std::string_view payload) {
    // Raw metadata bytes may follow the dictionary, so its end is found first and just that part
    // is decoded.
    auto end = value_end(payload, 0, 0);
    if (!end) return util::Error(util::Errc::invalid, "peer: ut_metadata: not a bencoded dictionary");
    auto v = torrent::decode(payload.substr(0, *end));
    if (!v) return util::wrap("peer: ut_metadata", v.error());
    const auto* type = find_int(*v, "msg_type");
    const auto* piece = find_int(*v, "piece");
    if (!type || !piece) return util::Error(util::Errc::invalid, "peer: ut_metadata: msg_type or piece missing");
    // The range is checked before the cast to the enum. The piece number is passed on unchecked,
    // negative ones included; encode_metadata_answer rejects those out of range.
    if (type->as_int() < 0 || type->as_int() > 2)
        return util::Error(util::Errc::invalid, "peer: ut_metadata: unknown msg_type");
    return MetadataMessage{static_cast<MetadataType>(type->as_int()), piece->as_int()};
}

int64_t metadata_pieces(int64_t metadata_size) {
    // Rounds up: a size of exactly kMetadataPiece is one piece, and one byte more makes two.
    return metadata_size <= 0 ? 0 : (metadata_size + kMetadataPiece - 1) / kMetadataPiece;
}

std::string encode_metadata_answer(std::string_view info, int64_t piece) {
    const auto size = static_cast<int64_t>(info.size());
    if (piece < 0 || piece >= metadata_pieces(size))
        return torrent::encode(
            torrent::Dict{{"msg_type", static_cast<int64_t>(MetadataType::reject)}, {"piece", piece}});
    std::string out = torrent::encode(
        torrent::Dict{{"msg_type", static_cast<int64_t>(MetadataType::data)}, {"piece", piece}, {"total_size", size}});
    // The range check above keeps from inside info, where substr would otherwise throw. substr
    // also clips the last piece to what remains, and total_size lets the receiver work out that
    // length.
    const auto from = static_cast<std::size_t>(piece * kMetadataPiece);
    out += info.substr(from, static_cast<std::size_t>(kMetadataPiece));
    return out;
}

}  // namespace peer
