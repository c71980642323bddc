/*
 * Drives a WebTorrent signalling tracker in memory, with fake peers in place of sockets, a clock
 * the tests move by hand and a relay that records what it is given. A message leaves the fixture
 * as JSON text, goes through the tracker's message handler, and whatever the tracker sends lands
 * in a fake peer's inbox, where the test takes it out and compares it. Taking empties the inbox,
 * so a step that ends by counting leftovers also proves that nobody else was sent anything. The
 * parser is tested separately from a table, without a tracker.
 */
#include <gtest/gtest.h>

#include <set>

#include "tracker/tracker_ws.h"

namespace tracker {
namespace {

// A connected client that records what the tracker sends it.
struct FakePeer : SignalPeer {
    // Parses on arrival, so tests compare JSON values and the order of keys in the text does not
    // matter. The text must be valid JSON and end in a newline. After close() it returns false and
    // records nothing.
    bool send(std::string text) override {
        if (closed) return false;
        got.push_back(json::parse(text).value());
        EXPECT_EQ(text.back(), '\n');
        return true;
    }
    void close() override { closed = true; }
    // Hands over the inbox and leaves it empty, so each check sees just what arrived since the
    // last take().
    std::vector<json::Value> take() { return std::exchange(got, {}); }
    std::vector<json::Value> got;
    bool closed = false;
};

// Latin-1 identifiers as WebTorrent clients send them: one byte per character, any byte.
std::string latin1_id(int n) {
    // The escapes are doubled so that the JSON parser, not the C++ compiler, produces the
    // characters. The result has 20 characters but 21 bytes: NUL is one byte, U+00FF becomes two
    // in UTF-8, and 18 equal letters follow, 'a' for n = 0.
    return json::Value::parse("\"\\u0000\\u00ff" + std::string(18, static_cast<char>('a' + n)) + "\"")
        .get<std::string>();
}

// What the tracker hands to the other processes of a cluster.
struct RecordingRelay : SignalRelay {
    // Shared by three kinds of record: a join carries the offers left over for other processes,
    // possibly none, a forward carries exactly one text, and a leave carries none.
    struct Sent {
        std::string info_hash, peer_id;
        std::vector<std::string> texts;
    };
    // Keeps the tracker's callback so that a test can call deliver itself and play the part of
    // another process.
    void attach(Deliver d) override { deliver = std::move(d); }
    // Clearing the callback lets a test see that the tracker let go of the relay.
    void detach() override { deliver = nullptr; }
    void joined(const std::string& h, const std::string& id, std::vector<std::string> offers) override {
        joins.push_back({h, id, std::move(offers)});
    }
    void Left(const std::string& h, const std::string& id) override { leaves.push_back({h, id, {}}); }
    void forward(const std::string& h, const std::string& to, std::string text) override {
        forwarded.push_back({h, to, {std::move(text)}});
    }
    Deliver deliver;
    std::vector<Sent> joins, leaves, forwarded;
};

// Owns one tracker and the fake connections made to it. Tests name a connection by its index, and
// the same index finds its peer in peers_ and its tracker id in ids_.
class SignalTest : public ::testing::Test {
protected:
    SignalTest() { make({}); }
    // Replaces the tracker and forgets the connections of the one before, so a test calls it
    // before its first announce. address_of_ is left as it is.
    void make(WebTorrentLimits limits, std::shared_ptr<SignalRelay> relay = nullptr) {
        WebSocketTracker::Options o;
        o.limits = limits;
        o.relay = std::move(relay);
        o.start_cleanup = false;
        // Reads now_ through the fixture at each call, so adding to now_ moves the tracker's time
        // at once.
        o.now = [this] { return now_; };
        t_ = std::make_unique<WebSocketTracker>(o);
        // Ids handed out by the previous tracker mean nothing to the new one. Both vectors are
        // cleared together because they are indexed in step.
        peers_.clear();
        ids_.clear();
    }
    // Connection i (made on first use), from an address of its own unless address_of says.
    FakePeer& peer(int i) {
        // Connects every missing index up to i, in order: a first use of peer(4) makes connections
        // 0 to 4. The loop is skipped for a connection that exists. The returned reference
        // survives later growth of the vector, since the peer itself lives behind a shared_ptr.
        while (static_cast<int>(peers_.size()) <= i) {
            // Taken before the push, so it is the index of the new connection and also the last
            // part of its default address.
            const int n = static_cast<int>(peers_.size());
            peers_.push_back(std::make_shared<FakePeer>());
            ids_.push_back(t_->connect(peers_.back(), address_of_ ? address_of_(n) : "10.0.0." + std::to_string(n)));
        }
        return *peers_[static_cast<std::size_t>(i)];
    }
    bool send(int i, const json::Value& msg) {
        // Makes the connection if needed; ids_ has no entry i before this.
        peer(i);
        return t_->handle_message(ids_[static_cast<std::size_t>(i)], msg.dump());
    }
    // Announces and returns the first message in the sender's inbox, or a null value if nothing
    // came. Anything already waiting there would be returned in place of the answer, and the rest
    // is dropped, so tests take() relayed messages before the same connection announces again.
    // Keys in extra replace the default ones.
    json::Value announce(int i, const std::string& hash, const std::string& id,
                         json::Value extra = json::Value::object()) {
        json::Value m{{"action", "announce"}, {"info_hash", hash}, {"peer_id", id}};
        m.update(extra);
        EXPECT_TRUE(send(i, m));
        auto got = peer(i).take();
        return got.empty() ? json::Value() : got.front();
    }
    // Counts messages not yet taken, over all connections. Zero after the expected ones are taken
    // means nothing went astray.
    std::size_t total_received() const {
        std::size_t n = 0;
        for (const auto& p : peers_) n += p->got.size();
        return n;
    }

