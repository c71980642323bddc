// The WebSocket tracker's swarms across processes through a real Redis: three trackers, each
// with a relay of its own, stand for three gateway processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "cluster/redis_replies.h"
#include "cluster/redis_signal.h"
#include "cluster_support.h"
#include "crypto/hash.h"

namespace storage_test {
namespace {

using namespace std::chrono_literals;

// A browser on one process: sends arrive on the relay's thread too.
struct Browser : tracker::SignalPeer {
    bool send(std::string text) override {
        std::lock_guard lock(mu);
        got.push_back(json::parse(text).value());
        return true;
    }
    void close() override {}
    // The messages received, once there are n or after the wait.
    std::vector<json::Value> wait_for(std::size_t n, std::chrono::milliseconds wait = 5s) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            {
                // The inner scope frees the lock before the sleep; held across it, send() on the
                // relay's thread would block and nothing could arrive.
                std::lock_guard lock(mu);
                // Taking everything empties the list, so the next call counts only later messages.
                // The result can hold more than n, or fewer when the wait ran out, which is why
                // callers check the size.
                if (got.size() >= n || std::chrono::steady_clock::now() >= until) return std::exchange(got, {});
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    std::mutex mu;
    std::vector<json::Value> got;
};

struct Process {
    Process(const std::string& url, const cluster::SignalRelayOptions& o) {
        auto a = cluster::parse_redis_url(url);
        EXPECT_TRUE(a);
        client = std::make_shared<cluster::RedisClient>(*a);
        // The tracker gets this same relay through its options; the copy kept here lets a test ask
        // for subscribed() and process_id().
        relay = std::make_shared<cluster::RedisSignalRelay>(client, *a, o);
        tracker::WebSocketTracker::Options t;
        t.start_cleanup = false;
        t.relay = relay;
        tracker = std::make_unique<tracker::WebSocketTracker>(t);
    }
    // The tracker goes first, while the relay and the client it works through are still held.
    ~Process() { tracker.reset(); }
    std::shared_ptr<Browser> browser() {
        auto b = std::make_shared<Browser>();
        conns.push_back(tracker->connect(b, "10.0.0." + std::to_string(conns.size() + 1)));
        return b;
    }
    void send(std::size_t conn, const json::Value& m) {
        EXPECT_TRUE(tracker->handle_message(conns.at(conn), m.dump()));
    }

    std::shared_ptr<cluster::RedisClient> client;
    std::shared_ptr<cluster::RedisSignalRelay> relay;
    std::unique_ptr<tracker::WebSocketTracker> tracker;
    std::vector<tracker::WebSocketTracker::ConnID> conns;
};

// The condition is tested before the clock, so one that already holds returns true without
// sleeping, and it is tried at least once however short the wait.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ok()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

json::Value announce(const std::string& id, json::Value extra = json::Value::object()) {
    json::Value m{{"action", "announce"}, {"info_hash", "ih-cluster"}, {"peer_id", id}, {"numwant", 5}};
    // Fields in extra are merged over the defaults, which is how a test attaches its offers.
    m.update(extra);
    return m;
}

json::Value offers(std::initializer_list<const char*> ids) {
    json::Value list = json::Value::array();
    // The sdp repeats the offer id, so a delivered offer shows which one it was: "ob" arrives with
    // offer_id "ob" and sdp "ob".
    for (const char* id : ids) list.push_back({{"offer_id", id}, {"offer", {{"type", "offer"}, {"sdp", id}}}});
    return list;
}

class RedisSignal : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = test_redis_url();
        if (url_.empty()) GTEST_SKIP() << "no Redis in the environment (scripts/test-cluster.sh)";
        // Six random bytes give twelve hex digits, which keep this test's keys apart from other
        // runs on the same Redis. The processes of one test share the prefix, and with it the
        // swarm.
        options_.prefix = "test:" + crypto::to_hex(crypto::random_bytes(6)) + ":";
        options_.heartbeat = 200ms;
    }
    void start(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            procs_.push_back(std::make_unique<Process>(url_, options_));
            // Publishing in Redis reaches only those subscribed at that moment, so the test goes
            // on only once this relay can hear the others.
            ASSERT_TRUE(wait_until([&] { return procs_.back()->relay->subscribed(); }));
        }
    }
    // Each browser announces once and its announce answer is taken.
    void join(Process& p, std::size_t conn, Browser& b, const std::string& id,
              json::Value extra = json::Value::object()) {
        p.send(conn, announce(id, std::move(extra)));
        // Whatever arrived by now is taken here, so an offer seen by a later wait_for() belongs to
        // a later step.
        auto answer = b.wait_for(1);
        ASSERT_EQ(answer.size(), 1u);
        ASSERT_EQ(answer[0]["action"], "announce");
        ASSERT_FALSE(answer[0].contains("offer")) << answer[0];
    }
    // Whether Redis holds id in the swarm (the relay's worker writes it after the announce).
    bool registered(const std::string& id, bool want = true) {
        // Polled through process 0's client, so that process must still exist. A failed command
        // counts as not there yet for either value of want.
        return wait_until([&] {
            auto r = procs_[0]->client->command({"HEXISTS", options_.prefix + "wt:{ih-cluster}:peers", id});
            return r && (r->integer == 1) == want;
        });
    }
    std::string url_;
    cluster::SignalRelayOptions options_;
    std::vector<std::unique_ptr<Process>> procs_;
};

