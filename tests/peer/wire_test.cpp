// The peer wire codec: what parses, what is refused, and what the seed's own messages look
// like on the wire.
#include <gtest/gtest.h>

#include "peer/peer_wire.h"
#include "torrent/bencode.h"

namespace {

using namespace peer;

// Big-endian, as integers go on this wire: 258 becomes 00 00 01 02. Each cast keeps the low eight
// bits.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// With the defaults this is 1 + 19 + 8 + 20 + 20 = 68 bytes. The length byte follows the given
// name, so a foreign protocol is still well formed.
std::string handshake_bytes(std::string_view protocol = kProtocol, std::size_t pad = 0) {
    std::string h(1, static_cast<char>(protocol.size()));
    h += protocol;
    // In the reserved bytes 0x10 announces the extension protocol, and 0x05 joins 0x04 for fast
    // with 0x01 for DHT. The explicit length keeps the zero bytes.
    h += std::string("\0\0\0\0\0\x10\0\x05", 8);
    h += std::string(20, 'I');
    h += std::string(20, 'P');
    h.append(pad, 'x');
    return h;
}

TEST(Handshake, ParsesReservedBitsAndRefusesOtherProtocols) {
    auto h = parse_handshake(handshake_bytes());
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->info_hash, std::string(20, 'I'));
    EXPECT_EQ(h->peer_id, std::string(20, 'P'));
    EXPECT_TRUE(h->extensions());
    EXPECT_TRUE(h->fast());
    EXPECT_TRUE(h->dht());
    EXPECT_EQ(encode_handshake(*h), handshake_bytes());

