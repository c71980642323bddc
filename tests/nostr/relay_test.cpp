// The relay client and the publisher against the local node relay.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "node_support.h"
#include "nostr/publisher.h"
#include "nostr/relay.h"

namespace {

using namespace std::chrono_literals;
using nostr::Event;
using nostr::Relay;
using Clock = std::chrono::steady_clock;
using Status = nostr::SubscriptionQueue::Status;

// gtest builds a new fixture object for each test, so each one runs against its own LocalRelay and
// signs with a newly generated key.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp at once and gtest then does not run the test body, which matters
        // because relay_ is still null and url() dereferences it.
        if (!testnode::available()) GTEST_SKIP() << "node or tests/e2e/node_modules missing";
        relay_ = std::make_unique<testnode::LocalRelay>();
        ASSERT_TRUE(relay_->ok());
    }
    std::string url(const std::string& path = "") const { return relay_->url(path); }

    // Callers can write filters around the fixed created_at: since 1700000001 is one second past
    // these events. pubkey and id are not set here, so they are usable only after sign.
    // EXPECT_TRUE is used because ASSERT macros cannot return from a non-void function.
    static Event make_event(const std::string& secret, int kind, std::string content, nostr::Tags tags = {}) {
        Event ev;
        ev.kind = kind;
        ev.created_at = 1700000000;
        ev.content = std::move(content);
        ev.tags = std::move(tags);
        EXPECT_TRUE(nostr::sign(ev, secret));
        return ev;
    }

    std::unique_ptr<testnode::LocalRelay> relay_;
    std::string secret_ = crypto::to_hex(crypto::generate_secret_key());
};

TEST_F(RelayTest, PublishThenSubscribeByFilter) {
    auto r = Relay::connect(url(), Clock::now() + 5s);
    ASSERT_TRUE(r) << r.error().message();
    Event note = make_event(secret_, 1, "note");
    Event meta = make_event(secret_, 0, "{\"name\":\"n\"}", {{"p", std::string(64, 'a')}});
    ASSERT_TRUE((*r)->publish(note, Clock::now() + 5s));
    ASSERT_TRUE((*r)->publish(meta, Clock::now() + 5s));

    struct Case {
        const char* name;
        nostr::Filter filter;
        std::vector<std::string> want;
    } cases[] = {
        {"author and kind", {.authors = {note.pubkey}, .kinds = {0}}, {meta.id}},
        {"#p", {.p_tags = {std::string(64, 'a')}}, {meta.id}},
        {"since excludes", {.authors = {note.pubkey}, .since = 1700000001}, {}},
        {"limit", {.authors = {note.pubkey}, .limit = 1}, {note.id}},
        {"other author", {.authors = {std::string(64, 'b')}}, {}},
    };
    for (const auto& c : cases) {
        auto sub = (*r)->subscribe({c.filter});
        ASSERT_TRUE(sub) << c.name;
        std::vector<std::string> got;
        // Drains the subscription up to the first status that is not an event. That must be EOSE,
        // so a timeout fails the case instead of passing for the empty result two of the cases
        // expect.
        for (;;) {
            auto rec = (*sub)->next(Clock::now() + 5s);
            if (rec.status != Status::event) {
                EXPECT_EQ(rec.status, Status::eose) << c.name;
                break;
            }
            got.push_back(rec.event.id);
        }
        // Both events have the same author and created_at, so either may be the one returned; only
        // the count is compared.
        if (std::string(c.name) == "limit")
            EXPECT_EQ(got.size(), 1u) << c.name;
        else
            EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(RelayTest, RefusalsAndSilenceAreErrorsWithinTheDeadline) {
    Event ev = make_event(secret_, 1, "x");
    auto rejecting = Relay::connect(url("/reject"), Clock::now() + 5s);
    ASSERT_TRUE(rejecting);
    auto st = (*rejecting)->publish(ev, Clock::now() + 5s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "relay refused event: blocked: test relay refuses everything");

    auto silent = Relay::connect(url("/silent"), Clock::now() + 5s);
    ASSERT_TRUE(silent);
    auto start = Clock::now();
    st = (*silent)->publish(ev, start + 300ms);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "timed out waiting for OK");
    EXPECT_LT(Clock::now() - start, 2s);

    Event forged = ev;
    forged.content = "changed";  // the relay's verifyEvent refuses it
    auto normal = Relay::connect(url(), Clock::now() + 5s);
    ASSERT_TRUE(normal);
    st = (*normal)->publish(forged, Clock::now() + 5s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "relay refused event: invalid: bad signature");
}

TEST_F(RelayTest, DropsEventsThatFailVerification) {
    Event ev = make_event(secret_, 1, "genuine");
    {
        // Leaving the block drops the publishing connection, so the event read below has to come
        // from what the relay stored, over a second connection to another path.
        auto r = Relay::connect(url(), Clock::now() + 5s);
        ASSERT_TRUE(r && (*r)->publish(ev, Clock::now() + 5s));
    }
    auto r = Relay::connect(url("/forged"), Clock::now() + 5s);
    ASSERT_TRUE(r);
    auto sub = (*r)->subscribe({{.authors = {ev.pubkey}}});
    ASSERT_TRUE(sub);
    auto first = (*sub)->next(Clock::now() + 5s);
    ASSERT_EQ(first.status, Status::event);
    EXPECT_EQ(first.event.content, "genuine");
    // EOSE has to follow the genuine event directly: an event that got past verification would be
    // returned here with status event.
    EXPECT_EQ((*sub)->next(Clock::now() + 5s).status, Status::eose);
}

TEST_F(RelayTest, LiveEventsArriveAfterEoseOnAPool) {
    nostr::RelayPool pool(Clock::now() + 10s);
    std::string target = std::string(64, 'c');
    // ConnectFailuresAreBounded expects the second URL to fail, so this also requires the pool to
    // subscribe when just one of its relays can be reached.
    auto q = pool.subscribe_many({url(), "ws://127.0.0.1:1"}, {{.kinds = {24133}, .p_tags = {target}}});
    ASSERT_TRUE(q) << q.error().message();
    std::thread sender([&] {
        // The pause gives the subscription time to pass EOSE before the event is published; next
        // is told not to stop there and keeps waiting for the live event.
        std::this_thread::sleep_for(200ms);
        auto r = Relay::connect(url(), Clock::now() + 5s);
        ASSERT_TRUE(r && (*r)->publish(make_event(secret_, 24133, "live", {{"p", target}}), Clock::now() + 5s));
    });
    auto rec = (*q)->next(Clock::now() + 5s, /*stop_at_eose=*/false);
    // Joined before the ASSERT below: returning early with a joinable thread would call
    // std::terminate, and the thread uses this function's locals by reference.
    sender.join();
    ASSERT_EQ(rec.status, Status::event);
    EXPECT_EQ(rec.event.content, "live");
}

TEST_F(RelayTest, ConnectFailuresAreBounded) {
    // A TCP listener that never speaks: the WebSocket handshake must give up at the deadline.
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port. Nothing calls accept, but the kernel completes the
    // TCP connection for a listening socket, so the client gets as far as waiting for a handshake
    // reply.
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string mute = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto start = Clock::now();
    auto r = Relay::connect(mute, start + 500ms);
    EXPECT_FALSE(r);
    EXPECT_LT(Clock::now() - start, 3s);

    EXPECT_FALSE(Relay::connect("http://127.0.0.1:1", Clock::now() + 1s));
    EXPECT_FALSE(Relay::connect("ws://127.0.0.1:1", Clock::now() + 1s));
    // TLS against a plain WebSocket server fails in the handshake.
    std::string tls = url();
    tls.replace(0, 2, "wss");
    auto t = Relay::connect(tls, Clock::now() + 3s);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message().find("tls"), std::string::npos) << t.error().message();
}