    // Starting 100 hours in keeps times computed a few minutes back well above the clock's zero.
    WebSocketTracker::Clock::time_point now_ = WebSocketTracker::Clock::time_point{} + std::chrono::hours(100);
    std::unique_ptr<WebSocketTracker> t_;
    std::vector<std::shared_ptr<FakePeer>> peers_;
    std::vector<WebSocketTracker::ConnID> ids_;
    // Asked once per connection, when peer() makes it, so it has to be set before the first use of
    // that index. Empty means the default addresses.
    std::function<std::string(int)> address_of_;
};

// The failure reason of an announce answer, or "" when it was answered.
std::string failure(const json::Value& answer) {
    // A null value, which announce() returns when nothing came back, also gives "", so an empty
    // result alone does not prove success.
    return answer.is_object() && answer.contains("failure reason") ? answer["failure reason"].get<std::string>() : "";
}

TEST(SignalParse, Messages) {
    // Small limits keep the cases short. The nine-character peer_id is one over max_id, and the
    // too_large text is 11 + 2000 + 2 = 2013 characters against 2000.
    const WebTorrentLimits lim{.max_message = 2000, .max_id = 8, .max_offers = 2, .max_scrape_hashes = 3};
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: parses
        std::function<void(const WebTorrentMessage&)> check;
    };
    const std::string offer = R"({"type":"offer","sdp":"v=0"})";
    const Case cases[] = {
        {"not_json", "hello", "invalid JSON", nullptr},
        {"not_object", "[1,2]", "not an object", nullptr},
        {"too_large", "{\"action\":\"" + std::string(2000, 'x') + "\"}", "message too large", nullptr},
        {"action_not_string", R"({"action":5})", "invalid action", nullptr},
        {"id_too_long", R"({"action":"announce","peer_id":"123456789"})", "invalid peer_id", nullptr},
        {"id_not_string", R"({"peer_id":{}})", "invalid peer_id", nullptr},
        {"numwant_fraction", R"({"numwant":2.5})", "invalid numwant", nullptr},
        {"offer_not_object", R"({"offer":"sdp"})", "invalid offer", nullptr},
        {"offers_not_list", R"({"offers":{}})", "invalid offers", nullptr},
        {"nulls_are_absent", R"({"action":null,"peer_id":null,"numwant":null,"offer":null,"info_hash":null})", nullptr,
         [](const WebTorrentMessage& m) {
             EXPECT_EQ(m.Action, "");
             EXPECT_FALSE(m.NumWant);
             // An explicit null offer is kept as a held null value, while a null numwant ends up
             // unset. The assertion has to pass before the value is dereferenced.
             ASSERT_TRUE(m.Offer);
             EXPECT_TRUE(m.Offer->is_null());
             EXPECT_TRUE(m.InfoHashes.empty());
         }},
        {"scrape_list_deduplicated_and_capped", R"({"action":"scrape","info_hash":["a","b","a","c","d"]})", nullptr,
         [](const WebTorrentMessage& m) {
             // The cap of 3 counts distinct hashes: the second "a" is dropped without using a
             // place, "c" takes the third and "d" is cut off.
             EXPECT_EQ(m.InfoHashes, (std::vector<std::string>{"a", "b", "c"}));
         }},
        {"scrape_list_with_a_number", R"({"action":"scrape","info_hash":["a",1]})", "invalid info_hash", nullptr},
        {"offers_capped_and_malformed_skipped",
         R"({"offers":[5,{"offer":)" + offer + R"(},{"offer_id":"x","offer":"s"},{"offer_id":"1","offer":)" + offer +
             R"(},{"offer_id":"2","offer":)" + offer + R"(},{"offer_id":"3","offer":)" + offer + "}]}",
         nullptr,
         [](const WebTorrentMessage& m) {
             // Six entries go in. The number, the one without an offer_id and the one whose offer
             // is a string are skipped without counting towards the cap of 2, so "1" and "2" are
             // kept and "3" is cut off.
             ASSERT_EQ(m.offers.size(), 2u);
             EXPECT_EQ(m.offers[0].offer_id, "1");
             EXPECT_EQ(m.offers[1].offer_id, "2");
             EXPECT_EQ(m.offers[1].Offer["sdp"], "v=0");
         }},
        {"latin1_ids_kept_as_sent", R"({"peer_id":"\u0000\u00ffab","numwant":-3})", nullptr,
         [](const WebTorrentMessage& m) {
             // The length is given because the string starts with NUL, which would otherwise end
             // it at once. The literal is split because "ab" directly after \xbf would be read as
             // more hex digits.
             EXPECT_EQ(m.PeerID, std::string("\x00\xc3\xbf"
                                             "ab",
                                             5));
             // The parser passes a negative numwant through unchanged.
             EXPECT_EQ(m.NumWant, -3);
         }},
    };
    for (const auto& c : cases) {
        auto m = parse_web_torrent_message(c.text, lim);
        // Each branch asserts the outcome before reading the error or the message, since just one
        // of the two is there.
        if (c.error) {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(m) << c.name << ": " << m.error().message();
            c.check(*m);
        }
    }
}

// The counts in an answer include the announcer, but its peer list leaves the announcer out: the
// first peer sees complete 1 and no peers, the second sees complete 2 and p0 alone.
TEST_F(SignalTest, AnnounceAnswers) {
    json::Value first = announce(0, "H", "p0");
    EXPECT_EQ(first, (json::Value{{"action", "announce"},
                                  {"complete", 1},
                                  {"incomplete", 0},
                                  {"info_hash", "H"},
                                  {"interval", 300},
                                  {"peers", nullptr}}));
    json::Value second = announce(1, "H", "p1");
    EXPECT_EQ(second["complete"], 2);
    EXPECT_EQ(second["peers"], json::Value::parse(R"([{"id":"p0"}])"));

    // Forty more peers make a swarm of 42, so p0 has 41 others to be told about.
    for (int i = 2; i < 42; ++i) announce(i, "H", "p" + std::to_string(i));
    struct Case {
        json::Value numwant;
        std::size_t listed;
    };
    // A missing numwant and 0 both give the default of 30, a negative one asks for no peers, and
    // 100000 gives all 41 others.
    const Case cases[] = {{nullptr, 30}, {0, 30}, {5, 5}, {-1, 0}, {100000, 41}};
    for (const auto& c : cases) {
        json::Value extra = json::Value::object();
        if (!c.numwant.is_null()) extra["numwant"] = c.numwant;
        json::Value a = announce(0, "H", "p0", extra);
        std::set<std::string> listed;
        // Peers is null when there is nobody to list, so an empty array stands in for it.
        // Collecting into a set makes a peer listed twice show up as a count that is too low.
        for (const auto& p : a["peers"].is_null() ? json::Value::array() : a["peers"]) listed.insert(p["id"]);
        EXPECT_EQ(listed.size(), std::min<std::size_t>(c.listed, 50)) << c.numwant;
        EXPECT_EQ(listed.count("p0"), 0u);
    }
}

TEST_F(SignalTest, OffersGoOnePerOtherPeerAndAnswersBackToTheirMaker) {
    make({.max_message = 4 << 20});  // room for 10,000 offers in one message
    const std::string hash = latin1_id(0), a = latin1_id(1), b = latin1_id(2), c = latin1_id(3);
    announce(1, hash, b);
    announce(2, hash, c);
    json::Value offers = json::Value::array();
    for (int i = 0; i < 10'000; ++i)
        offers.push_back({{"offer_id", "o" + std::to_string(i)}, {"offer", {{"type", "offer"}, {"sdp", "x"}}}});
    // Numwant 5 and 10,000 offers meet a swarm with two other peers, so two offers are delivered
    // and the rest go nowhere.
    json::Value reply = announce(0, hash, a, {{"numwant", 5}, {"offers", offers}});
    EXPECT_EQ(reply["complete"], 3);

    std::set<std::string> offer_ids;
    for (int i : {1, 2}) {
        auto got = peer(i).take();
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0]["action"], "announce");
        EXPECT_EQ(got[0]["info_hash"], hash);
        EXPECT_EQ(got[0]["peer_id"], a);
        EXPECT_EQ(got[0]["offer"]["type"], "offer");
        offer_ids.insert(got[0]["offer_id"]);
    }
    EXPECT_EQ(offer_ids.size(), 2u);

