// The DHT node on a real UDP port, driven by plain sockets playing other nodes.
#include <gtest/gtest.h>

#include "crypto/hash.h"

#include <thread>

#include "dht_support.h"
#include "torrent/bencode.h"

namespace dht {
namespace {

using dhttest::UdpPeer;
using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using torrent::Dict;

// Raw bytes, as they travel in a datagram; Announce and stored_entry are given the hex form of the
// same hash.
const std::string kHash(20, 'h');

// The same seed gives the same id in each test, and different seeds differ in byte 0 already,
// since multiplying by the odd number 31 modulo 256 maps no two seeds to one value. Seed 1 starts
// 31, 38, 45.
NodeID random_id(uint8_t seed) {
    NodeID id;
    for (std::size_t i = 0; i < NodeIDLength; ++i) id.bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return id;
}

// The caller picks the transaction id, so an answer can be matched to its query.
std::string query(std::string t, std::string method, Dict args) {
    return torrent::encode(Dict{{"a", std::move(args)}, {"q", std::move(method)}, {"t", std::move(t)}, {"y", "q"}});
}

// Polls until the condition holds or two seconds pass.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 200; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so a condition met during that sleep still counts.
    return f();
}

// Each test begins with a running node under the default configuration. A test that needs other
// settings calls start again, which replaces that node.
class NodeTest : public testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override {
        // Null when make_node gave nothing, in which case there is nothing to stop.
        if (node_) {
            node_->Stop();
            (void)node_->Close();
        }
    }
    void start(config::DHTConfig cfg) {
        // Stops and closes the node already running before the pointer is overwritten.
        if (node_) TearDown();
        node_ = dhttest::make_node(std::move(cfg));
        ASSERT_TRUE(node_);
        ASSERT_TRUE(node_->Start().ok());
    }
    std::string id(const UdpPeer&, uint8_t seed) const { return random_id(seed).str(); }

    std::shared_ptr<DHT> node_;
};

TEST_F(NodeTest, AnswersEachDatagramAsKRPCSaysAndCountsIt) {
    UdpPeer peer;
    const std::string me = random_id(1).str();
    const std::string full = query("aa", "ping", {{"id", me}});
    struct Case {
        const char* name;
        std::string datagram;
        // Also decides how long the test listens: up to two seconds for an expected answer, 200 ms
        // to establish silence.
        char kind;                  // 'r', 'e' or 0 for no answer
        int64_t code = 0;           // errors
        const char* key = nullptr;  // a key the response carries
    };
    // Errors 203 and 204 separate a query that is wrong in itself from a method the node does not
    // know. The last four datagrams get no answer: three are not readable as bencode, and the
    // response matches no query the node sent.
    const Case cases[] = {
        {"ping", full, 'r'},
        {"find_node", query("ab", "find_node", {{"id", me}, {"target", kHash}}), 'r', 0, "nodes"},
        {"get_peers without peers", query("ac", "get_peers", {{"id", me}, {"info_hash", kHash}}), 'r', 0, "nodes"},
        {"get_peers issues a token", query("ad", "get_peers", {{"id", me}, {"info_hash", kHash}}), 'r', 0, "token"},
        {"announce_peer with a wrong token",
         query("ae", "announce_peer", {{"id", me}, {"info_hash", kHash}, {"port", 6881}, {"token", "forged"}}), 'e',
         203},
        {"unknown method", query("af", "vote", {{"id", me}}), 'e', 204},
        {"short id", query("ag", "ping", {{"id", "x"}}), 'e', 203},
        {"missing arguments", torrent::encode(Dict{{"q", "ping"}, {"t", "ah"}, {"y", "q"}}), 'e', 203},
        {"not bencode", "GET / HTTP/1.1\r\n\r\n", 0},
        {"truncated", full.substr(0, full.size() / 2), 0},
        {"empty", "", 0},
        {"unmatched response", krpc::encode_response("zz", random_id(2)), 0},
    };
    // The count is taken as a baseline, so the test does not depend on what arrived earlier.
    uint64_t received = node_->GetStats().PacketsReceived;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.send(node_->Port(), c.datagram);
        auto answer = peer.recv(c.kind ? 2000ms : 200ms);
        // Datagrams that are refused or ignored count as well, the zero-length one included, since
        // UDP delivers it as a datagram of its own.
        ++received;
        // Polled because a silent case gives no sign of when the node has dealt with the datagram.
        EXPECT_TRUE(eventually([&] { return node_->GetStats().PacketsReceived == received; }));
        if (c.kind == 0) {
            EXPECT_FALSE(answer.has_value());
            continue;
        }
        auto m = dhttest::parse(answer);
        if (c.kind == 'r') {
            EXPECT_EQ(m.kind, krpc::Kind::response);
            EXPECT_EQ(m.id, node_->ID());
            if (c.key) {
                // A bencoded key follows its length and a colon, as in "5:nodes", so the colon
                // keeps the search from matching in the middle of a longer key.
                EXPECT_NE(answer->find(std::string(":") + c.key), std::string::npos) << *answer;
            }
        } else {
            EXPECT_EQ(m.kind, krpc::Kind::error);
            EXPECT_EQ(m.code, c.code);
        }
        // The expected id is decoded from the datagram just sent. This works only because the
        // unanswered cases, some of which do not decode, have left the loop above. The short id
        // and missing arguments cases show that a refused query still gets its own id back.
        EXPECT_EQ(m.t, torrent::decode(c.datagram)->find("t")->as_string());
    }
}