    // Each case breaks one thing. The foreign name has the right length and differs in its last
    // letter, and the HTTP request of 27 bytes is padded to 68 so that its size is not what gets
    // it refused.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"short", handshake_bytes().substr(0, 67)},
        {"long", handshake_bytes(kProtocol, 1)},
        {"other protocol", handshake_bytes("BitTorrent protocoL")},
        {"wrong length byte", "\x14" + handshake_bytes().substr(1)},
        {"http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(68 - 27, ' ')},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_handshake(c.bytes).ok()) << c.name;
}

TEST(Messages, FixedSizesAreEnforcedAndLengthsBounded) {
    struct Case {
        const char* name;
        // The message without its four-byte length prefix; the id comes first.
        std::string body;
        bool ok;
        uint8_t id = 0;
        // Fields a message does not carry stay 0: a piece leaves length at 0 even with data behind
        // it, and a port message sets none of the three.
        uint32_t index = 0, begin = 0, length = 0;
    } cases[] = {
        {"keep-alive", "", true},
        {"interested", "\x02", true, 2},
        {"interested with a byte", std::string("\x02\x00", 2), false},
        {"have", "\x04" + be32(7), true, 4, 7},
        {"have short", "\x04" + be32(7).substr(0, 3), false},
        {"request", "\x06" + be32(1) + be32(16384) + be32(16384), true, 6, 1, 16384, 16384},
        {"request short", "\x06" + be32(1) + be32(2), false},
        {"cancel", "\x08" + be32(3) + be32(0) + be32(100), true, 8, 3, 0, 100},
        {"piece without offset", "\x07" + be32(1), false},
        {"piece", "\x07" + be32(1) + be32(2) + "data", true, 7, 1, 2},
        {"port", std::string("\x09\x1a\xe1", 3), true, 9},
        {"extended without id", "\x14", false},
        {"bitfield of any length", "\x05\xff\xff\xff", true, 5},
        {"unknown id", "\x63whatever", true, 99},
    };
    for (const auto& c : cases) {
        auto m = parse_message(c.body);
        // An assertion, because the checks below read a result that exists only on success. An
        // unknown id counts as success, so a newer peer's message does not fail to parse.
        ASSERT_EQ(m.ok(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(m->keep_alive, c.body.empty()) << c.name;
        EXPECT_EQ(m->id, c.id) << c.name;
        EXPECT_EQ(m->index, c.index) << c.name;
        EXPECT_EQ(m->begin, c.begin) << c.name;
        EXPECT_EQ(m->length, c.length) << c.name;
    }

    // The limit itself is allowed and one more is refused.
    EXPECT_EQ(*parse_length(be32(kMaxMessage)), kMaxMessage);
    EXPECT_FALSE(parse_length(be32(kMaxMessage + 1)).ok());
    EXPECT_FALSE(parse_length(be32(0x80000000u)).ok());  // the 2 GiB prefix of a hostile peer
    EXPECT_FALSE(parse_length(std::string_view("\0\0\0", 3)).ok());
}

TEST(Messages, OwnMessagesFrameAsPeersReadThem) {
    EXPECT_EQ(encode_keep_alive(), std::string(4, '\0'));
    EXPECT_EQ(encode_simple(MsgId::have_all), std::string("\0\0\0\x01\x0e", 5));
    // The prefix counts the block that will follow the header: 1 + 4 + 4 + 100 = 109.
    EXPECT_EQ(encode_piece_header(2, 16384, 100), be32(109) + "\x07" + be32(2) + be32(16384));
    EXPECT_EQ(encode_block_message(MsgId::reject, 1, 2, 3), be32(13) + "\x10" + be32(1) + be32(2) + be32(3));
    // Spare bits after the last piece stay clear.
    struct Bits {
        // Piece 0 is the highest bit of the first byte, so 9 pieces give ff 80, and 13 give ff f8
        // with three spare bits.
        uint32_t pieces;
        std::string field;
    } bits[] = {{1, "\x80"}, {8, "\xff"}, {9, "\xff\x80"}, {13, "\xff\xf8"}};
    for (const auto& b : bits) {
        const auto m = encode_full_bitfield(b.pieces);
        EXPECT_EQ(m, be32(static_cast<uint32_t>(1 + b.field.size())) + "\x05" + b.field) << b.pieces;
    }
}

TEST(Requests, GeometryOfTheTorrentBoundsThem) {
    // Four pieces, 0 to 3, of which the last is short.
    const int64_t size = 3 * 262144 + 1000, plen = 262144;  // the last piece holds 1000 bytes
    // The edges are tried from both sides: 245760 + 16384 ends exactly at 262144, and starting one
    // byte later runs past it. With begin at 0xffffffff a 32-bit sum would wrap to 16383 and look
    // valid, so the end has to be computed in a wider type. A length of zero is refused as well.
    struct Case {
        uint32_t index, begin, length;
        RequestCheck want;
    } cases[] = {
        {0, 0, 16384, RequestCheck::ok},
        {0, 262144 - 16384, 16384, RequestCheck::ok},
        {0, 262144 - 16383, 16384, RequestCheck::past_end},
        {3, 0, 1000, RequestCheck::ok},
        {3, 0, 1001, RequestCheck::past_end},
        {3, 999, 1, RequestCheck::ok},
        {4, 0, 1, RequestCheck::bad_piece},
        {0xffffffffu, 0, 1, RequestCheck::bad_piece},
        {0, 0, 0, RequestCheck::past_end},
        {0, 0, kMaxRequest, RequestCheck::ok},
        {0, 0, kMaxRequest + 1, RequestCheck::too_long},
        {0, 0xffffffffu, 16384, RequestCheck::past_end},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_request(size, plen, c.index, c.begin, c.length), c.want)
            << c.index << " " << c.begin << " " << c.length;
    EXPECT_EQ(piece_length(size, plen, 3), 1000);
    // An index past the last piece has length 0.
    EXPECT_EQ(piece_length(size, plen, 4), 0);
}

TEST(Extensions, HandshakesAndMetadataMessages) {
    auto theirs = parse_extension_handshake("d1:md11:ut_metadatai3e6:ut_pexi1ee4:reqqi500ee");
    ASSERT_TRUE(theirs.ok()) << theirs.error().message();
    EXPECT_EQ(theirs->ut_metadata, 3);
    EXPECT_EQ(theirs->reqq, 500);
    EXPECT_FALSE(parse_extension_handshake("d1:md11:ut_metadatai0eee")->ut_metadata);  // 0 turns it off
    // An extended message id is a single byte, so 300 cannot be one. The handshake as a whole
    // still parses; only this extension counts as absent.
    EXPECT_FALSE(parse_extension_handshake("d1:md11:ut_metadatai300eee")->ut_metadata);
    EXPECT_FALSE(parse_extension_handshake("le").ok());
    EXPECT_FALSE(parse_extension_handshake("d1:m").ok());

    // Read back with the general bencode decoder, so a mistake shared by the encoder and the
    // handshake parser would not go unseen.
    auto ours = torrent::decode(encode_extension_handshake(40000, 250, "Quenlow"));
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours->find("m")->find("ut_metadata")->as_int(), kOurMetadataId);
    EXPECT_EQ(ours->find("metadata_size")->as_int(), 40000);

    struct Case {
        const char* name;
        // A bencoded dictionary, followed by raw bytes in a data message. The parser has to stop
        // at the end of the dictionary and accept what trails it.
        std::string payload;
        bool ok;
        MetadataType type = MetadataType::request;
        int64_t piece = 0;
    } cases[] = {
        {"request", "d8:msg_typei0e5:piecei2ee", true, MetadataType::request, 2},
        {"data with its bytes after",
         "d8:msg_typei1e5:piecei0e10:total_sizei5ee"
         "abcde",
         true, MetadataType::data, 0},
        {"reject", "d8:msg_typei2e5:piecei1ee", true, MetadataType::reject, 1},
        {"unknown type", "d8:msg_typei7e5:piecei1ee", false},
        {"no piece", "d8:msg_typei0ee", false},
        {"unterminated", "d8:msg_typei0e5:piecei", false},
        {"string too long", "d8:msg_typei0e5:piece999:x", false},
        {"deep", std::string(200, 'l') + std::string(200, 'e'), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto m = parse_metadata_message(c.payload);
        ASSERT_EQ(m.ok(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(m->type, c.type) << c.name;
        EXPECT_EQ(m->piece, c.piece) << c.name;
    }
}

TEST(Extensions, MetadataAnswersCoverTheInfoDictionaryInPieces) {
    // Two full pieces and 10 bytes, so the count has to round up to 3.
    const std::string info(2 * kMetadataPiece + 10, 'z');
    ASSERT_EQ(metadata_pieces(static_cast<int64_t>(info.size())), 3);
    std::string joined;
    for (int64_t p = 0; p < 3; ++p) {
        const std::string a = encode_metadata_answer(info, p);
        // The expected dictionary is built separately, and what follows it in the answer must be
        // the raw bytes of that piece. Joined, the three parts have to give the whole of info,
        // including the short last one.
        const std::string head = torrent::encode(
            torrent::Dict{{"msg_type", 1}, {"piece", p}, {"total_size", static_cast<int64_t>(info.size())}});
        ASSERT_EQ(a.substr(0, head.size()), head);
        joined += a.substr(head.size());
        auto parsed = parse_metadata_message(a);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->type, MetadataType::data);
    }
    EXPECT_EQ(joined, info);
    // The nearest indexes outside 0 to 2, and one that would turn into 0 if it were cut to 32
    // bits. The answer is a reject (type 2) that names the piece as it was asked for.
    for (int64_t p : {int64_t{-1}, int64_t{3}, int64_t{1} << 40})
        EXPECT_EQ(encode_metadata_answer(info, p), torrent::encode(torrent::Dict{{"msg_type", 2}, {"piece", p}})) << p;
}

}  // namespace
