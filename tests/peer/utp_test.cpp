// uTP datagrams and one accepted connection driven by a scripted peer on a fake clock: what is
// sent arrives in order whatever is lost or reordered, losses are found by timeout, duplicate
// acknowledgements and selective acks, the peer's window and the delay it reports hold the
// sender back, and the connection ends on FIN, reset or a peer that stopped answering.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "peer/utp_connection.h"
#include "peer/utp_packet.h"

namespace {

using namespace std::chrono_literals;
using peer::utp::Clock;
using peer::utp::Connection;
using peer::utp::Packet;
using peer::utp::Type;

// Builds a packet with a fixed timestamp and a 1 MiB window unless told otherwise, so a test
// spells out only the fields it is about; the sack, the payload and the delay field keep their
// defaults.
Packet packet(Type type, uint16_t id, uint16_t seq, uint16_t ack, uint32_t window = 1 << 20) {
    Packet p;
    p.type = type;
    p.connection_id = id;
    p.timestamp_us = 1000;
    p.window = window;
    p.seq_nr = seq;
    p.ack_nr = ack;
    return p;
}

TEST(UtpPacket, EncodesAndParsesBackAndRefusesWhatIsBroken) {
    Packet d = packet(Type::data, 0xBEEF, 0xFFFF, 3);
    d.timestamp_diff_us = 77;
    // The length is given because the mask holds zero bytes, and a plain literal would end at the
    // first of them.
    d.sack = std::string("\x05\x00\x00\x80", 4);
    d.payload = "block";
    // The parsed payload is a view into these bytes, so the buffer has to stay alive as long as
    // the packet does.
    const auto wire = peer::utp::encode(d);
    auto back = peer::utp::parse(wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->type, Type::data);
    EXPECT_EQ(back->connection_id, 0xBEEF);
    EXPECT_EQ(back->timestamp_diff_us, 77u);
    EXPECT_EQ(back->window, 1u << 20);
    EXPECT_EQ(back->seq_nr, 0xFFFF);
    EXPECT_EQ(back->ack_nr, 3);
    EXPECT_EQ(back->sack, d.sack);
    EXPECT_EQ(back->payload, "block");
    // Encoding the parsed packet again also covers the timestamp, which has no check of its own
    // above.
    EXPECT_EQ(peer::utp::encode(*back), wire);

    const std::string header = peer::utp::encode(packet(Type::state, 1, 2, 3));
    // libtorrent's selective acks are not always a multiple of 4 bytes; unknown extensions are skipped.
    auto odd = header;
    // Byte 1 of the header names the first extension, and 1 is a selective ack. Each extension
    // then starts with the type of the next one and its own length: 02 03 means three mask bytes
    // here and type 2 after them, and 00 02 means two bytes and the end of the chain, so "tail" is
    // payload.
    odd[1] = 1;
    odd += std::string("\x02\x03\xAA\xBB\xCC", 5) + std::string("\x00\x02\x01\x02", 4) + "tail";
    auto parsed = peer::utp::parse(odd);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->sack, "\xAA\xBB\xCC");
    EXPECT_EQ(parsed->payload, "tail");

    // The first header byte holds the type in its high half and the version in its low half: 0x22
    // is a state packet of version 2, and 0x51 is type 5 of version 1. The header is 20 bytes, so
    // 19 is one too few.
    struct Case {
        const char* name;
        std::string datagram;
    } broken[] = {
        {"short", header.substr(0, 19)},
        {"version 2", std::string(1, '\x22') + header.substr(1)},
        {"type 5", std::string(1, '\x51') + header.substr(1)},
        {"extension header cut", std::string(header).replace(1, 1, "\x01") + "\x00"},
        {"extension longer than the datagram",
         std::string(header).replace(1, 1, "\x01") + std::string("\x00\x08\x01", 3)},
        {"empty selective ack", std::string(header).replace(1, 1, "\x01") + std::string("\x00\x00", 2)},
    };
    for (const auto& c : broken) EXPECT_FALSE(peer::utp::parse(c.datagram).ok()) << c.name;
}