// ---- publisher over the relay

TEST_F(RelayTest, PublisherCountsAcceptances) {
    auto none = nostr::NewPublisher("", {url("/reject"), url("/reject"), url("/reject")});
    ASSERT_TRUE(none);
    nostr::TorrentEventData data{.Title = "t", .InfoHash = std::string(40, 'a')};
    auto ev = (*none)->CreateTorrentEvent(data);
    ASSERT_TRUE(ev);
    auto st = (*none)->PublishEvent(Clock::now() + 15s, *ev);
    ASSERT_FALSE(st);
    // The three URLs are identical and still give three errors: repeated relays are each tried and
    // counted.
    EXPECT_EQ(st.error().message(), "failed to publish to any relay (3 errors)");

    auto one = nostr::NewPublisher("", {url("/reject"), url(), "ws://127.0.0.1:1"});
    ASSERT_TRUE(one);
    auto published = (*one)->PublishTorrentAnnouncement(Clock::now() + 15s, data);
    ASSERT_TRUE(published) << published.error().message();

    auto r = Relay::connect(url(), Clock::now() + 5s);
    ASSERT_TRUE(r);
    auto sub = (*r)->subscribe({{.authors = {(*one)->public_key()}, .kinds = {2003}}});
    ASSERT_TRUE(sub);
    auto rec = (*sub)->next(Clock::now() + 5s);
    ASSERT_EQ(rec.status, Status::event);
    EXPECT_EQ(rec.event.id, published->id);
}

TEST_F(RelayTest, PublisherAnswersAtTheFirstAcceptanceAndGivesUpAtTheAnswerDeadline) {
    nostr::TorrentEventData data{.Title = "t", .InfoHash = std::string(40, 'b')};
    // Two relays that never answer OK must not hold the answer once a third accepted.
    auto mixed = nostr::NewPublisher("", {url("/silent"), url("/silent"), url()});
    ASSERT_TRUE(mixed);
    auto start = Clock::now();
    auto published = (*mixed)->PublishTorrentAnnouncement(start + 5s, data);
    ASSERT_TRUE(published) << published.error().message();
    // Waiting for the silent relays would last until the 5 s deadline, so finishing within 3 s
    // shows that the acceptance ended the wait.
    EXPECT_LT(Clock::now() - start, 3s);

    auto silent = nostr::NewPublisher("", {url("/silent"), url("/silent")});
    ASSERT_TRUE(silent);
    auto ev = (*silent)->CreateTorrentEvent(data);
    ASSERT_TRUE(ev);
    start = Clock::now();
    auto st = (*silent)->PublishEvent(start + 500ms, *ev);
    ASSERT_FALSE(st);
    // Silence is reported apart from refusal: with no answer from either relay the text names a
    // timeout, not a number of errors.
    EXPECT_EQ(st.error().message(), "timed out: no relay accepted the event yet");
    EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