TEST_F(RedisSignal, OffersAndAnswersReachPeersOnOtherProcesses) {
    start(3);
    auto a = procs_[0]->browser(), b = procs_[1]->browser(), c = procs_[2]->browser();
    join(*procs_[0], 0, *a, "peer-a");
    // Without this wait b could announce before a is in the shared swarm, and its offer would have
    // no one to go to.
    ASSERT_TRUE(registered("peer-a"));

    // 2 -> 1: b's offer reaches a, and a's answer comes back to b.
    join(*procs_[1], 0, *b, "peer-b", {{"offers", offers({"ob"})}});
    auto got = a->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (json::Value{{"action", "announce"},
                                   {"info_hash", "ih-cluster"},
                                   {"peer_id", "peer-b"},
                                   {"offer_id", "ob"},
                                   {"offer", {{"type", "offer"}, {"sdp", "ob"}}}}));
    procs_[0]->send(0, {{"action", "announce"},
                        {"info_hash", "ih-cluster"},
                        {"peer_id", "peer-a"},
                        {"to_peer_id", "peer-b"},
                        {"offer_id", "ob"},
                        {"answer", {{"type", "answer"}}}});
    got = b->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["peer_id"], "peer-a");
    EXPECT_EQ(got[0]["answer"]["type"], "answer");

    // 3 -> 1 and 2: one offer each, none twice, none back to the sender.
    ASSERT_TRUE(registered("peer-b"));
    // Three offers for two other peers leave one spare, so a short supply cannot explain a peer
    // that gets none.
    join(*procs_[2], 0, *c, "peer-c", {{"offers", offers({"o1", "o2", "o3"})}});
    auto at_a = a->wait_for(1), at_b = b->wait_for(1);
    ASSERT_EQ(at_a.size(), 1u);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_a[0]["peer_id"], "peer-c");
    EXPECT_EQ(at_b[0]["peer_id"], "peer-c");
    EXPECT_NE(at_a[0]["offer_id"], at_b[0]["offer_id"]);
    // A pass takes the full 300ms, since wait_for() returns early only when something arrives.
    EXPECT_TRUE(c->wait_for(1, 300ms).empty());

    // The plain dialect crosses too, with the id the sender holds.
    procs_[1]->send(0, {{"action", "offer"},
                        {"info_hash", "ih-cluster"},
                        {"to_peer_id", "peer-c"},
                        {"from_peer_id", "forged"},
                        {"offer", {{"sdp", "p"}}}});
    got = c->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // "forged" in the message is replaced by the id this connection announced when it joined.
    EXPECT_EQ(got[0]["from_peer_id"], "peer-b");
}