TEST(UtpPacket, ResetsNameTheIdThePeerReceivesOn) {
    struct Case {
        Type type;
        uint16_t id;
        // A SYN carries the id its sender receives on, while later packets carry that id plus one.
        // The reset therefore repeats a SYN's id and takes one off the others, wrapping from 0 to
        // 0xFFFF. A reset gets no answer, or two ends could go on resetting each other.
        std::optional<uint16_t> reset_id;
    } cases[] = {
        {Type::syn, 0x1000, 0x1000}, {Type::data, 0x1001, 0x1000},        {Type::state, 0x0000, 0xFFFF},
        {Type::fin, 0x2222, 0x2221}, {Type::reset, 0x1001, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = peer::utp::reset_for(peer::utp::encode(packet(c.type, c.id, 41, 0)), 5000);
        ASSERT_EQ(r.has_value(), c.reset_id.has_value()) << static_cast<int>(c.type);
        if (!r) continue;
        auto p = peer::utp::parse(*r);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->type, Type::reset);
        EXPECT_EQ(p->connection_id, *c.reset_id);
        // The reset acknowledges the sequence number of the packet that provoked it.
        EXPECT_EQ(p->ack_nr, 41);
    }
    // Bencoded text of eight bytes is shorter than a uTP header, so it draws no reset.
    EXPECT_FALSE(peer::utp::reset_for("d1:y1:qe", 5000));
}

// The peer of one connection: it receives the seed's datagrams (dropping those `drop` names the
// first time they come), keeps what arrives, and acknowledges with selective acks as uTP does.
class UtpLink : public ::testing::Test {
protected:
    // Datagrams to the peer carry this id; those the peer sends carry kSynId + 1.
    static constexpr uint16_t kSynId = 0x4000;
    // The 17th packet is number 0, so any comparison of sequence numbers has to survive the wrap.
    static constexpr uint16_t kOurSeq = 0xFFF0;  // wraps during the test

    // Opens the connection from a SYN numbered 500 and checks the answer. The peer's first data
    // packet is then 501. The state packet uses up no number, so the first data packet sent to the
    // peer is kOurSeq itself, which is where next_ starts.
    void open(peer::utp::Tuning t = {}, uint32_t window = 1 << 20) {
        // Set over whatever the caller's tuning says, since the tests count packets in units of
        // 100 bytes.
        t.packet_payload = 100;
        conn_.emplace(packet(Type::syn, kSynId, 500, 0, window), kOurSeq, t, now_);
        auto first = conn_->take_datagrams(now_);
        ASSERT_EQ(first.size(), 1u);
        auto state = peer::utp::parse(first[0]);
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(state->type, Type::state);
        EXPECT_EQ(state->connection_id, kSynId);
        EXPECT_EQ(state->ack_nr, 500);
        EXPECT_EQ(state->seq_nr, kOurSeq);
        peer_window_ = window;
    }

