// The pure pieces of the Redis-backed state: key building and the reading of script replies.
#include <gtest/gtest.h>

#include "cluster/redis_limits.h"
#include "cluster/redis_swarms.h"
#include "cluster/shared_counters.h"
#include "crypto/hash.h"

namespace {

using cluster::RedisReply;
using T = RedisReply::Type;

// These three build replies by hand, so the parsers run without a Redis server. The fields are
// type, number, text and elements, and those that do not belong to the type stay empty.
RedisReply integer(long long v) { return RedisReply{T::integer, v, {}, {}}; }
RedisReply text(std::string s) { return RedisReply{T::string, 0, std::move(s), {}}; }
RedisReply array(std::vector<RedisReply> e) { return RedisReply{T::array, 0, {}, std::move(e)}; }

// A key goes in as written when it is 1 to 64 plain characters long. An empty or longer one, or
// one with a space, a zero byte or a byte such as 0xff, is hashed, and "h:" marks it as such.
TEST(BucketKey, PlainKeysStayReadableAndOthersAreHashed) {
    const std::string long_key(65, 'a');
    struct Case {
        std::string key, want;
    } cases[] = {
        {"203.0.113.7", "q:rate:upload:203.0.113.7"},
        {"2001:db8::1", "q:rate:upload:2001:db8::1"},
        {std::string(64, 'f'), "q:rate:upload:" + std::string(64, 'f')},
        {long_key, "q:rate:upload:h:" + crypto::sha256_hex(long_key)},
        {"a b", "q:rate:upload:h:" + crypto::sha256_hex("a b")},
        {std::string("a\0b", 3), "q:rate:upload:h:" + crypto::sha256_hex(std::string("a\0b", 3))},
        {"x\xff", "q:rate:upload:h:" + crypto::sha256_hex("x\xff")},
        {"", "q:rate:upload:h:" + crypto::sha256_hex("")},
    };
    for (const auto& c : cases) EXPECT_EQ(cluster::bucket_key("q:", "upload", c.key), c.want) << c.key;
    // Redis Cluster picks the slot from the text in braces alone, so keys that share this base
    // stay on one node and a script can use them together.
    EXPECT_EQ(cluster::swarm_key_base("q:", std::string(40, 'a')), "q:tracker:{" + std::string(40, 'a') + "}:");
}

TEST(AnnounceReply, PeersAreReadWithoutTheAskerAndWithinTheWantedNumber) {
    const std::string me(20, 'm'), other(20, 'o'), third(20, 't');
    // The reply is seeders, all peers, then a flat list that alternates peer ID and "address
    // port".
    auto reply = [&](std::vector<RedisReply> sample, long long seeders = 1, long long peers = 3) {
        return array({integer(seeders), integer(peers), array(std::move(sample))});
    };
    // The sample holds three peers, one of them the asker, so two are left although five were
    // wanted.
    auto got = cluster::parse_announce_reply(
        reply({text(other), text("10.0.0.1 6881"), text(me), text("10.0.0.2 1"), text(third), text("::1 65535")}), me,
        5);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->seeders, 1);
    // Leechers are the peers that are not seeders: 3 - 1 = 2.
    EXPECT_EQ(got->leechers, 2);
    ASSERT_EQ(got->peers.size(), 2u);
    EXPECT_EQ(got->peers[0].PeerID, other);
    EXPECT_EQ(got->peers[0].IP, "10.0.0.1");
    EXPECT_EQ(got->peers[0].Port, 6881);
    EXPECT_EQ(got->peers[1].IP, "::1");
    // A space divides address and port, so the colons of an IPv6 address do no harm. 65535 is the
    // highest port allowed.
    EXPECT_EQ(got->peers[1].Port, 65535);

    // Two usable peers are offered and one is wanted, so the list is cut to one.
    auto one = cluster::parse_announce_reply(
        reply({text(other), text("10.0.0.1 6881"), text(third), text("10.0.0.3 2")}), me, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->peers.size(), 1u);

    struct Bad {
        const char* name;
        RedisReply r;
    } bad[] = {
        {"not an array", integer(1)},
        {"two elements", array({integer(1), integer(1)})},
        {"odd sample", reply({text(other)})},
        {"no port", reply({text(other), text("10.0.0.1")})},
        {"port zero", reply({text(other), text("10.0.0.1 0")})},
        {"port too big", reply({text(other), text("10.0.0.1 65536")})},
        {"port with junk", reply({text(other), text("10.0.0.1 80x")})},
        {"more seeders than peers", reply({}, 4, 3)},
        {"counts as text", array({text("1"), integer(1), array({})})},
    };
    // A damaged reply is refused as a whole. Four seeders among three peers, for example, would
    // give -1 leechers.
    for (const auto& c : bad) EXPECT_FALSE(cluster::parse_announce_reply(c.r, me, 5)) << c.name;
}

// The outer result tells whether the reply could be read, the inner one whether the take was
// granted. Hence the two checks before the double dereference.
TEST(TakeReply, AFillIsReadWhenTakenAndNothingWhenRefused) {
    auto taken = cluster::parse_take_reply(array({integer(1), text("2.5")}));
    ASSERT_TRUE(taken && *taken);
    EXPECT_DOUBLE_EQ(**taken, 2.5);
    // Very small fills arrive in exponent form, so the parser must read that too.
    auto tiny = cluster::parse_take_reply(array({integer(1), text("1.0000000000000001e-05")}));
    ASSERT_TRUE(tiny && *tiny);
    EXPECT_NEAR(**tiny, 1e-5, 1e-12);
    auto refused = cluster::parse_take_reply(array({integer(0), text("0.75")}));
    ASSERT_TRUE(refused);
    // A refusal is a valid reply with no value inside; its fill of 0.75 is not passed on.
    EXPECT_FALSE(*refused);
    // The fill must be there and be a number that is neither negative nor NaN, and the flag must
    // be an integer, not the text "1".
    for (const auto& r : {array({integer(1)}), array({integer(1), text("x")}), array({integer(1), text("-1")}),
                          array({integer(1), text("nan")}), array({text("1"), text("1")}), text("1")})
        EXPECT_FALSE(cluster::parse_take_reply(r));
}

// The reply alternates a record's name with a nested list, which itself alternates counter names
// and values. An odd length at either level is an error.
TEST(CountersReply, RecordsAndTheirTotalsAreRead) {
    auto got = cluster::parse_counters_reply(
        array({text("aa"), array({text("bytes_served"), text("1024"), text("cache_hits"), text("-2")}), text("bb"),
               array({})}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["aa"]["bytes_served"], 1024);
    // Counters are signed, so a negative value is kept.
    EXPECT_EQ((*got)["aa"]["cache_hits"], -2);
    EXPECT_TRUE((*got)["bb"].empty());
    for (const auto& r : {array({text("aa")}), array({text("aa"), array({text("n")})}),
                          array({text("aa"), array({text("n"), text("1.5")})}),
                          array({text("aa"), array({text("n"), text("")})}), integer(3)})
        EXPECT_FALSE(cluster::parse_counters_reply(r));
}

}  // namespace