TEST_F(RedisSignal, PeersThatLeftOrWhoseProcessDiedAreOfferedNothing) {
    start(3);
    auto a = procs_[0]->browser(), b = procs_[1]->browser(), c = procs_[2]->browser();
    auto c2 = procs_[2]->browser();
    join(*procs_[0], 0, *a, "peer-a");
    join(*procs_[1], 0, *b, "peer-b");
    // c2 was the second browser made on this process, hence connection 1; c is connection 0 and
    // joins later.
    join(*procs_[2], 1, *c2, "peer-c2");
    ASSERT_TRUE(registered("peer-a") && registered("peer-b") && registered("peer-c2"));

    // b's process stops answering its heartbeat (its key lapses as after a crash); c2 leaves.
    ASSERT_TRUE(procs_[1]->client->command({"DEL", options_.prefix + "wt:proc:" + procs_[1]->relay->process_id()}));
    procs_[2]->tracker->disconnect(procs_[2]->conns[1]);
    // The removal reaches Redis after disconnect() returns; c must not announce while c2 is still
    // listed.
    ASSERT_TRUE(registered("peer-c2", false));
    join(*procs_[2], 0, *c, "peer-c", {{"offers", offers({"o1", "o2", "o3"})}});
    EXPECT_EQ(a->wait_for(1).size(), 1u);
    EXPECT_TRUE(b->wait_for(1, 500ms).empty());
    EXPECT_TRUE(c2->wait_for(1, 100ms).empty());
    // The dead process's peer is gone from the swarm, not only skipped.
    auto held = procs_[0]->client->command({"HKEYS", options_.prefix + "wt:{ih-cluster}:peers"});
    ASSERT_TRUE(held);
    std::vector<std::string> ids;
    for (const auto& e : held->elements) ids.push_back(e.str);
    // Redis returns hash fields in no promised order, so they are sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"peer-a", "peer-c"}));

    // A process that stops cleanly takes its key with it at once.
    const std::string key = options_.prefix + "wt:proc:" + procs_[0]->relay->process_id();
    // This copy keeps the client alive after its process is destroyed, so the key can still be
    // looked up. The key's name is read beforehand for the same reason.
    auto client = procs_[0]->client;
    procs_[0].reset();
    auto exists = client->command({"EXISTS", key});
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->integer, 0);
}

// A Redis that restarts loses the subscriptions and the keys; each process subscribes and
// beats again by itself, and signalling resumes.
TEST(RedisSignalRestart, SignallingResumesAfterRedisComesBack) {
    // A server of its own, since stopping the shared one would disturb other tests.
    PrivateRedis redis;
    if (!redis.start()) GTEST_SKIP() << "redis-server is not installed";
    cluster::SignalRelayOptions o;
    o.heartbeat = 200ms;
    o.retry_pause = 100ms;
    Process one(redis.url(), o), two(redis.url(), o);
    ASSERT_TRUE(wait_until([&] { return one.relay->subscribed() && two.relay->subscribed(); }));
    redis.stop();
    // Both relays must first notice the loss; otherwise the next wait could pass on the old
    // subscriptions.
    ASSERT_TRUE(wait_until([&] { return !one.relay->subscribed() && !two.relay->subscribed(); }));
    ASSERT_TRUE(redis.start());
    ASSERT_TRUE(wait_until([&] { return one.relay->subscribed() && two.relay->subscribed(); }));
    // The restart lost the process keys, and peers of a process without one are offered nothing.
    // 500ms covers two beats of 200ms.
    std::this_thread::sleep_for(500ms);  // a heartbeat each

    auto a = one.browser(), b = two.browser();
    one.send(0, announce("peer-a"));
    ASSERT_EQ(a->wait_for(1).size(), 1u);
    ASSERT_TRUE(wait_until([&] {
        // No prefix was set in the options, so the key carries the default one.
        auto r = one.client->command({"HEXISTS", "quenlow:wt:{ih-cluster}:peers", "peer-a"});
        return r && r->integer == 1;
    }));
    two.send(0, announce("peer-b", {{"offers", offers({"ob"})}}));
    auto got = a->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["offer_id"], "ob");
}

TEST(SignalEnvelope, ReadsWhatItWritesAndRefusesBadLengths) {
    // The explicit length of 4 keeps the leading zero byte, at which a plain literal would end.
    // Colons, a non-UTF-8 byte and a newline show that fields are cut by length, not by separator.
    const cluster::SignalEnvelope e{"ih:with:colons", std::string("\0id\xff", 4), "{\"a\":1}\n"};
    auto back = cluster::parse_signal_envelope(cluster::encode_signal_envelope(e), 128);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->info_hash, e.info_hash);
    EXPECT_EQ(back->to_peer_id, e.to_peer_id);
    EXPECT_EQ(back->text, e.text);
    // In turn: nothing at all, no second field, a length that is no number, 9 where only 6 bytes
    // remain, an empty hash, an empty peer id, a negative length, and 200 against a bound of 128.
    for (std::string_view bad :
         {"", "2:ih", "x:ih2:idt", "2:ih9:idtext", "0:2:idt", "2:ih0:t", "-1:a2:idt", "200:" /* over max_id */}) {
        EXPECT_FALSE(cluster::parse_signal_envelope(bad, 128)) << bad;
    }
    // Both lengths fit the text here, 3 for "abc" and 2 for "id"; it is refused because 3 is over
    // the bound of 2.
    EXPECT_FALSE(cluster::parse_signal_envelope("3:abc2:idt", 2));
}

}  // namespace
}  // namespace storage_test
