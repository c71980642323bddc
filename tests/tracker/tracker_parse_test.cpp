/*
 * Exercises the tracker's parsing and encoding functions directly, without a Tracker or any HTTP.
 * Queries go through parse_raw_query and then parse_announce, and each refusal is matched by its
 * exact message. The encoding tests compare complete byte strings, since bencode leaves just one
 * valid form for a given value.
 */
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "tracker/tracker.h"
#include "tracker_support.h"

namespace tracker {
namespace {

using testing::bytes20;
using testing::escape_all;

const std::string kIH = escape_all(std::string(20, 'a'));
const std::string kPID = escape_all(bytes20(1));
// Leaves out the port so that each case can add its own. It must stay below kIH and kPID, because
// these variables are initialised in order of definition.
const std::string kBase = "info_hash=" + kIH + "&peer_id=" + kPID;

// 30 is the numwant used when the query gives no usable number, and 50 is its upper limit.
util::Result<AnnounceRequest> parse(const std::string& q) {
    return parse_announce(parse_raw_query(q), "1.2.3.4", 30, 50);
}

TEST(ParseAnnounce, Refusals) {
    struct Case {
        std::string query, error;
    };
    // info_hash is checked before peer_id and peer_id before port, and the first failure decides
    // the message: the 19-byte hash is reported although peer_id is missing too, and the short
    // peer_id although the port is 0. An empty value counts as missing.
    const Case cases[] = {
        {"peer_id=" + kPID + "&port=1", "missing required parameter: info_hash"},
        {"info_hash=&peer_id=" + kPID + "&port=1", "missing required parameter: info_hash"},
        {"info_hash=" + escape_all(std::string(19, 'a')) + "&port=1", "info_hash must be 20 bytes, got 19"},
        // A hex info hash is 40 bytes of text, not the 20 raw bytes.
        {"info_hash=" + std::string(40, 'a') + "&peer_id=" + kPID + "&port=1", "info_hash must be 20 bytes, got 40"},
        {"info_hash=" + kIH + "&port=1", "missing required parameter: peer_id"},
        {"info_hash=" + kIH + "&peer_id=abc&port=0", "peer_id must be 20 bytes, got 3"},
        {kBase, "missing required parameter: port"},
        {kBase + "&port=", "missing required parameter: port"},
        {kBase + "&port=0", "invalid port: 0"},
        {kBase + "&port=65536", "invalid port: 65536"},
        {kBase + "&port=-1", "invalid port: -1"},
        {kBase + "&port=80x", "invalid port: 80x"},
        {kBase + "&port=99999999999999999999", "invalid port: 99999999999999999999"},
        {kBase + "&port=1&event=paused", "invalid event: paused"},
        {kBase + "&port=1&event=Started", "invalid event: Started"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.query);
        ASSERT_FALSE(r.ok()) << c.query;
        EXPECT_EQ(r.error().message(), c.error) << c.query;
    }
}

TEST(ParseAnnounce, AcceptedValues) {
    struct Case {
        std::string extra;
        int64_t port, numwant;
        bool compact;
        std::string event;
        int64_t left;
    };
    // A bad numwant or left does not refuse the announce. numwant is clamped to 0..50, so 500
    // gives 50 and -5 gives 0, while text or an overflowing number falls back to 30. An unreadable
    // left becomes 0. compact=1 turns compact on, but compact=true does not.
    const Case cases[] = {
        {"&port=65535", 65535, 30, false, "", 0},
        {"&port=1&port=0", 1, 30, false, "", 0},  // first value wins
        {"&port=6881&numwant=500", 6881, 50, false, "", 0},
        {"&port=6881&numwant=-5", 6881, 0, false, "", 0},
        {"&port=6881&numwant=abc", 6881, 30, false, "", 0},
        {"&port=6881&numwant=99999999999999999999", 6881, 30, false, "", 0},
        {"&port=6881&numwant=7&numwant=9", 6881, 7, false, "", 0},
        {"&port=6881&compact=1", 6881, 30, true, "", 0},
        {"&port=6881&compact=true", 6881, 30, false, "", 0},
        {"&port=6881&compact=0&compact=1", 6881, 30, false, "", 0},
        {"&port=6881&event=&left=5", 6881, 30, false, "", 5},
        {"&port=6881&event=completed&left=abc", 6881, 30, false, "completed", 0},
        {"&port=6881&event=stopped&left=9223372036854775807", 6881, 30, false, "stopped", INT64_MAX},
    };
    for (const auto& c : cases) {
        auto r = parse(kBase + c.extra);
        ASSERT_TRUE(r.ok()) << c.extra << ": " << r.error().message();
        EXPECT_EQ(r->Port, c.port) << c.extra;
        EXPECT_EQ(r->NumWant, c.numwant) << c.extra;
        EXPECT_EQ(r->Compact, c.compact) << c.extra;
        EXPECT_EQ(r->Event, c.event) << c.extra;
        EXPECT_EQ(r->Left, c.left) << c.extra;
        EXPECT_EQ(r->InfoHash, testing::hex(std::string(20, 'a')));
        EXPECT_EQ(r->PeerID, bytes20(1));
        EXPECT_EQ(r->IP, "1.2.3.4");
    }
}

TEST(ParseAnnounce, BinaryInfoHashWithPlusAndPercentBytes) {
    // Several of these bytes have a meaning in a query string, so the query must be split at & and
    // = before anything is decoded, and an escaped plus has to remain a plus rather than turn into
    // a space.
    std::string raw(20, '\0');
    raw[0] = '+';
    raw[1] = '%';
    raw[2] = '&';
    raw[3] = '\xff';
    raw[19] = '=';
    auto r = parse("info_hash=" + escape_all(raw) + "&peer_id=" + kPID + "&port=1&key=k%20y");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->InfoHash, testing::hex(raw));
    EXPECT_EQ(r->Key, "k y");
    // Clients that leave unreserved bytes as they are still decode to the same 20 bytes.
    auto mixed = parse("info_hash=aaaaaaaaaa" + escape_all(std::string(10, 'a')) + "&peer_id=" + kPID + "&port=1");
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(mixed->InfoHash, testing::hex(std::string(20, 'a')));
}

TEST(Compact, DottedIPv4AndPeerBytes) {
    struct Case {
        std::string ip;
        bool ok;
    };
    const Case cases[] = {
        {"10.0.0.5", true},   {"255.255.255.255", true}, {"0.0.0.0", true}, {"256.1.1.1", false}, {"1.2.3", false},
        {"1.2.3.4.5", false}, {"1..3.4", false},         {"::1", false},    {"1.2.3.4 ", false},  {"", false},
        {"a.b.c.d", false},   {"1.2.3.-4", false}};
    for (const auto& c : cases) EXPECT_EQ(is_dotted_i_pv4(c.ip), c.ok) << c.ip;
    // Four address bytes, then the port in big-endian order: 6881 is 0x1ae1. An address that is
    // not dotted IPv4 gives an empty string, so appending it adds nothing to a compact list.
    EXPECT_EQ(compact_peer("10.1.2.255", 6881), std::string("\x0a\x01\x02\xff\x1a\xe1", 6));
    EXPECT_EQ(compact_peer("::1", 6881), "");
}

TEST(Encode, AnnounceScrapeAndFailureBytes) {
    AnnounceResponse r;
    r.Interval = 1800;
    r.Complete = 2;
    r.Incomplete = 1;
    r.compact_peers = true;
    // With no peers, the compact form is the empty string 0: and the dictionary form the empty
    // list le. The min interval key appears only once it is non-zero.
    EXPECT_EQ(encode_announce_response(r), "d8:completei2e10:incompletei1e8:intervali1800e5:peers0:e");
    r.compact_peers = false;
    r.MinInterval = 900;
    EXPECT_EQ(encode_announce_response(r),
              "d8:completei2e10:incompletei1e8:intervali1800e12:min intervali900e5:peerslee");
    r.peer_list.push_back(DictPeer{bytes20(7), "10.0.0.1", 6881});
    EXPECT_EQ(encode_announce_response(r),
              "d8:completei2e10:incompletei1e8:intervali1800e12:min intervali900e5:peersld2:ip8:10.0.0.17:peer id20:" +
                  bytes20(7) + "4:porti6881eeee");
    EXPECT_EQ(encode_failure("Unknown info_hash"), "d14:failure reason17:Unknown info_hashe");
    EXPECT_EQ(encode_scrape_response({{"ab", ScrapeEntry{1, 1, 2}}}),
              "d5:filesd2:abd8:completei1e10:downloadedi1e10:incompletei2eeee");
    EXPECT_EQ(encode_scrape_response({}), "d5:filesdee");
}

// The 8-character prefix and 12 hex digits fill the 20 bytes, and two calls must give different
// ids.
TEST(Encode, WebSeedPeerID) {
    auto a = generateWebSeedPeerID(), b = generateWebSeedPeerID();
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a.substr(0, 8), "-QL0001-");
    EXPECT_TRUE(crypto::is_lower_hex(a.substr(8), 12));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tracker
