// The node's bounded tables: routing buckets, the lookup's candidates, announced peers and
// the tokens that allow announcing.
#include <gtest/gtest.h>

#include "dht/dht_lookup.h"
#include "dht/dht_routing.h"
#include "dht/dht_store.h"

namespace dht {
namespace {

using namespace std::chrono_literals;

// An id sharing exactly `shared` leading bits with the all-zero id, made distinct by tag.
NodeID id_at(int shared, uint8_t tag) {
    // The bits before the marker stay zero, so the result has the wanted common prefix with the
    // zero id.
    NodeID id;
    // For shared = 10 this sets byte 1 to 0x80 >> 2 = 0x20: eight zero bits, two more, then the
    // first one bit.
    id.bytes[static_cast<std::size_t>(shared / 8)] = static_cast<uint8_t>(0x80 >> (shared % 8));
    // OR keeps a marker bit that already sits in byte 19. With the small prefixes used here the
    // tag lies far behind the marker and leaves the shared length alone.
    id.bytes[19] = static_cast<uint8_t>(id.bytes[19] | tag);
    return id;
}

// A node on an address of its own per port (one address holds one routing-table entry).
NodeInfo node(NodeID id, uint16_t port) { return {id, {0x0a000000u + port, port}}; }

TEST(RoutingTable, BucketsHoldEightAndTakeNewcomersOnlyInPlaceOfQuietNodes) {
    const auto t0 = Clock::now();
    RoutingTable table(NodeID{}, 1280);
    for (uint8_t i = 1; i <= 8; ++i) EXPECT_TRUE(table.insert(node(id_at(3, i), i), t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(table.insert(node(id_at(3, 9), 9), t0 + 1min));
    EXPECT_FALSE(table.has_room(id_at(3, 9), t0 + 1min));
    EXPECT_TRUE(table.has_room(id_at(4, 1), t0 + 1min));  // another bucket
    EXPECT_EQ(table.Size(), 8u);

    // Once quiet, the stalest node (the first one) gives way.
    const auto later = t0 + RoutingTable::kQuestionable + 1s;
    EXPECT_TRUE(table.insert(node(id_at(3, 9), 9), later));
    EXPECT_FALSE(table.contains(id_at(3, 1)));
    EXPECT_TRUE(table.contains(id_at(3, 2)));
    EXPECT_EQ(table.Size(), 8u);

    EXPECT_FALSE(table.insert(node(NodeID{}, 1), t0));     // ourselves
    EXPECT_FALSE(table.insert(node(id_at(5, 1), 0), t0));  // no port
}

TEST(RoutingTable, AKnownIDKeepsItsAddressWhileItIsFresh) {
    const auto t0 = Clock::now();
    RoutingTable table(NodeID{}, 1280);
    ASSERT_TRUE(table.insert(node(id_at(0, 1), 1000), t0));
    EXPECT_TRUE(table.insert(node(id_at(0, 1), 2000), t0 + 1s));
    EXPECT_EQ(table.all()[0].Addr.port, 1000);
    EXPECT_TRUE(table.insert(node(id_at(0, 1), 2000), t0 + RoutingTable::kQuestionable + 1s));
    EXPECT_EQ(table.all()[0].Addr.port, 2000);
}

// One IP address holds one entry, whatever ids and ports it uses, until that entry goes quiet.
TEST(RoutingTable, OneAddressHoldsOneEntry) {
    const auto t0 = Clock::now();
    const auto quiet = t0 + RoutingTable::kQuestionable + 1s;
    RoutingTable table(NodeID{}, 1280);
    const uint32_t ip = 0x0a000001;
    ASSERT_TRUE(table.insert({id_at(0, 1), {ip, 1000}}, t0));
    for (uint16_t i = 2; i < 200; ++i)
        EXPECT_FALSE(
            table.insert({id_at(i % 150, static_cast<uint8_t>(i)), {ip, static_cast<uint16_t>(1000 + i)}}, t0 + 1s));
    EXPECT_EQ(table.Size(), 1u);
    EXPECT_TRUE(table.insert({id_at(3, 9), {ip + 1, 1000}}, t0));  // another address

    // A quiet id moving onto an address a fresh node holds keeps its own address.
    ASSERT_TRUE(table.insert({id_at(0, 1), {ip, 1000}}, t0 + 10min));
    EXPECT_TRUE(table.insert({id_at(3, 9), {ip, 2000}}, quiet));
    EXPECT_EQ(table.closest(id_at(3, 9), 1)[0].addr.ip, ip + 1);

    // Once the holder is quiet, a newcomer takes the address over and the holder is gone.
    const auto later = t0 + 10min + RoutingTable::kQuestionable + 1s;
    EXPECT_TRUE(table.insert({id_at(7, 1), {ip, 3000}}, later));
    EXPECT_FALSE(table.contains(id_at(0, 1)));
    EXPECT_EQ(table.Size(), 2u);
    table.remove(id_at(7, 1));
    EXPECT_TRUE(table.insert({id_at(8, 1), {ip, 3000}}, later));  // freed by Remove
    EXPECT_EQ(table.remove_seen_before(later - 1s), 1u);
    EXPECT_TRUE(table.insert({id_at(9, 1), {ip + 1, 1}}, later));  // freed by RemoveSeenBefore
}

TEST(RoutingTable, ClosestIsOrderedByDistanceAndTheWholeTableIsBounded) {
    const auto now = Clock::now();
    RoutingTable table(NodeID{}, 5);
    for (int shared = 0; shared < 10; ++shared)
        table.insert(node(id_at(shared, 0), static_cast<uint16_t>(100 + shared)), now);
    EXPECT_EQ(table.Size(), 5u);
    auto closest = table.closest(NodeID{}, 3);
    ASSERT_EQ(closest.size(), 3u);
    EXPECT_EQ(closest[0].id, id_at(4, 0));
    EXPECT_EQ(closest[2].id, id_at(2, 0));

    EXPECT_EQ(table.remove_seen_before(now - 1s), 5u);
    EXPECT_EQ(table.seen_before(now).size(), 5u);
    EXPECT_EQ(table.remove_seen_before(now), 0u);
    EXPECT_EQ(table.Size(), 0u);
}

TEST(Lookup, WalksTowardsTheTargetAndReportsTheClosestTokens) {
    const NodeID target{};
    // Seed far away; each answer names a closer node.
    Lookup lookup(target, {node(id_at(0, 0), 1)});
    auto first = lookup.next();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(lookup.next().empty());  // the only candidate is in flight
    lookup.on_answer(first[0].id, {node(id_at(10, 0), 2), node(id_at(20, 0), 3)}, "t1", {});
    auto second = lookup.next();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].id, id_at(20, 0));
    lookup.on_answer(id_at(20, 0), {}, "t3", {{0x01020304, 6881}});
    EXPECT_FALSE(lookup.done());
    lookup.on_failure(id_at(10, 0));
    EXPECT_TRUE(lookup.done());

    auto closest = lookup.closest(8);
    ASSERT_EQ(closest.size(), 2u);
    EXPECT_EQ(closest[0].first.id, id_at(20, 0));
    EXPECT_EQ(closest[0].second, "t3");
    EXPECT_EQ(lookup.Peers().size(), 1u);
    EXPECT_EQ(lookup.answered(), 2u);

    // Answers from nodes not asked are ignored.
    lookup.on_answer(id_at(30, 0), {}, "x", {});
    EXPECT_EQ(lookup.answered(), 2u);
}

TEST(Lookup, EndsWhenNothingIsLeftToAsk) {
    Lookup empty(NodeID{}, {});
    EXPECT_TRUE(empty.next().empty());
    EXPECT_TRUE(empty.done());

    std::vector<NodeInfo> seeds;
    for (uint8_t i = 0; i < 40; ++i) seeds.push_back(node(id_at(i, 0), static_cast<uint16_t>(i + 1)));
    Lookup lookup(NodeID{}, seeds);
    std::size_t asked = 0;
    for (auto next = lookup.next(); !next.empty(); next = lookup.next())
        for (const auto& n : next) {
            lookup.on_failure(n.id);
            ++asked;
        }
    EXPECT_TRUE(lookup.done());
    EXPECT_LE(asked, Lookup::kWidth);
    EXPECT_TRUE(lookup.closest(8).empty());
}

TEST(PeerStore, BoundsPeersPerHashAndHashesAndExpiresThem) {
    const auto t0 = Clock::now();
    PeerStore store(2, 3, 30min);
    const NodeID h1 = id_at(1, 0), h2 = id_at(2, 0), h3 = id_at(3, 0);
    for (uint16_t p = 1; p <= 4; ++p) store.add(h1, {0x7f000000u + p, p}, t0 + std::chrono::seconds(p));
    auto peers = store.Get(h1, 10, t0 + 10s);
    ASSERT_EQ(peers.size(), 3u);  // the oldest (port 1) gave way
    EXPECT_EQ(peers[0].port, 4);
    EXPECT_EQ(store.Get(h1, 2, t0 + 10s).size(), 2u);

    store.add(h2, {0x7f000001, 9}, t0 + 20s);
    store.add(h1, {0x7f000004, 4}, t0 + 21s);  // h1 is now the most recent
    store.add(h3, {0x7f000001, 9}, t0 + 22s);  // h2 gives way
    EXPECT_EQ(store.hashes(), 2u);
    EXPECT_TRUE(store.Get(h2, 10, t0 + 23s).empty());
    EXPECT_EQ(store.Get(h3, 10, t0 + 23s).size(), 1u);

    // Peers announced 30 minutes ago are gone; h1 keeps its re-announced peer.
    EXPECT_TRUE(store.Get(h3, 10, t0 + 22s + 30min).empty());
    EXPECT_EQ(store.expire(t0 + 21s + 30min - 1s), 2u);
    EXPECT_EQ(store.expire(t0 + 22s + 30min), 0u);
}

// One address has one peer per hash and a bound on its peers in all, so its announces cannot
// push out other addresses' peers.
TEST(PeerStore, OneAddressCannotPushOthersOut) {
    const auto t0 = Clock::now();
    PeerStore store(4, 3, 30min, 2);
    const NodeID h1 = id_at(1, 0), h2 = id_at(2, 0), h3 = id_at(3, 0);
    const uint32_t hostile = 0x0a000001, other = 0x0a000002;
    EXPECT_TRUE(store.add(h1, {other, 1}, t0));
    for (uint16_t p = 1; p <= 50; ++p) EXPECT_TRUE(store.add(h1, {hostile, p}, t0 + std::chrono::seconds(p)));
    auto peers = store.Get(h1, 10, t0 + 1min);
    ASSERT_EQ(peers.size(), 2u);  // a new port replaced the address's old one
    EXPECT_EQ(peers[0], (Endpoint{hostile, 50}));

    EXPECT_TRUE(store.add(h2, {hostile, 1}, t0 + 1min));
    EXPECT_FALSE(store.add(h3, {hostile, 1}, t0 + 1min));  // its third peer
    EXPECT_EQ(store.hashes(), 2u);
    EXPECT_TRUE(store.add(h2, {hostile, 2}, t0 + 2min));  // a refresh is not a new peer
    EXPECT_TRUE(store.add(h3, {other, 1}, t0 + 2min));

    // Expiry gives the address its room back.
    store.expire(t0 + 31min + 30s);
    EXPECT_TRUE(store.add(h3, {hostile, 1}, t0 + 32min));
}

TEST(TokenIssuer, TokensAreBoundToTheAddressAndLastOneRotation) {
    const auto t0 = Clock::now();
    TokenIssuer tokens(t0);
    const std::string a("\x7f\x00\x00\x01", 4), b("\x7f\x00\x00\x02", 4);
    const std::string token = tokens.issue(a, t0);
    struct Case {
        const char* name;
        std::string address;
        Clock::duration later;
        bool ok;
    };
    const Case cases[] = {
        {"same address", a, 1s, true},
        {"other address", b, 1s, false},
        {"after one rotation", a, TokenIssuer::kRotation + 1s, true},
        {"after two rotations", a, 2 * TokenIssuer::kRotation + 2s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens.check(token, c.address, t0 + c.later), c.ok);
    }
    EXPECT_FALSE(tokens.check("", a, t0 + 2 * TokenIssuer::kRotation + 3s));
}

}  // namespace
}  // namespace dht