    // Which peer got which offer is not fixed, so this may be the id of the one peer 2 received.
    // The tracker is expected to pass it on all the same.
    const std::string offer_id = *offer_ids.begin();
    ASSERT_TRUE(send(1, {{"action", "announce"},
                         {"info_hash", hash},
                         {"peer_id", b},
                         {"to_peer_id", a},
                         {"offer_id", offer_id},
                         {"answer", {{"type", "answer"}, {"sdp", "y"}}}}));
    auto back = peer(0).take();
    ASSERT_EQ(back.size(), 1u);
    // The maker learns who answered from peer_id; to_peer_id has done its work and is not passed
    // on.
    EXPECT_EQ(back[0], (json::Value{{"action", "announce"},
                                    {"info_hash", hash},
                                    {"peer_id", b},
                                    {"offer_id", offer_id},
                                    {"answer", {{"type", "answer"}, {"sdp", "y"}}}}));
    // An announce that carries an answer is just passed on: its sender, connection 1, gets no
    // announce reply.
    EXPECT_EQ(total_received(), 0u);

    // Answers and offers for a peer that is not there go nowhere.
    ASSERT_TRUE(send(1, {{"action", "announce"},
                         {"info_hash", hash},
                         {"peer_id", b},
                         {"to_peer_id", "gone"},
                         {"offer_id", "o1"},
                         {"answer", {{"type", "answer"}}}}));
    ASSERT_TRUE(send(1, {{"action", "offer"},
                         {"info_hash", hash},
                         {"to_peer_id", "gone"},
                         {"from_peer_id", b},
                         {"offer", {{"sdp", "z"}}}}));
    // A swarm that does not exist is treated like a missing peer: the message is accepted and
    // dropped, and no error is sent.
    ASSERT_TRUE(send(1, {{"action", "offer"}, {"info_hash", "no swarm"}, {"to_peer_id", a}, {"offer", {}}}));
    EXPECT_EQ(total_received(), 0u);
}