    // Delivers the seed's datagrams; returns the data packets among them.
    std::vector<Packet> deliver() {
        std::vector<Packet> data;
        for (auto& d : conn_->take_datagrams(now_)) {
            // The packets returned hold views into wire_, so each datagram is kept there until
            // reset().
            wire_.push_back(d);
            auto p = peer::utp::parse(wire_.back());
            EXPECT_TRUE(p.ok());
            EXPECT_EQ(p->connection_id, kSynId);
            if (p->type != Type::data && p->type != Type::fin) continue;
            // Counted before the drop, so a lost packet and its resend come to 2. The returned
            // list includes dropped packets too.
            ++sent_[p->seq_nr];
            data.push_back(*p);
            // Erasing the number makes the drop happen once; the resend gets through.
            if (drop_.erase(p->seq_nr) > 0) continue;
            if (p->type == Type::fin) fin_ = p->seq_nr;
            // Numbers before next_ are copies of what was already taken, and emplace leaves a
            // packet that is already held as it is.
            if (!peer::utp::seq_less(p->seq_nr, next_)) held_.emplace(p->seq_nr, std::string(p->payload));
            // Releases the run without gaps at the front. A FIN occupies a sequence number as
            // well, so it moves next_ on while adding no bytes.
            while (!held_.empty() && held_.begin()->first == next_) {
                got_ += held_.begin()->second;
                held_.erase(held_.begin());
                ++next_;
            }
        }
        return data;
    }
    // The peer's acknowledgement of what it holds.
    Packet ack(uint32_t delay_us = 1000) {
        Packet a = packet(Type::state, kSynId + 1, 501, static_cast<uint16_t>(next_ - 1), peer_window_);
        a.timestamp_diff_us = delay_us;
        if (!held_.empty()) {
            a.sack.assign(8, '\0');
            for (const auto& [s, _] : held_) {
                // Bit 0 stands for next_ + 1, as next_ itself is known to be missing. With next_
                // at 5 and 6 and 8 held, bits 0 and 2 give 0x05. The cast keeps this right across
                // the wrap: next_ 0xFFFF and packet 1 give bit 1.
                const auto bit = static_cast<uint16_t>(s - next_ - 1);
                if (bit < 64) a.sack[bit / 8] = static_cast<char>(a.sack[bit / 8] | (1 << (bit % 8)));
            }
        }
        return a;
    }
    // Rounds of send, acknowledge, and the timer, until everything arrived or rounds ran out.
    void run(std::size_t want, int rounds = 2000) {
        for (int i = 0; i < rounds && got_.size() < want; ++i) {
            if (deliver().empty()) {
                now_ = std::max(now_, conn_->next_timer());
                conn_->on_timer(now_);
                continue;
            }
            now_ += 1ms;
            conn_->on_packet(ack(), now_);
        }
    }
    // The pattern repeats every 23 bytes, which does not divide the 100 of a packet, so swapped
    // neighbours show up in the comparison. A shorter result is a prefix of a longer one.
    static std::string bytes(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
        return s;
    }
    // Returns the fixture to its starting state for a second connection in one test; open() must
    // follow. It also ends the life of packets that deliver() returned.
    void reset() {
        now_ = Clock::time_point() + 1h;
        conn_.reset();
        drop_.clear();
        held_.clear();
        sent_.clear();
        wire_.clear();
        next_ = kOurSeq;
        fin_.reset();
        peer_window_ = 1 << 20;
        got_.clear();
    }
    unsigned resent() const {
        unsigned n = 0;
        for (const auto& [_, times] : sent_) n += times - 1;
        return n;
    }

    Clock::time_point now_ = Clock::time_point() + 1h;
    std::optional<Connection> conn_;
    std::set<uint16_t> drop_;
    // Ordered by seq_less so that 0xFFFF comes before 0 and begin() is the oldest packet even
    // across the wrap.
    std::map<uint16_t, std::string, bool (*)(uint16_t, uint16_t)> held_{peer::utp::seq_less};
    std::map<uint16_t, unsigned> sent_;
    // A deque, because adding at the end leaves references to the earlier strings valid, which a
    // vector would not.
    std::deque<std::string> wire_;
    uint16_t next_ = kOurSeq;
    std::optional<uint16_t> fin_;
    uint32_t peer_window_ = 1 << 20;
    std::string got_;
};