TEST_F(NodeTest, AnnouncedPeersComeBackFromGetPeers) {
    // Three loopback addresses make three separate parties, which matters because a token is tied
    // to the address that asked for it.
    UdpPeer announcer, other("127.0.0.2"), asker("127.0.0.3");
    auto token_for = [&](const UdpPeer& p) {
        return dhttest::parse(
                   p.ask(node_->Port(), query("t1", "get_peers", {{"id", random_id(3).str()}, {"info_hash", kHash}})))
            .token;
    };
    // Fetched with get_peers first, as an announcement must carry a token from an earlier reply to
    // the same address.
    const std::string token = token_for(announcer);
    ASSERT_FALSE(token.empty());

    // A token is good for the address it was given to only.
    auto stolen = dhttest::parse(other.ask(
        node_->Port(), query("t2", "announce_peer",
                             {{"id", random_id(4).str()}, {"info_hash", kHash}, {"port", 7000}, {"token", token}})));
    // The token itself is genuine; it is refused because it arrives from another address than the
    // one it was issued to.
    EXPECT_EQ(stolen.code, 203);

    auto ok = dhttest::parse(announcer.ask(
        node_->Port(), query("t3", "announce_peer",
                             {{"id", random_id(3).str()}, {"info_hash", kHash}, {"port", 6881}, {"token", token}})));
    EXPECT_EQ(ok.kind, krpc::Kind::response);
    // Asked for under id 3 and used below under id 4: the node ties the token to the address, not
    // to the id.
    const std::string other_token = token_for(other);
    // implied_port makes the node take the port the datagram came from. The explicit port 1 must
    // be ignored, so the list below shows this socket's own port.
    auto implied = dhttest::parse(other.ask(node_->Port(), query("t4", "announce_peer",
                                                                 {{"id", random_id(4).str()},
                                                                  {"implied_port", 1},
                                                                  {"info_hash", kHash},
                                                                  {"port", 1},
                                                                  {"token", other_token}})));
    EXPECT_EQ(implied.kind, krpc::Kind::response);

    auto peers = dhttest::parse(
        asker.ask(node_->Port(), query("t5", "get_peers", {{"id", random_id(5).str()}, {"info_hash", kHash}})));
    std::vector<std::string> got;
    for (const auto& v : peers.values) got.push_back(v.str());
    // Sorted because the test does not fix the order in which the node lists peers.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1:6881", "127.0.0.2:" + std::to_string(other.port())}));
    // Known peers take the place of nodes in the reply; nodes are named when there are no peers,
    // as the table of cases above shows.
    EXPECT_TRUE(peers.nodes.empty());
}