// In a cluster, offers beyond the local peers, and answers and offers for peers not held here,
// go to the relay; what the relay brings reaches the local peer it names.
TEST_F(SignalTest, ARelayCarriesWhatNoLocalPeerCanTake) {
    auto relay = std::make_shared<RecordingRelay>();
    make({}, relay);
    // Constructing the tracker is enough to attach it to the relay.
    ASSERT_TRUE(relay->deliver);
    announce(0, "H", "a");
    ASSERT_EQ(relay->joins.size(), 1u);
    EXPECT_EQ(relay->joins[0].peer_id, "a");
    // A join is reported even when there are no offers to carry.
    EXPECT_TRUE(relay->joins[0].texts.empty());

    json::Value offers = json::Value::array();
    for (int i = 0; i < 4; ++i) offers.push_back({{"offer_id", "o" + std::to_string(i)}, {"offer", {{"sdp", "x"}}}});
    announce(1, "H", "b", {{"numwant", 3}, {"offers", offers}});
    auto local = peer(0).take();
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(relay->joins.size(), 2u);
    // Refers into joins, which may move its elements when another join is recorded, so it is used
    // up before the next announce.
    const auto& rest = relay->joins[1];
    EXPECT_EQ(rest.info_hash, "H");
    EXPECT_EQ(rest.peer_id, "b");
    ASSERT_EQ(rest.texts.size(), 2u);  // numwant 3, one taken here
    std::set<std::string> offer_ids{local[0]["offer_id"]};
    for (const auto& text : rest.texts) {
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ((*v)["peer_id"], "b");
        EXPECT_EQ((*v)["offer"]["sdp"], "x");
        offer_ids.insert((*v)["offer_id"]);
    }
    // One local and two relayed offers, all different: none is sent twice, and the last of the
    // four is dropped because numwant is 3.
    EXPECT_EQ(offer_ids.size(), 3u);

    ASSERT_TRUE(send(0, {{"action", "announce"},
                         {"info_hash", "H"},
                         {"peer_id", "a"},
                         {"to_peer_id", "elsewhere"},
                         {"offer_id", "o9"},
                         {"answer", {{"sdp", "y"}}}}));
    ASSERT_TRUE(send(0, {{"action", "offer"},
                         {"info_hash", "H"},
                         {"to_peer_id", "far"},
                         {"from_peer_id", "a"},
                         {"offer", {{"sdp", "z"}}}}));
    // Not from an id the sender holds: nothing leaves.
    ASSERT_TRUE(send(0, {{"action", "announce"},
                         {"info_hash", "H"},
                         {"peer_id", "b"},
                         {"to_peer_id", "elsewhere"},
                         {"offer_id", "o9"},
                         {"answer", {{"sdp", "y"}}}}));
    // Two of the three messages went out, in the order sent. The third named peer_id "b", which
    // connection 0 does not hold.
    ASSERT_EQ(relay->forwarded.size(), 2u);
    EXPECT_EQ(relay->forwarded[0].peer_id, "elsewhere");
    // The target travels beside the text as an argument, so the text is the same one a local peer
    // would get, without to_peer_id.
    EXPECT_EQ(json::parse(relay->forwarded[0].texts[0]).value(), (json::Value{{"action", "announce"},
                                                                              {"info_hash", "H"},
                                                                              {"peer_id", "a"},
                                                                              {"offer_id", "o9"},
                                                                              {"answer", {{"sdp", "y"}}}}));
    EXPECT_EQ(relay->forwarded[1].peer_id, "far");
    EXPECT_EQ(json::parse(relay->forwarded[1].texts[0]).value()["from_peer_id"], "a");
    EXPECT_EQ(total_received(), 0u);

    // Delivery needs both the swarm and the peer to match, so of these three texts the first alone
    // arrives.
    relay->deliver("H", "a", "{\"relayed\":1}\n");
    relay->deliver("H", "nobody", "{\"relayed\":2}\n");
    relay->deliver("other swarm", "a", "{\"relayed\":3}\n");
    EXPECT_EQ(peer(0).take(), (std::vector<json::Value>{{{"relayed", 1}}}));
    EXPECT_EQ(total_received(), 0u);

    // Every way of leaving a swarm is told.
    announce(1, "H", "b", {{"event", "stopped"}});
    // Disconnecting reports a leave just as the stopped event did for "b", so there is one leave
    // for each of the two peers.
    t_->disconnect(ids_[0]);
    ASSERT_EQ(relay->leaves.size(), 2u);
    EXPECT_EQ(relay->leaves[0].peer_id, "b");
    EXPECT_EQ(relay->leaves[1].peer_id, "a");
    // The test still holds the relay, so it outlives the tracker. The callback must be gone by
    // then, or a late delivery would reach a destroyed object.
    t_.reset();
    EXPECT_FALSE(relay->deliver);
}

