// KRPC datagrams in and out: what parses, what is refused with which transaction id, and
// that what we encode parses back.
#include <gtest/gtest.h>

#include "dht/dht_krpc.h"

namespace dht {
namespace {

using torrent::Dict;
using torrent::List;

// Ids and hashes are 20 raw bytes; printable ones can be compared with str() directly.
const std::string kID(20, 'a');
const std::string kHash(20, 'h');

// The transaction id is fixed at "aa", which is what the cases below expect back in t.
std::string query(std::string method, Dict args) {
    return torrent::encode(Dict{{"a", std::move(args)}, {"q", std::move(method)}, {"t", "aa"}, {"y", "q"}});
}

TEST(KRPCParse, QueriesAndTheirArguments) {
    struct Case {
        const char* name;
        std::string datagram;
        std::string method;
        // Stays 0 for methods without a port, and for an announcement that gives implied_port and
        // leaves the port out.
        int64_t port = 0;
        bool implied = false;
    };
    // The unknown method parses like the others: krpc::parse checks the form and leaves it to its
    // caller to refuse a method it does not serve.
    const Case cases[] = {
        {"ping", query("ping", {{"id", kID}}), "ping"},
        {"find_node", query("find_node", {{"id", kID}, {"target", kHash}}), "find_node"},
        {"get_peers", query("get_peers", {{"id", kID}, {"info_hash", kHash}}), "get_peers"},
        {"announce_peer", query("announce_peer", {{"id", kID}, {"info_hash", kHash}, {"port", 6881}, {"token", "tk"}}),
         "announce_peer", 6881},
        {"announce_peer implied port",
         query("announce_peer", {{"id", kID}, {"implied_port", 1}, {"info_hash", kHash}, {"token", "tk"}}),
         "announce_peer", 0, true},
        {"unknown method keeps its name", query("vote", {{"id", kID}}), "vote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = krpc::parse(c.datagram);
        // The streamed part is evaluated only when the assertion fails, and then the variant holds
        // Malformed, so this std::get does not throw.
        ASSERT_TRUE(std::holds_alternative<krpc::Message>(parsed)) << std::get<krpc::Malformed>(parsed).reason;
        const auto& m = std::get<krpc::Message>(parsed);
        EXPECT_EQ(m.kind, krpc::Kind::query);
        EXPECT_EQ(m.t, "aa");
        EXPECT_EQ(m.method, c.method);
        EXPECT_EQ(m.id.str(), kID);
        EXPECT_EQ(m.port, c.port);
        EXPECT_EQ(m.implied_port, c.implied);
        if (c.method == "find_node") {
            EXPECT_EQ(m.target.str(), kHash);
        }
        if (c.method == "get_peers" || c.method == "announce_peer") {
            EXPECT_EQ(m.info_hash.str(), kHash);
        }
    }
}

TEST(KRPCParse, MalformedDatagramsKeepTheTransactionIDWhenOneCanBeRead) {
    // A valid query that the truncated and trailing-bytes cases spoil in one way each.
    const std::string full = query("ping", {{"id", kID}});
    struct Case {
        const char* name;
        std::string datagram;
        std::string t;  // empty: ignored
    };
    // Cutting 5 bytes off the full query leaves it ending in "1:t2:aa1:". The id is there in the
    // bytes, but the dictionary never closes, so nothing can be read from it. A 17-byte id is
    // refused and not handed back either. Ports 0 and 70000 lie outside 1 to 65535; cut to 16
    // bits, 70000 would pass for 4464, so the range has to be checked on the wide value.
    const Case cases[] = {
        {"not bencode", "hello", ""},
        {"truncated", full.substr(0, full.size() - 5), ""},
        {"trailing bytes", full + "x", ""},
        {"not a dictionary", "li1ee", ""},
        {"no transaction id", torrent::encode(Dict{{"y", "q"}, {"q", "ping"}}), ""},
        {"transaction id too long", torrent::encode(Dict{{"t", std::string(17, 't')}, {"y", "q"}}), ""},
        {"no type", torrent::encode(Dict{{"t", "aa"}}), "aa"},
        {"unknown type", torrent::encode(Dict{{"t", "aa"}, {"y", "x"}}), "aa"},
        {"query without arguments", torrent::encode(Dict{{"q", "ping"}, {"t", "aa"}, {"y", "q"}}), "aa"},
        {"query without method", torrent::encode(Dict{{"a", Dict{{"id", kID}}}, {"t", "aa"}, {"y", "q"}}), "aa"},
        {"short id", query("ping", {{"id", "short"}}), "aa"},
        {"find_node without target", query("find_node", {{"id", kID}}), "aa"},
        {"get_peers with short info_hash", query("get_peers", {{"id", kID}, {"info_hash", "abc"}}), "aa"},
        {"announce_peer without token", query("announce_peer", {{"id", kID}, {"info_hash", kHash}, {"port", 1}}), "aa"},
        {"announce_peer with port 0",
         query("announce_peer", {{"id", kID}, {"info_hash", kHash}, {"port", 0}, {"token", "t"}}), "aa"},
        {"announce_peer with port 70000",
         query("announce_peer", {{"id", kID}, {"info_hash", kHash}, {"port", 70000}, {"token", "t"}}), "aa"},
        {"response without values", torrent::encode(Dict{{"t", "aa"}, {"y", "r"}}), "aa"},
        {"error that is not a list", torrent::encode(Dict{{"e", "oops"}, {"t", "aa"}, {"y", "e"}}), "aa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = krpc::parse(c.datagram);
        ASSERT_TRUE(std::holds_alternative<krpc::Malformed>(parsed));
        // Compared for each case: where the case lists an empty t, the parser must leave it empty,
        // and where it lists "aa", an error reply can still name the query it answers.
        EXPECT_EQ(std::get<krpc::Malformed>(parsed).t, c.t);
        EXPECT_FALSE(std::get<krpc::Malformed>(parsed).reason.empty());
    }
}

TEST(KRPCParse, ResponsesCarryNodesValuesAndToken) {
    // Addresses are written as one number with the first octet in the high byte.
    const NodeInfo a{*NodeID::from_bytes(std::string(20, '\x01')), {0x0a000001, 6881}};
    const NodeInfo b{*NodeID::from_bytes(std::string(20, '\x02')), {0xc0a80102, 51413}};
    const std::vector<NodeInfo> nodes = {a, b};
    // A trailing partial entry and a peer of the wrong length are skipped.
    Dict r{{"nodes", encode_nodes(nodes) + "xyz"},
           {"token", "tok"},
           {"values", List{Endpoint{0x7f000001, 6881}.compact(), "12345", Endpoint{0x7f000002, 6882}.compact()}}};
    // The sender's id is passed beside r, not inside it; the check of m.id below shows that the
    // encoder adds it to the response.
    const std::string datagram = krpc::encode_response("tt", *NodeID::from_bytes(kID), r, Endpoint{0x01020304, 99});

    auto parsed = krpc::parse(datagram);
    ASSERT_TRUE(std::holds_alternative<krpc::Message>(parsed));
    const auto& m = std::get<krpc::Message>(parsed);
    EXPECT_EQ(m.kind, krpc::Kind::response);
    EXPECT_EQ(m.t, "tt");
    EXPECT_EQ(m.id.str(), kID);
    // The nodes string is 2 * 26 + 3 = 55 bytes: two whole entries, kept in order, and 3 bytes
    // that make no entry.
    EXPECT_EQ(m.nodes, nodes);
    EXPECT_EQ(m.token, "tok");
    // A compact peer is 6 bytes, so the 5-byte "12345" is dropped and the third listed peer moves
    // up to index 1.
    ASSERT_EQ(m.values.size(), 2u);
    EXPECT_EQ(m.values[1].str(), "127.0.0.2:6882");
    EXPECT_NE(datagram.find("2:ip6:\x01\x02\x03\x04\x00\x63"), std::string::npos);
}

TEST(KRPCEncode, QueriesAndErrorsParseBack) {
    const NodeID self = *NodeID::from_bytes(kID);
    // The arguments hold only info_hash, because the encoder takes the node's own id as a separate
    // parameter.
    auto q = krpc::parse(krpc::encode_query("q1", "get_peers", self, Dict{{"info_hash", kHash}}));
    ASSERT_TRUE(std::holds_alternative<krpc::Message>(q));
    EXPECT_EQ(std::get<krpc::Message>(q).method, "get_peers");
    EXPECT_EQ(std::get<krpc::Message>(q).info_hash.str(), kHash);

    const std::string err = krpc::encode_error("e1", krpc::protocol_error, "Protocol Error: invalid token");
    // Written out byte for byte: the keys e, t and y are in the sorted order bencode requires, the
    // code is the integer 203, and 29 is the length of the message text.
    EXPECT_EQ(err, "d1:eli203e29:Protocol Error: invalid tokene1:t2:e11:y1:ee");
    auto e = krpc::parse(err);
    ASSERT_TRUE(std::holds_alternative<krpc::Message>(e));
    EXPECT_EQ(std::get<krpc::Message>(e).code, 203);
}

TEST(KRPCNodeID, DistanceAndSharedPrefix) {
    // The expectations below rely on a default NodeID being all zero bytes.
    NodeID a, b;
    b.bytes[0] = 0x80;
    // 0x80 sets the very first bit, so the two ids share no leading bit.
    EXPECT_EQ(common_prefix_bits(a, b), 0);
    // The first byte has to be cleared again, or the prefix would stay at 0 whatever byte 2 holds.
    b.bytes[0] = 0;
    b.bytes[2] = 0x10;
    // Bytes 0 and 1 agree, which is 16 bits, and 0x10 is 00010000 with three leading zeros: 16 + 3
    // = 19.
    EXPECT_EQ(common_prefix_bits(a, b), 19);
    // An id compared with itself has no differing bit, so the result is the full length, 20 * 8.
    EXPECT_EQ(common_prefix_bits(a, a), 160);
    EXPECT_EQ(distance(a, b).bytes[2], 0x10);
    // Distances compare from the first byte on: 0x01 in byte 0 outweighs 0x10 in byte 2.
    EXPECT_LT(distance(a, b), distance(a, NodeID{{0x01}}));
}

}  // namespace
}  // namespace dht