TEST_F(NodeTest, GetPeersForOurOwnTorrentNamesOurSeedFirst) {
    // The first octet is the high byte, so 0x0a becomes the 10 in the address expected below.
    node_->set_self_address(0x0a010203);
    node_->Announce(crypto::to_hex(kHash), 6881);
    // Announce only queues the hash and a worker stores it later, so asking at once could find
    // nothing.
    ASSERT_TRUE(eventually([&] { return node_->stored_entry(crypto::to_hex(kHash)).has_value(); }));
    UdpPeer asker("127.0.0.3");
    auto peers = dhttest::parse(
        asker.ask(node_->Port(), query("s1", "get_peers", {{"id", random_id(5).str()}, {"info_hash", kHash}})));
    // Nobody else has announced this hash, so the one value is the node's own seed.
    ASSERT_EQ(peers.values.size(), 1u);
    EXPECT_EQ(peers.values[0].str(), "10.1.2.3:6881");
    // An asker that is given peers still gets a token and can go on to announce itself.
    EXPECT_FALSE(peers.token.empty());
}

TEST_F(NodeTest, NodesThatContactItJoinTheRoutingTableAndAreNamedToOthers) {
    UdpPeer a, b("127.0.0.2");
    // ask waits for the reply, so the node has handled this ping before the next datagram is sent.
    dhttest::parse(a.ask(node_->Port(), query("p1", "ping", {{"id", random_id(10).str()}})));
    // A read-only node is not put into the table.
    auto ro = torrent::encode(
        Dict{{"a", Dict{{"id", random_id(11).str()}}}, {"q", "ping"}, {"ro", 1}, {"t", "p2"}, {"y", "q"}});
    dhttest::parse(b.ask(node_->Port(), ro));
    // Has to be read before the next query: b sends that one without the ro flag and so joins the
    // table.
    EXPECT_EQ(node_->GetStats().NodesInTable, 1);

    auto found = dhttest::parse(
        b.ask(node_->Port(), query("f1", "find_node", {{"id", random_id(11).str()}, {"target", random_id(10).str()}})));
    // b has joined by asking, or is about to, but is not named to itself, which leaves a.
    ASSERT_EQ(found.nodes.size(), 1u);
    EXPECT_EQ(found.nodes[0].id, random_id(10));
    EXPECT_EQ(found.nodes[0].addr, a.endpoint());
    // The asker is not told about itself.
    auto self = dhttest::parse(
        a.ask(node_->Port(), query("f2", "find_node", {{"id", random_id(10).str()}, {"target", random_id(10).str()}})));
    // The table holds a and b by now. Although the target is a's own id, a is left out and b alone
    // is named.
    ASSERT_EQ(self.nodes.size(), 1u);
    EXPECT_EQ(self.nodes[0].addr, b.endpoint());
}