TEST_F(SignalTest, OfferAndAnswerActionsAreForwardedWithTheSendersId) {
    announce(0, "H", "p0");
    announce(1, "H", "p1");
    ASSERT_TRUE(send(1, {{"action", "offer"},
                         {"info_hash", "H"},
                         {"to_peer_id", "p0"},
                         {"from_peer_id", "p1"},
                         {"offer", {{"sdp", "o"}}}}));
    // The offer arrives with a peer_id added next to from_peer_id, both naming the sender, and it
    // keeps to_peer_id, unlike an answer sent through announce.
    EXPECT_EQ(peer(0).take(), (std::vector<json::Value>{{{"action", "offer"},
                                                         {"from_peer_id", "p1"},
                                                         {"info_hash", "H"},
                                                         {"offer", {{"sdp", "o"}}},
                                                         {"peer_id", "p1"},
                                                         {"to_peer_id", "p0"}}}));
    ASSERT_TRUE(send(0, {{"action", "answer"},
                         {"info_hash", "H"},
                         {"to_peer_id", "p1"},
                         {"from_peer_id", "p0"},
                         {"answer", {{"sdp", "a"}}}}));
    EXPECT_EQ(peer(1).take(), (std::vector<json::Value>{{{"action", "answer"},
                                                         {"answer", {{"sdp", "a"}}},
                                                         {"from_peer_id", "p0"},
                                                         {"info_hash", "H"},
                                                         {"peer_id", "p0"},
                                                         {"to_peer_id", "p1"}}}));
}