TEST_F(UtpLink, EverythingArrivesInOrderWhateverIsLost) {
    // 5000 bytes make 50 packets, from 0xFFF0 to 0x0021. Losing the last one is a case of its own:
    // no later packet arrives to reveal the hole.
    struct Case {
        const char* name;
        std::set<uint16_t> drop;
    } cases[] = {
        {"no loss", {}},
        {"first packet", {kOurSeq}},
        {"across the wrap", {0xFFFF, 0, 1}},
        {"a run of packets", {2, 3, 4, 5, 6, 7, 8, 9}},
        {"the last packet", {static_cast<uint16_t>(kOurSeq + 49)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        open();
        drop_ = c.drop;
        const auto data = bytes(5000);
        conn_->send(data);
        run(data.size());
        EXPECT_EQ(got_, data);
        EXPECT_EQ(resent(), c.drop.size()) << "each lost packet is sent again once";
        EXPECT_EQ(conn_->in_flight(), 0u);
    }
}

TEST_F(UtpLink, SelectiveAcksAndDuplicateAcksResendBeforeTheTimeout) {
    open();
    conn_->send(bytes(2000));
    // The second packet is lost, so the first acknowledgement shows no hole; only packets sent
    // after it can be named selectively.
    drop_ = {static_cast<uint16_t>(kOurSeq + 1)};
    ASSERT_EQ(deliver().size(), 2u);  // the initial window: two packets
    const auto start = now_;
    // Acks that name later packets selectively: the hole is resent with no timeout.
    for (int i = 0; i < 6 && got_.size() < 2000; ++i) {
        now_ += 1ms;
        conn_->on_packet(ack(), now_);
        deliver();
    }
    EXPECT_EQ(sent_[static_cast<uint16_t>(kOurSeq + 1)], 2u);
    // At most six rounds of 1 ms pass, far below the first timeout of one second.
    EXPECT_LT(now_ - start, 100ms);

    // Three plain duplicates of one acknowledgement, more in flight: the next packet goes again.
    reset();
    open();
    conn_->send(bytes(2000));
    drop_ = {kOurSeq};
    deliver();
    // Acknowledges the number before the first data packet, so it confirms nothing new however
    // often it comes.
    const auto dup = packet(Type::state, kSynId + 1, 501, static_cast<uint16_t>(kOurSeq - 1));
    for (int i = 0; i < 3; ++i) conn_->on_packet(dup, now_ += 1ms);
    EXPECT_FALSE(deliver().empty());
    EXPECT_EQ(sent_[kOurSeq], 2u);
}

TEST_F(UtpLink, TimeoutsBackOffAndAPeerThatNeverAnswersEndsTheConnection) {
    peer::utp::Tuning t;
    // Three timeouts are survived, with waits going from 1 s to 2, 4 and 8 s; the fourth closes
    // the connection.
    t.max_timeouts = 3;
    open(t);
    conn_->send(bytes(300));
    deliver();
    auto last = conn_->timeout();
    EXPECT_EQ(last, 1s);
    for (unsigned i = 0; i < 3; ++i) {
        now_ = conn_->next_timer();
        conn_->on_timer(now_);
        EXPECT_EQ(conn_->timeout(), last * 2);
        last = conn_->timeout();
        // After a timeout the window is down to a single packet.
        EXPECT_EQ(conn_->congestion_window(), 100u);
        EXPECT_FALSE(deliver().empty());
    }
    now_ = conn_->next_timer();
    conn_->on_timer(now_);
    EXPECT_TRUE(conn_->closed());
    EXPECT_TRUE(conn_->take_datagrams(now_).empty());
}

TEST_F(UtpLink, APeerWithAZeroWindowGetsOnlyAProbeAfterATimeout) {
    open({}, 0);
    peer_window_ = 0;
    conn_->send(bytes(1000));
    EXPECT_TRUE(deliver().empty());
    // With nothing in flight no acknowledgement can be expected, so without a timer the connection
    // would wait forever.
    ASSERT_NE(conn_->next_timer(), Clock::time_point::max());
    now_ = conn_->next_timer();
    conn_->on_timer(now_);
    EXPECT_EQ(deliver().size(), 1u) << "one probe";
    conn_->on_packet(ack(), now_ += 1ms);
    EXPECT_TRUE(deliver().empty()) << "the window is still shut";
    peer_window_ = 1 << 20;
    conn_->on_packet(ack(), now_ += 1ms);
    run(1000);
    EXPECT_EQ(got_, bytes(1000));
    // A window smaller than a packet still lets one packet be in flight at a time.
    reset();
    open({}, 30);
    peer_window_ = 30;
    conn_->send(bytes(400));
    EXPECT_EQ(deliver().size(), 1u);
    // The packet just delivered is still unacknowledged, so run() starts with the timer and the
    // peer sees that packet again as a copy.
    run(400);
    EXPECT_EQ(got_, bytes(400));
}

TEST_F(UtpLink, TheCongestionWindowFollowsTheReportedDelay) {
    open();
    auto round = [&](uint32_t delay_us) {
        // Refills the buffer each round, so the window and not a lack of data limits what is sent.
        conn_->send(bytes(conn_->send_space()));
        deliver();
        conn_->on_packet(ack(delay_us), now_ += 1ms);
    };
    // Delays near the base: the window grows.
    for (int i = 0; i < 5; ++i) round(1000);
    const auto grown = conn_->congestion_window();
    // 200 bytes is the initial window of two packets.
    EXPECT_GT(grown, 200u);
    // A queue of 300 ms over the base: it shrinks, down to a packet at most.
    for (int i = 0; i < 50; ++i) round(301'000);
    EXPECT_LT(conn_->congestion_window(), grown);
    EXPECT_GE(conn_->congestion_window(), 100u);
    // The buffer is bounded: what does not fit is refused.
    peer::utp::Tuning t;
    t.max_send_buffer = 1000;
    reset();
    open(t);
    EXPECT_EQ(conn_->send_space(), 1000u);
    // Of the 5000 bytes offered the first 1000 are taken, which is why the result is compared with
    // bytes(1000).
    conn_->send(bytes(5000));
    EXPECT_EQ(conn_->send_space(), 0u);
    run(1000);
    EXPECT_EQ(got_, bytes(1000));
    // Space comes back once the bytes are acknowledged.
    EXPECT_EQ(conn_->send_space(), 1000u);
}

TEST_F(UtpLink, ThePeersBytesComeOutInOrderOnce) {
    peer::utp::Tuning t;
    t.receive_window = 300;
    open(t);
    auto data = [&](uint16_t seq, std::string s) {
        auto p = packet(Type::data, kSynId + 1, seq, static_cast<uint16_t>(kOurSeq - 1));
        p.payload = s;
        // A view into a datagram that outlives the call, as the socket's buffer does.
        wire_.push_back(peer::utp::encode(p));
        conn_->on_packet(*peer::utp::parse(wire_.back()), now_ += 1ms);
    };
    // 503 and 502 arrive while 501 is missing, so both must be held back.
    data(503, "ccc");
    data(502, "bbb");
    auto acks = conn_->take_datagrams(now_);
    // Two packets give one acknowledgement, because it is produced when the datagrams are taken.
    ASSERT_EQ(acks.size(), 1u);
    auto a = peer::utp::parse(acks[0]);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->ack_nr, 500);
    EXPECT_EQ(a->sack.substr(0, 1), "\x03") << "502 and 503 held";
    // Held bytes count against the window although they cannot be read yet: 300 - 6 = 294.
    EXPECT_EQ(a->window, 294u);
    EXPECT_EQ(conn_->received(), "");
    data(501, "aaa");
    data(502, "bbb");  // a copy
    EXPECT_EQ(conn_->received(), "aaabbbccc");
    // Received bytes pile up until they are consumed; this opens the full window of 300 again,
    // which the next packet exceeds by one byte.
    conn_->consume(9);
    data(504, std::string(301, 'x'));  // past the advertised window: dropped
    data(505, "ddd");
    EXPECT_EQ(conn_->received(), "");
    // The oversized 504 was not acknowledged, so its number is still free and this one fills the
    // gap before 505.
    data(504, "eee");
    auto fin = packet(Type::fin, kSynId + 1, 506, static_cast<uint16_t>(kOurSeq - 1));
    conn_->on_packet(fin, now_);
    EXPECT_EQ(conn_->received(), "eeeddd");
    EXPECT_TRUE(conn_->peer_finished());
}

TEST_F(UtpLink, FinAfterTheDataAndResetsEndTheConnection) {
    open();
    conn_->send(bytes(250));
    conn_->finish();
    EXPECT_EQ(conn_->send_space(), 0u);
    run(250);
    // run() stops as soon as the 250 bytes are in, and the FIN may still be waiting to be sent.
    deliver();
    ASSERT_TRUE(fin_);
    EXPECT_EQ(*fin_, static_cast<uint16_t>(kOurSeq + 3)) << "after the three data packets";
    conn_->on_packet(ack(), now_ += 1ms);
    EXPECT_TRUE(conn_->closed());

    reset();
    open();
    conn_->on_packet(packet(Type::reset, kSynId + 1, 501, 0), now_);
    EXPECT_TRUE(conn_->closed());
    // time_point::max() means that no timer is pending.
    EXPECT_EQ(conn_->next_timer(), Clock::time_point::max());
}

TEST_F(UtpLink, ARepeatedSynGetsItsAnswerAgain) {
    open();
    // The same id and sequence number as the first SYN: the peer repeats it when the answer was
    // lost, and must get it again on the same connection.
    conn_->on_packet(packet(Type::syn, kSynId, 500, 0), now_);
    auto again = conn_->take_datagrams(now_);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(peer::utp::parse(again[0])->type, Type::state);
    EXPECT_EQ(conn_->recv_id(), kSynId + 1);
}

}  // namespace