TEST_F(NodeTest, DatagramsFromManyAddressesLeaveTheTablesBounded) {
    // Both limits are set far below the 300 addresses that follow, so entries have to be refused
    // or replaced.
    config::DHTConfig cfg;
    cfg.max_nodes = 20;
    cfg.max_torrents = 5;
    start(cfg);
    const std::string first_hash(20, '\x01');
    for (int i = 0; i < 300; ++i) {
        // Gives each round its own loopback address: i = 0 ends in 1.1, i = 199 in 1.200 and i =
        // 200 in 2.1. The limits per address therefore stay out of play and the table limits are
        // what is tested.
        UdpPeer p("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
        NodeID hash;
        // The cast wraps at 256, so i = 255 gives 0 and i = 256 gives 1 again. 300 rounds make 256
        // different hashes, still far more than the 5 torrents allowed.
        hash.bytes[0] = static_cast<uint8_t>(i + 1);
        const auto token =
            dhttest::parse(p.ask(node_->Port(),
                                 query("g", "get_peers",
                                       {{"id", random_id(static_cast<uint8_t>(i)).str()}, {"info_hash", hash.str()}})))
                .token;
        p.ask(node_->Port(), query("a", "announce_peer",
                                   {{"id", random_id(static_cast<uint8_t>(i)).str()},
                                    {"info_hash", hash.str()},
                                    {"port", 6881},
                                    {"token", token}}));
    }
    EXPECT_LE(node_->GetStats().NodesInTable, 20);
    // Without a lower bound, a table that accepted nobody would pass as well.
    EXPECT_GT(node_->GetStats().NodesInTable, 0);
    UdpPeer asker;
    // The first hashes gave way to later ones.
    auto old = dhttest::parse(
        asker.ask(node_->Port(), query("o", "get_peers", {{"id", random_id(1).str()}, {"info_hash", first_hash}})));
    EXPECT_TRUE(old.values.empty());
    NodeID last;
    // The same wrap as in the loop: 300 becomes 44, the hash announced in the final round, i =
    // 299.
    last.bytes[0] = static_cast<uint8_t>(300);
    auto recent = dhttest::parse(
        asker.ask(node_->Port(), query("n", "get_peers", {{"id", random_id(1).str()}, {"info_hash", last.str()}})));
    EXPECT_EQ(recent.values.size(), 1u);
}

// One hostile address, however many sockets, ids and queries it uses, gets no more than its
// own share: its query bucket, one routing-table entry, its bound of announced peers. Another
// address is answered and kept meanwhile.
TEST_F(NodeTest, OneAddressGetsOnlyItsShare) {
    struct Case {
        const char* name;
        config::DHTConfig cfg;
        // Runs first, against a freshly started node that already holds one peer announced by the
        // other address.
        std::function<void(DHT&)> attack;  // from 127.0.0.9
        // Runs after the attack and gets the other address's original socket, so its endpoint is
        // still the one that was announced.
        std::function<void(DHT&, const UdpPeer& other)> check;
    };
    // Queries sent from one socket in rounds of 25, and the answers they got.
    auto flood = [](DHT& d, int queries, std::chrono::steady_clock::duration& took) {
        UdpPeer p("127.0.0.9");
        int answers = 0;
        const auto start = std::chrono::steady_clock::now();
        // The inner loop advances the counter in steps of 25, so the number of queries should be a
        // multiple of 25 for the total to be exact; 2000 makes 80 rounds.
        for (int sent = 0; sent < queries;) {
            for (int i = 0; i < 25; ++i, ++sent)
                p.send(d.Port(), query("f" + std::to_string(sent), "get_peers",
                                       {{"id", random_id(9).str()}, {"info_hash", kHash}}));
            while (p.recv(50ms)) ++answers;
        }
        // Includes the 50 ms of silence that ends each round, so 80 rounds last at least 4
        // seconds. The bucket refills during that time, and the caller needs the figure to work
        // out how many answers are allowed.
        took = std::chrono::steady_clock::now() - start;
        return answers;
    };
    // Query limits high enough never to be reached, so that in the cases using this configuration
    // the bounds on table entries and announced peers are what holds the address back.
    config::DHTConfig lenient;
    lenient.max_queries_per_ip = 100000;
    lenient.query_burst_per_ip = 100000;
    lenient.max_announced_per_ip = 10;
    const Case cases[] = {
        {"a flood of get_peers from one socket gets at most the bucket",
         {},
         [&](DHT& d) {
             std::chrono::steady_clock::duration took{};
             const int answers = flood(d, 2000, took);
             const double seconds = std::chrono::duration<double>(took).count();
             // A full bucket under the default settings holds 100 queries, so the first 100 must
             // be answered however fast they come.
             EXPECT_GE(answers, 100) << "the burst is answered";
             // The burst of 100, then 50 for each second that passed, with 5 spare for timing.
             // Over 4 seconds that allows 100 + 200 + 5 = 305 answers out of 2000.
             EXPECT_LE(answers, 100 + static_cast<int>(50 * seconds) + 5) << "over " << seconds << " s";
             // Unanswered queries must show up as dropped, again with 5 spare: 305 answers call
             // for at least 1690.
             EXPECT_GE(d.GetStats().queries_dropped, static_cast<uint64_t>(2000 - answers - 5));
         },
         [](DHT& d, const UdpPeer& other) {
             // Sent straight after the flood, from an address whose bucket is its own and
             // therefore not drained.
             EXPECT_EQ(dhttest::parse(other.ask(d.Port(), query("o", "ping", {{"id", random_id(20).str()}}))).kind,
                       krpc::Kind::response);
         }},
        {"one address under many ids and ports takes one routing-table slot", lenient,
         [](DHT& d) {
             for (int i = 0; i < 200; ++i) {
                 // A new socket in each round, along with a new id from seeds 30 to 229, so the
                 // address is the only thing the 200 senders have in common.
                 UdpPeer p("127.0.0.9");
                 p.ask(d.Port(), query("p", "ping", {{"id", random_id(static_cast<uint8_t>(30 + i)).str()}}));
             }
         },
         [](DHT& d, const UdpPeer& other) {
             other.ask(d.Port(), query("o", "ping", {{"id", random_id(20).str()}}));
             // One entry for the attacking address and one for the other.
             EXPECT_TRUE(eventually([&] { return d.GetStats().NodesInTable == 2; }))
                 << d.GetStats().NodesInTable << " nodes";
         }},
        {"announces from one address keep within its bound and leave others' peers", lenient,
         [](DHT& d) {
             UdpPeer p("127.0.0.9");
             // One token serves for the hashes below too: it was issued in answer to a query about
             // kHash, yet it is accepted with others from the same address.
             const auto token =
                 dhttest::parse(
                     p.ask(d.Port(), query("g", "get_peers", {{"id", random_id(9).str()}, {"info_hash", kHash}})))
                     .token;
             int refused = 0;
             for (int i = 0; i < 300; ++i) {
                 NodeID hash;
                 // The index is spread over two bytes, because one byte would repeat after 256
                 // rounds; i = 299 gives 0x2b and 0x01.
                 hash.bytes[0] = static_cast<uint8_t>(i);
                 hash.bytes[1] = static_cast<uint8_t>(i >> 8);
                 auto a = dhttest::parse(p.ask(d.Port(), query("a", "announce_peer",
                                                               {{"id", random_id(9).str()},
                                                                {"info_hash", hash.str()},
                                                                {"port", 1000 + i},
                                                                {"token", token}})));
                 if (a.kind == krpc::Kind::error) ++refused;
             }
             // The bound is 10 announced peers for an address, so the first ten hashes are
             // accepted and the other 290 get an error.
             EXPECT_EQ(refused, 300 - 10);
             // Many ports under the other address's hash hold one slot of its two.
             for (int i = 0; i < 50; ++i)
                 p.ask(d.Port(),
                       query("k", "announce_peer",
                             {{"id", random_id(9).str()}, {"info_hash", kHash}, {"port", 2000 + i}, {"token", token}}));
         },
         [](DHT& d, const UdpPeer& other) {
             auto got = dhttest::parse(
                 other.ask(d.Port(), query("o", "get_peers", {{"id", random_id(20).str()}, {"info_hash", kHash}})));
             ASSERT_EQ(got.values.size(), 1u) << "the hostile address already has its ten peers";
             // The peer was announced with implied_port, so its address and port are those of the
             // socket itself.
             EXPECT_EQ(got.values[0], other.endpoint());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because the table of cases is const and the peer limit is added to each
        // configuration.
        auto cfg = c.cfg;
        // Two slots per torrent leave one free beside the other address's peer, so an announcement
        // by the attacker under kHash would show up as a second value.
        cfg.max_peers_per_torrent = 2;
        // Replaces the node, so no bucket, table entry or peer carries over from the previous
        // case.
        start(cfg);
        UdpPeer other("127.0.0.10");
        // The other address announces kHash first: its peer must survive the attack.
        const auto token =
            dhttest::parse(
                other.ask(node_->Port(), query("g", "get_peers", {{"id", random_id(20).str()}, {"info_hash", kHash}})))
                .token;
        dhttest::parse(other.ask(
            node_->Port(),
            query("a", "announce_peer",
                  {{"id", random_id(20).str()}, {"info_hash", kHash}, {"implied_port", 1}, {"token", token}})));
        c.attack(*node_);
        c.check(*node_, other);
    }
}

TEST_F(NodeTest, BootstrapPingsEachResolvableNodeAndLearnsItsNeighbours) {
    UdpPeer router, neighbour("127.0.0.5");
    config::DHTConfig cfg;
    // An entry that cannot be used costs no look-up, so the summary below comes at once.
    cfg.bootstrap_nodes = {"no-port-given", "127.0.0.1:" + std::to_string(router.port())};
    // Has to precede start, since the log lines checked at the end are written while the node
    // starts up.
    CaptureStderr();
    start(cfg);

    uint16_t from = 0;
    auto ping = dhttest::parse(router.recv(5000ms, &from));
    EXPECT_EQ(ping.method, "ping");
    // The ping leaves from the port the node listens on, so a reply to its sender reaches the
    // node.
    EXPECT_EQ(from, node_->Port());
    // One of the two entries has no port and is never contacted, so one packet is right. This is
    // checked before the router replies, because the reply makes the node send find_node.
    EXPECT_TRUE(eventually([&] { return node_->GetStats().PacketsSent == 1; }));
    // The reply repeats the ping's transaction id; without a match the node would ignore it.
    router.send(node_->Port(), krpc::encode_response(ping.t, random_id(20)));

    // The router is asked for nodes near us; the one it names is pinged and joins too.
    auto find = dhttest::parse(router.recv());
    EXPECT_EQ(find.method, "find_node");
    // Looking for its own id brings back the nodes closest to itself.
    EXPECT_EQ(find.target, node_->ID());
    // The neighbour is known to the node only through this entry, so a ping arriving there shows
    // that the router's nodes list was read and used.
    const NodeInfo n{random_id(21), neighbour.endpoint()};
    router.send(node_->Port(), krpc::encode_response(find.t, random_id(20), Dict{{"nodes", encode_nodes({&n, 1})}}));
    auto ping2 = dhttest::parse(neighbour.recv());
    EXPECT_EQ(ping2.method, "ping");
    neighbour.send(node_->Port(), krpc::encode_response(ping2.t, random_id(21)));
    // The router and the neighbour, each of which has answered a ping.
    EXPECT_TRUE(eventually([&] { return node_->GetStats().NodesInTable == 2; }));

    // Ends the capture, so it comes after the exchange, when the start lines have long been
    // written.
    const std::string log = GetCapturedStderr();
    // Names that do not resolve are told in one line.
    EXPECT_NE(log.find("Could not resolve 1 of 2 DHT bootstrap nodes: no-port-given (missing port in address)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DHT node started on port " + std::to_string(node_->Port()) + " with ID " + node_->ID().hex()),
              std::string::npos);
}

TEST_F(NodeTest, ANameWhoseLookUpHangsDoesNotHoldBackAnAddress) {
    // Without a network, looking up a name can take many seconds; the address listed after
    // it is pinged at once all the same.
    UdpPeer router;
    config::DHTConfig cfg;
    // The invalid top-level domain is reserved and never resolves. The name stands first on
    // purpose: looked up in turn, it would delay the address behind it.
    cfg.bootstrap_nodes = {"no-such-host.invalid:6881", "127.0.0.1:" + std::to_string(router.port())};
    start(cfg);
    // Two seconds is the point of the test: a node that waited for a slow look-up first would miss
    // it.
    EXPECT_EQ(dhttest::parse(router.recv(2000ms)).method, "ping");
}

TEST_F(NodeTest, AnnouncementsLookUpTheClosestNodesAndAnnounceToThem) {
    UdpPeer near_node("127.0.0.6"), far_node("127.0.0.7");
    NodeID hash;
    hash.bytes.fill(0x55);
    NodeID near_id = hash, far_id = hash;
    // Flipping the last bit gives distance 1 and 159 shared bits.
    near_id.bytes[19] ^= 1;
    // Flipping the first bit leaves no shared prefix, so this node is as good as a stranger to the
    // hash. It is still among the closest, since the table holds just two.
    far_id.bytes[0] ^= 0x80;
    // Both contact the node first, so both are in its table.
    dhttest::parse(near_node.ask(node_->Port(), query("p", "ping", {{"id", near_id.str()}})));
    dhttest::parse(far_node.ask(node_->Port(), query("p", "ping", {{"id", far_id.str()}})));

    // Port 6999 is used nowhere else here, so finding it in the datagrams below shows that it came
    // from this call.
    node_->Announce(hash.hex(), 6999);
    // Each is asked for the hash's peers and answers with a token; each then gets the
    // announcement with its own token and the announced port.
    for (auto* p : {&near_node, &far_node}) {
        // Both sockets must receive get_peers and reply before the announcements are read, since a
        // node can be announced to only once its token is known.
        auto gp = dhttest::parse(p->recv());
        ASSERT_EQ(gp.method, "get_peers");
        EXPECT_EQ(gp.info_hash, hash);
        const std::string token = p == &near_node ? "near" : "far";
        p->send(node_->Port(), krpc::encode_response(gp.t, p == &near_node ? near_id : far_id, Dict{{"token", token}}));
    }
    for (auto* p : {&near_node, &far_node}) {
        auto ap = dhttest::parse(p->recv());
        ASSERT_EQ(ap.method, "announce_peer");
        EXPECT_EQ(ap.info_hash, hash);
        EXPECT_EQ(ap.port, 6999);
        // The two tokens differ, so a node that mixed them up, or reused one for both, fails here.
        EXPECT_EQ(ap.token, p == &near_node ? "near" : "far");
    }
    // The node keeps an entry for its own announcement as well, under the loopback address because
    // this test sets no other.
    EXPECT_EQ(node_->stored_entry(hash.hex()), Endpoint({0x7f000001, 6999}).compact());
}

TEST_F(NodeTest, AnnouncingAHashAgainReplacesItsEntryAndStoredItemsFollowMaintenance) {
    // The key is plain text here: a string that is no 40-digit hash still gets a stored entry of
    // its own.
    node_->Announce("abc", 6881);
    node_->Announce("abc", 6882);
    // Waits for the second port in particular, as the worker may have stored just the first when
    // the polling begins.
    EXPECT_TRUE(eventually([&] { return node_->stored_entry("abc") == Endpoint({0x7f000001, 6882}).compact(); }));
    // An entry exists already, but this figure is brought up to date by run_maintenance and not by
    // the store itself.
    EXPECT_EQ(node_->GetStats().StoredItems, 0);
    CaptureStderr();
    node_->run_maintenance();
    EXPECT_NE(GetCapturedStderr().find("DHT maintenance: 0 nodes in routing table, 1 stored items"), std::string::npos);
    EXPECT_EQ(node_->GetStats().StoredItems, 1);
}

TEST(DHTQueue, TheHundredAndFirstAnnouncementWaitingIsDropped) {
    // Made without the NodeTest fixture, whose SetUp would start the worker and let it empty the
    // queue.
    auto node = dhttest::make_node();
    ASSERT_TRUE(node);
    // Not started: the worker takes nothing from the queue.
    CaptureStderr();
    // hash0 to hash99 are the hundred that fit; hash100 is the 101st and finds the queue full.
    // Announce returns nothing, so the log is where the drop shows.
    for (int i = 0; i < 101; ++i) node->Announce("hash" + std::to_string(i), 6881);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Queued announce for torrent hash99\n"), std::string::npos);
    EXPECT_EQ(log.find("Queued announce for torrent hash100\n"), std::string::npos);
    EXPECT_NE(log.find("Announce queue full, dropping announce for hash100\n"), std::string::npos);
    // Starting afterwards lets the worker take what had been waiting, which shows that
    // announcements queued before the start are kept.
    ASSERT_TRUE(node->Start().ok());
    EXPECT_TRUE(eventually([&] { return node->stored_entry("hash99").has_value(); }));
    // Looked up once hash99, the last one accepted, has been stored.
    EXPECT_FALSE(node->stored_entry("hash100").has_value());
    node->Stop();
    (void)node->Close();
}

TEST(DHTStop, NoDatagramIsReadAfterStopAndThePortIsFreeAfterClose) {
    auto node = dhttest::make_node();
    ASSERT_TRUE(node && node->Start().ok());
    UdpPeer peer;
    // The round trip shows that the node was reading before the stop, and it accounts for the
    // single packet counted below.
    dhttest::parse(peer.ask(node->Port(), query("p", "ping", {{"id", random_id(1).str()}})));
    node->Stop();
    // Sent between Stop and Close, when the node has ceased to read but has not yet given up its
    // socket.
    peer.send(node->Port(), query("q", "ping", {{"id", random_id(1).str()}}));
    EXPECT_FALSE(peer.recv(300ms).has_value());
    // Still the one ping from before the stop: the second datagram was not even counted.
    EXPECT_EQ(node->GetStats().PacketsReceived, 1u);
    ASSERT_TRUE(node->Close().ok());
    EXPECT_FALSE(node->has_socket());

    config::DHTConfig cfg;
    // Port() goes on giving the number after Close, so the new node can ask for exactly the same
    // port.
    cfg.port = node->Port();
    // Creating a node takes the port already, without Start, so success here means that Close
    // released it.
    auto again = NewDHT(cfg);
    EXPECT_TRUE(again.ok()) << again.error().message();
    // This node was never started, so it needs closing but no Stop.
    if (again.ok()) (void)(*again)->Close();
}

}  // namespace
}  // namespace dht