// A sender speaks only as the id it holds in the swarm, whatever id its message names.
TEST_F(SignalTest, OffersAndAnswersCarryTheSendersOwnId) {
    announce(0, "H", "p0");
    announce(1, "H", "p1");
    announce(2, "H", "p2");
    announce(3, "other", "p3");
    struct Case {
        const char* name;
        int from;
        json::Value msg;
        const char* delivered_as;  // the peer_id p0 sees, or nullptr when nothing reaches it
    };
    // The two routes treat a foreign id differently. An offer action naming p2 but sent by p1 is
    // delivered under p1, whereas an announce answer under another's peer_id is dropped. A sender
    // with no id in the swarm reaches nobody.
    const Case cases[] = {
        {"offer naming another sender",
         1,
         {{"action", "offer"},
          {"info_hash", "H"},
          {"to_peer_id", "p0"},
          {"from_peer_id", "p2"},
          {"offer", {{"sdp", "o"}}}},
         "p1"},
        {"offer naming no sender",
         2,
         {{"action", "offer"}, {"info_hash", "H"}, {"to_peer_id", "p0"}, {"offer", {}}},
         "p2"},
        {"offer from outside the swarm",
         3,
         {{"action", "offer"}, {"info_hash", "H"}, {"to_peer_id", "p0"}, {"from_peer_id", "p1"}, {"offer", {}}},
         nullptr},
        {"answer from outside the swarm",
         3,
         {{"action", "answer"}, {"info_hash", "H"}, {"to_peer_id", "p0"}, {"from_peer_id", "p3"}, {"answer", {}}},
         nullptr},
        {"announce answer under another's id",
         1,
         {{"action", "announce"},
          {"info_hash", "H"},
          {"peer_id", "p2"},
          {"to_peer_id", "p0"},
          {"offer_id", "o"},
          {"answer", {{"sdp", "a"}}}},
         nullptr},
        {"announce answer under its own id",
         1,
         {{"action", "announce"},
          {"info_hash", "H"},
          {"peer_id", "p1"},
          {"to_peer_id", "p0"},
          {"offer_id", "o"},
          {"answer", {{"sdp", "a"}}}},
         "p1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(send(c.from, c.msg));
        auto got = peer(0).take();
        if (!c.delivered_as) {
            // The front is read just when the check fails, and then there is an element to print.
            EXPECT_TRUE(got.empty()) << got.front();
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["peer_id"], c.delivered_as);
        // Answers sent through announce carry no from_peer_id, so it is compared where present.
        if (got[0].contains("from_peer_id")) {
            EXPECT_EQ(got[0]["from_peer_id"], c.delivered_as);
        }
    }
    EXPECT_EQ(total_received(), 0u);
}

TEST_F(SignalTest, Scrape) {
    announce(0, "A", "p0");
    announce(1, "A", "p1");
    announce(1, "B", "p1");
    struct Case {
        json::Value info_hash;
        json::Value files;
    };
    // A single unknown hash gives an empty files object, but in a list it gets an entry of zeros.
    // The repeated "A" yields one entry.
    const Case cases[] = {
        {"none", json::Value::object()},
        {"A", {{"A", {{"complete", 2}, {"downloaded", 2}, {"incomplete", 0}}}}},
        {json::Value::array({"A", "B", "A", "none"}),
         {{"A", {{"complete", 2}, {"downloaded", 2}, {"incomplete", 0}}},
          {"B", {{"complete", 1}, {"downloaded", 1}, {"incomplete", 0}}},
          {"none", {{"complete", 0}, {"downloaded", 0}, {"incomplete", 0}}}}},
    };
    for (const auto& c : cases) {
        // Connection 2 has announced nothing: scraping needs no membership and does not add to the
        // counts.
        ASSERT_TRUE(send(2, {{"action", "scrape"}, {"info_hash", c.info_hash}}));
        EXPECT_EQ(peer(2).take(), (std::vector<json::Value>{{{"action", "scrape"}, {"files", c.files}}}))
            << c.info_hash;
    }
}

TEST_F(SignalTest, LeavingSwarms) {
    announce(0, "A", "p0");
    announce(0, "B", "p0");
    announce(1, "A", "p1");
    announce(2, "A", "shared");
    // The same id from another connection is refused while its holder stays.
    EXPECT_EQ(failure(announce(3, "A", "shared")), "peer_id is in use by another connection");
    // A stop from a connection that does not hold the id is answered but removes nothing. The four
    // records left are p0 in A and B, p1 in A and shared in A.
    EXPECT_TRUE(announce(3, "A", "shared", {{"event", "stopped"}}).is_object());
    EXPECT_EQ(t_->Stats().peers, 4u);

    t_->disconnect(ids_[2]);
    EXPECT_EQ(announce(1, "A", "p1")["complete"], 2);
    EXPECT_EQ(announce(3, "A", "shared")["complete"], 3);  // free to take now

    t_->disconnect(ids_[0]);  // leaves A and B at once
    // B had no peer but p0 and disappears with it, while A still has p1 and shared.
    EXPECT_EQ(t_->Stats().swarms, 1u);
    EXPECT_EQ(announce(1, "A", "p1")["complete"], 2);

    // The answer to a stop already leaves the sender out, so just shared is counted.
    json::Value stopped = announce(1, "A", "p1", {{"event", "stopped"}});
    EXPECT_EQ(stopped["complete"], 1);
    EXPECT_EQ(announce(3, "A", "shared")["complete"], 1);
    // Connections 0 and 2 were disconnected. Connection 1 left its swarm by a stop, which does not
    // end the connection.
    EXPECT_EQ(t_->Stats().connections, 2u);
}

TEST_F(SignalTest, CleanupClosesPeersThatStoppedAnnouncing) {
    announce(0, "A", "p0");
    announce(1, "A", "p1");
    announce(1, "B", "p1");
    // At six minutes no record is old enough to expire. Five minutes later p0 in A and p1 in B are
    // eleven minutes old and do expire, while p1 in A, refreshed here, is five.
    now_ += std::chrono::minutes(6);
    announce(1, "A", "p1");
    t_->cleanup_expired();
    EXPECT_FALSE(peer(0).closed);
    now_ += std::chrono::minutes(5);
    t_->cleanup_expired();
    // p1's record in B expired, so its connection goes even though A is fresh.
    EXPECT_TRUE(peer(0).closed);
    EXPECT_TRUE(peer(1).closed);
    // B is gone, and A remains through p1's newer record.
    EXPECT_EQ(t_->Stats().swarms, 1u);
}

TEST_F(SignalTest, BadInputIsBounded) {
    // Connects first, because the direct calls below index ids_ themselves.
    peer(0);
    EXPECT_FALSE(t_->handle_message(ids_[0], "not json"));
    EXPECT_FALSE(t_->handle_message(ids_[0], "{\"action\":"));
    // Sent as a quoted JSON string: valid JSON, but not an object, so it is refused like text that
    // does not parse.
    EXPECT_FALSE(send(0, "a string"));
    // A readable object with an unknown action, no hash or no action at all is accepted and
    // ignored, with no reply and no swarm created.
    EXPECT_TRUE(send(0, {{"action", "subscribe"}, {"info_hash", "A"}}));
    EXPECT_TRUE(send(0, {{"action", "announce"}, {"peer_id", "no hash"}}));
    EXPECT_TRUE(send(0, json::Value::object()));
    EXPECT_EQ(total_received(), 0u);
    EXPECT_EQ(t_->Stats().swarms, 0u);
}

// What one client may hold is capped where it is the client's own (its connection, its
// address); the global bounds give way to newcomers by dropping the least recently active.
TEST_F(SignalTest, OneClientCannotFillTheTracker) {
    make({.max_swarms = 3, .max_peers = 5, .max_swarms_per_conn = 2, .max_swarms_per_ip = 3});
    // Connections 0 to 2 share one address and the later ones have their own. Set before the first
    // announce, since that is when addresses are read.
    address_of_ = [](int i) { return i < 3 ? "10.0.0.1" : "10.0.0." + std::to_string(i); };
    announce(0, "A", "p0");
    announce(0, "B", "p0");
    EXPECT_EQ(failure(announce(0, "C", "p0")), "too many swarms on this connection");
    // A second id in a swarm the connection is already in counts as another record, so the limit
    // of 2 applies here too.
    EXPECT_EQ(failure(announce(0, "A", "p0b")), "too many swarms on this connection");
    announce(1, "C", "p1");
    // Connection 2 shares connection 0's and 1's address, which holds three records already.
    EXPECT_EQ(failure(announce(2, "A", "p2")), "too many swarms from this address");
    // The refresh also makes A more recent than B and C, which leaves B as the swarm to drop next.
    // The clock stands still in this test, so what counts as oldest follows from the order of
    // announces.
    EXPECT_EQ(announce(0, "A", "p0")["complete"], 1);  // a refresh is no new record

    // A fourth swarm pushes out the least recently active one (B), its records with it.
    EXPECT_EQ(announce(3, "D", "p3")["complete"], 1);
    EXPECT_EQ(t_->Stats().swarms, 3u);
    ASSERT_TRUE(send(4, {{"action", "scrape"}, {"info_hash", json::Value::array({"A", "B", "C", "D"})}}));
    // Copied out, because the vector returned by take() is gone at the end of the statement.
    auto files = peer(4).take().at(0)["files"];
    EXPECT_EQ(files["B"]["complete"], 0);
    EXPECT_EQ(files["A"]["complete"], 1);
    // The address's count went down with B's record: connection 2 gets one now.
    EXPECT_EQ(announce(2, "A", "p2")["complete"], 2);

    // Past the global record bound the least recently announced record (C:p1) gives way.
    announce(5, "A", "p5");
    // The sixth record against a limit of 5. With C:p1 dropped, A keeps p0, p2 and p5, and D keeps
    // p3 and p6.
    announce(6, "D", "p6");
    EXPECT_EQ(t_->Stats().peers, 5u);
    ASSERT_TRUE(send(4, {{"action", "scrape"}, {"info_hash", json::Value::array({"A", "C", "D"})}}));
    files = peer(4).take().at(0)["files"];
    EXPECT_EQ(files["C"]["complete"], 0) << files;
    EXPECT_EQ(files["A"]["complete"], 3) << files;
    EXPECT_EQ(files["D"]["complete"], 2) << files;

    // Whoever was pushed out and announces again is back, at the cost of the next oldest (A:p0).
    EXPECT_EQ(announce(1, "C", "p1")["complete"], 1);
    // A went from three records to two when p0 gave way to p1, and a refresh by p5 adds none, so
    // the total stays at 5.
    EXPECT_EQ(announce(5, "A", "p5")["complete"], 2);
    EXPECT_EQ(t_->Stats().peers, 5u);
    EXPECT_LE(t_->Stats().swarms, 3u);
}

}  // namespace
}  // namespace tracker
