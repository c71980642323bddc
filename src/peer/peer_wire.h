// The BitTorrent peer wire as the gateway's seed speaks it: the handshake (BEP 3), the
// length-prefixed messages with the fast extension's (BEP 6), the extension protocol's
// handshake (BEP 10) and ut_metadata (BEP 9). Pure functions over bytes: nothing here reads a
// socket, so every parser is also a fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace peer {

inline constexpr std::string_view kProtocol = "BitTorrent protocol";
inline constexpr std::size_t kHandshakeSize = 68;
// A message longer than this closes the connection: no message a seed accepts comes near it.
inline constexpr uint32_t kMaxMessage = 1 << 20;
// A request for more than this many bytes closes the connection.
inline constexpr uint32_t kMaxRequest = 128 * 1024;
// ut_metadata pieces of the info dictionary.
inline constexpr int64_t kMetadataPiece = 16 * 1024;

struct Handshake {
    std::array<uint8_t, 8> reserved{};
    std::string info_hash;  // 20 raw bytes
    std::string peer_id;    // 20 raw bytes

    bool extensions() const { return (reserved[5] & 0x10) != 0; }  // BEP 10
    bool fast() const { return (reserved[7] & 0x04) != 0; }        // BEP 6
    bool dht() const { return (reserved[7] & 0x01) != 0; }         // BEP 5
};

// Exactly kHandshakeSize bytes. Errors: "peer: handshake is not <n> bytes", "peer: not the
// BitTorrent protocol".
util::Result<Handshake> parse_handshake(std::string_view bytes);
std::string encode_handshake(const Handshake& h);

enum class MsgId : uint8_t {
    choke = 0,
    unchoke = 1,
    interested = 2,
    not_interested = 3,
    have = 4,
    bitfield = 5,
    request = 6,
    piece = 7,
    cancel = 8,
    port = 9,
    suggest = 13,
    have_all = 14,
    have_none = 15,
    reject = 16,
    allowed_fast = 17,
    extended = 20,
};

// One message body (after its length prefix). Fields a kind does not carry stay 0.
struct Message {
    bool keep_alive = false;   // the empty message
    uint8_t id = 0;            // a MsgId, or an id this peer does not know (ignored)
    uint32_t index = 0;        // have, request, piece, cancel, suggest, reject, allowed_fast
    uint32_t begin = 0;        // request, piece, cancel, reject
    uint32_t length = 0;       // request, cancel, reject
    uint16_t port = 0;         // port
    uint8_t ext_id = 0;        // extended
    std::string_view payload;  // bitfield, piece data, extended payload; a view into the body
};

// The big-endian length of the next message from its 4-byte prefix. Error above kMaxMessage:
// "peer: message of <n> bytes is too long".
util::Result<uint32_t> parse_length(std::string_view prefix);
// A message body whose fixed-size fields do not match its kind fails:
// "peer: message <id> of <n> bytes is malformed".
util::Result<Message> parse_message(std::string_view body);

// Whole messages, length prefix included.
std::string encode_simple(MsgId id);  // choke, unchoke, interested, not_interested, have_all, have_none
std::string encode_keep_alive();
std::string encode_have(uint32_t index);
// Every piece of piece_count set.
std::string encode_full_bitfield(uint32_t piece_count);
std::string encode_block_message(MsgId id, uint32_t index, uint32_t begin, uint32_t length);  // request, cancel, reject
// The 13 bytes in front of a block of `length` bytes; the block follows on the wire.
std::string encode_piece_header(uint32_t index, uint32_t begin, uint32_t length);
std::string encode_extended(uint8_t ext_id, std::string_view payload);

// What a torrent's geometry allows of a request.
enum class RequestCheck { ok, past_end, too_long, bad_piece };
RequestCheck check_request(int64_t total_size, int64_t piece_length, uint32_t index, uint32_t begin, uint32_t length);
// Length of piece `index` (the last one is shorter); 0 outside the torrent.
int64_t piece_length(int64_t total_size, int64_t piece_length, int64_t index);

// The extension ids this seed offers in its own extension handshake.
inline constexpr uint8_t kOurMetadataId = 1;

// What the gateway reads of a peer's extension handshake.
struct ExtensionHandshake {
    std::optional<uint8_t> ut_metadata;  // the peer's id for ut_metadata; nullopt when it has none (or 0: off)
    std::optional<int64_t> reqq;         // outstanding requests the peer allows
};
// A bencoded dictionary. Error: "peer: extension handshake: <why>".
util::Result<ExtensionHandshake> parse_extension_handshake(std::string_view payload);
// Ours: ut_metadata as kOurMetadataId, metadata_size, reqq, client version "v".
std::string encode_extension_handshake(int64_t metadata_size, int64_t reqq, std::string_view version);

enum class MetadataType : int64_t { request = 0, data = 1, reject = 2 };
struct MetadataMessage {
    MetadataType type = MetadataType::request;
    int64_t piece = 0;
};
// A ut_metadata message's leading dictionary; any bytes after it (a data message's piece) are
// not read. Error: "peer: ut_metadata: <why>".
util::Result<MetadataMessage> parse_metadata_message(std::string_view payload);
// Number of ut_metadata pieces of an info dictionary of this size.
int64_t metadata_pieces(int64_t metadata_size);
// Piece `piece` of the info dictionary with its header dictionary, or a reject when the piece
// is outside it; the extended-message payload (without the extended header).
std::string encode_metadata_answer(std::string_view info, int64_t piece);

}  // namespace peer
