// The seed on a real socket, over a file uploaded through the API: a peer holding only the
// info hash gets the metadata and verified pieces; peers that break the rules or stall are
// cut, and the bounds hold.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api_support.h"
#include "crypto/hash.h"
#include "mse_support.h"
#include "peer/peer_crypto.h"
#include "peer/peer_server.h"
#include "peer/peer_wire.h"
#include "peer/utp_packet.h"
#include "raw_client.h"
#include "torrent/bencode.h"
#include "torrent/torrent_parse.h"

namespace {

using namespace std::chrono_literals;
using apptest::RawClient;

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
uint32_t get32(std::string_view s) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// A peer speaking the wire byte by byte.
class WirePeer {
public:
    explicit WirePeer(uint16_t port) : c_(port) {}
    RawClient& raw() { return c_; }
    // Sends a handshake for info_hash; the seed's handshake back ("" when it closed instead).
    std::string hello(const std::string& info_hash, bool fast = true, bool ext = true) {
        peer::Handshake h;
        if (ext) h.reserved[5] = 0x10;
        if (fast) h.reserved[7] = 0x04;
        h.info_hash = info_hash;
        h.peer_id = "-TT0001-abcdefghijkl";
        c_.send(peer::encode_handshake(h));
        return c_.read_bytes(peer::kHandshakeSize, 10s);
    }
    void send(const std::string& body) { c_.send(be32(static_cast<uint32_t>(body.size())) + body); }
    void request(uint32_t index, uint32_t begin, uint32_t length) {
        c_.send(peer::encode_block_message(peer::MsgId::request, index, begin, length));
    }
    // The next message body that is not a keep-alive; nullopt when the seed closed or the limit passed.
    std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
        for (;;) {
            auto len = c_.read_bytes(4, limit);
            if (len.size() < 4) return std::nullopt;
            const uint32_t n = get32(len);
            if (n == 0) continue;
            auto body = c_.read_bytes(n, limit);
            if (body.size() < n) return std::nullopt;
            return body;
        }
    }
    // The next message of this id, skipping others.
    std::optional<std::string> next_of(peer::MsgId id, std::chrono::milliseconds limit = 10s) {
        for (auto m = next(limit); m; m = next(limit))
            if (static_cast<uint8_t>((*m)[0]) == static_cast<uint8_t>(id)) return m;
        return std::nullopt;
    }

private:
    RawClient c_;
};

class PeerWire : public apitest::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        content_ = testsupport::pattern(3 * 262144 + 70000, 7);  // four pieces, the last short; chunks of 64 KiB
        auto r = upload("wire.bin", content_, session(apitest::kAlice));
        ASSERT_EQ(r.code, 200) << r.body;
        auto v = apitest::body_json(r);
        file_hash_ = v["file_hash"].get<std::string>();
        ASSERT_TRUE(crypto::from_hex(v["torrent_hash"].get<std::string>(), info_hash_));
    }
    void TearDown() override {
        if (server_) server_->close();
        server_.reset();
        ApiTest::TearDown();
    }
    void start(peer::Limits limits = {}) {
        server_ = std::make_unique<peer::Server>(
            std::make_shared<peer::CatalogTorrents>(backend_, gateway_->shared_records(), 16, std::chrono::seconds(60)),
            backend_, limits);
        ASSERT_TRUE(server_->listen(0).ok());
        server_->start();
    }
    uint16_t port() const { return server_->port(); }
    // A peer past the handshake, its extension handshake and have_all read.
    std::unique_ptr<WirePeer> joined() {
        auto p = std::make_unique<WirePeer>(port());
        auto back = p->hello(info_hash_);
        EXPECT_EQ(back.size(), peer::kHandshakeSize);
        EXPECT_EQ(back.substr(28, 20), info_hash_);
        EXPECT_TRUE(p->next_of(peer::MsgId::have_all));
        return p;
    }

    std::string content_, file_hash_, info_hash_;
    std::unique_ptr<peer::Server> server_;
};

TEST_F(PeerWire, APeerWithOnlyTheInfoHashGetsTheMetadataAndVerifiedPieces) {
    start();
    WirePeer p(port());
    ASSERT_EQ(p.hello(info_hash_).substr(28, 20), info_hash_);
    auto ext = p.next_of(peer::MsgId::extended);
    ASSERT_TRUE(ext);
    auto theirs = torrent::decode(ext->substr(2));
    ASSERT_TRUE(theirs.ok());
    const int64_t size = theirs->find("metadata_size")->as_int();
    const auto ut = static_cast<char>(theirs->find("m")->find("ut_metadata")->as_int());
    EXPECT_TRUE(p.next_of(peer::MsgId::have_all));

    p.send(std::string("\x14\x00", 2) + "d1:md11:ut_metadatai7eee");
    std::string info;
    for (int64_t piece = 0; piece <= peer::metadata_pieces(size); ++piece) {
        p.send(std::string("\x14") + ut + "d8:msg_typei0e5:piecei" + std::to_string(piece) + "ee");
        auto m = p.next_of(peer::MsgId::extended);
        ASSERT_TRUE(m);
        ASSERT_EQ((*m)[1], 7) << "answers use the id the peer chose";
        auto parsed = peer::parse_metadata_message(m->substr(2));
        ASSERT_TRUE(parsed.ok());
        if (piece == peer::metadata_pieces(size)) {
            EXPECT_EQ(parsed->type, peer::MetadataType::reject);
            break;
        }
        ASSERT_EQ(parsed->type, peer::MetadataType::data);
        const std::string head =
            torrent::encode(torrent::Dict{{"msg_type", 1}, {"piece", piece}, {"total_size", size}});
        info += m->substr(2 + head.size());
    }
    ASSERT_EQ(crypto::sha1(info), info_hash_) << "the metadata is the info dictionary that was hashed";
    auto meta = torrent::parse_metainfo(torrent::encode(torrent::Dict{{"info", torrent::Raw{info}}}));
    ASSERT_TRUE(meta.ok()) << meta.error().message();

    p.send("\x02");  // interested
    ASSERT_TRUE(p.next_of(peer::MsgId::unchoke));
    // Whole pieces in 16 KiB blocks, verified against the metadata's digests; then a block that
    // starts inside one chunk and ends in the next.
    for (uint32_t piece = 0; piece < meta->Pieces.size(); ++piece) {
        const auto plen = static_cast<uint32_t>(peer::piece_length(meta->Length, meta->piece_length, piece));
        for (uint32_t at = 0; at < plen; at += 16384) p.request(piece, at, std::min<uint32_t>(16384, plen - at));
        std::string got;
        for (uint32_t at = 0; at < plen; at += 16384) {
            auto m = p.next_of(peer::MsgId::piece);
            ASSERT_TRUE(m) << "piece " << piece << " at " << at;
            ASSERT_EQ(get32(m->substr(1)), piece);
            ASSERT_EQ(get32(m->substr(5)), at);
            got += m->substr(9);
        }
        EXPECT_EQ(crypto::sha1(got), meta->Pieces[piece]) << "piece " << piece;
    }
    p.request(1, 60000, 16384);
    auto across = p.next_of(peer::MsgId::piece);
    ASSERT_TRUE(across);
    EXPECT_EQ(across->substr(9), content_.substr(262144 + 60000, 16384));

    // A block is counted once the socket took it, which may be just after the peer read it.
    const uint64_t all = content_.size() + 16384;
    for (int i = 0; i < 200 && server_->stats().bytes_uploaded < all; ++i) std::this_thread::sleep_for(10ms);
    const auto st = server_->stats();
    EXPECT_EQ(st.connected, 1u);
    EXPECT_EQ(st.bytes_uploaded, all);
    EXPECT_EQ(st.metadata_served, static_cast<uint64_t>(peer::metadata_pieces(size)));
}

TEST_F(PeerWire, PeersThatBreakTheRulesAreCut) {
    start();
    const std::string request = peer::encode_block_message(peer::MsgId::request, 0, 0, 16384).substr(4);
    struct Case {
        const char* name;
        bool join;          // past the handshake and unchoked first
        std::string bytes;  // sent as they are
    } cases[] = {
        // Read as an encrypted handshake's key: no sync marker follows within its padding.
        {"not the protocol", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(700, ' ')},
        {"unknown info hash", false,
         peer::encode_handshake({.info_hash = std::string(20, 'u'), .peer_id = std::string(20, 'p')})},
        {"2 GiB length prefix", true, be32(0x80000000u) + "\x07"},
        {"just over 1 MiB", true, be32(peer::kMaxMessage + 1)},
        {"request past the end", true, peer::encode_block_message(peer::MsgId::request, 3, 65536, 16384)},
        {"request of a piece that is not there", true, peer::encode_block_message(peer::MsgId::request, 4, 0, 16384)},
        {"request above 128 KiB", true, peer::encode_block_message(peer::MsgId::request, 0, 0, 128 * 1024 + 1)},
        {"malformed request", true, be32(5) + "\x06" + be32(0)},
        {"broken extension handshake", true, be32(4) + std::string("\x14\x00", 2) + "d1"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<WirePeer> p;
        if (c.join) {
            p = joined();
            p->send("\x02");
            ASSERT_TRUE(p->next_of(peer::MsgId::unchoke)) << c.name;
        } else {
            p = std::make_unique<WirePeer>(port());
        }
        p->raw().send(c.bytes);
        EXPECT_TRUE(p->raw().wait_closed(3s)) << c.name;
    }
    // A flood: one request more than may be outstanding. The peer reads nothing, so the
    // requests pile up.
    auto flood = joined();
    flood->send("\x02");
    ASSERT_TRUE(flood->next_of(peer::MsgId::unchoke));
    std::string many;
    for (int i = 0; i < 2000; ++i) many += be32(13) + request;
    flood->raw().send(many);
    EXPECT_TRUE(flood->raw().wait_closed(5s));
    // The seed still serves.
    auto fine = joined();
    fine->send("\x02");
    ASSERT_TRUE(fine->next_of(peer::MsgId::unchoke));
    fine->request(0, 0, 16384);
    auto m = fine->next_of(peer::MsgId::piece);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->substr(9), content_.substr(0, 16384));
    EXPECT_GE(server_->stats().refused, std::size(cases) + 1);
}

TEST_F(PeerWire, PastTheUnchokeBoundPeersStayChokedAndTheirRequestsAreRejected) {
    start({.max_unchoked = 1, .unchoke_retry = std::chrono::milliseconds(100)});
    auto first = joined();
    first->send("\x02");
    ASSERT_TRUE(first->next_of(peer::MsgId::unchoke));
    auto second = joined();
    second->send("\x02");
    second->request(0, 0, 16384);
    auto reject = second->next(1s);
    ASSERT_TRUE(reject);
    EXPECT_EQ(*reject, peer::encode_block_message(peer::MsgId::reject, 0, 0, 16384).substr(4));
    EXPECT_EQ(server_->stats().unchoked, 1u);
    // Once the first leaves, the second gets its slot.
    first.reset();
    EXPECT_TRUE(second->next_of(peer::MsgId::unchoke, 2s));
    second->request(0, 16384, 16384);
    auto m = second->next_of(peer::MsgId::piece);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->substr(9), content_.substr(16384, 16384));
}

TEST_F(PeerWire, HalfOpenAndIdlePeersAreDroppedAtTheirDeadlines) {
    start({.handshake_timeout = std::chrono::milliseconds(300), .idle_timeout = std::chrono::milliseconds(600)});
    // Hundreds of connections that never finish a handshake.
    std::vector<std::unique_ptr<RawClient>> half;
    for (int i = 0; i < 250; ++i) {
        half.push_back(std::make_unique<RawClient>(port()));
        half.back()->send(i % 2 ? std::string("\x13") + "BitTorrent" : std::string());
    }
    std::size_t closed = 0;
    for (auto& c : half) closed += c->wait_closed(3s) ? 1 : 0;
    EXPECT_EQ(closed, half.size());
    half.clear();
    // A joined peer that says nothing is dropped after the idle deadline, not before.
    auto quiet = joined();
    EXPECT_FALSE(quiet->raw().wait_closed(200ms));
    EXPECT_TRUE(quiet->raw().wait_closed(3s));
    auto again = joined();
    again->send("\x02");
    EXPECT_TRUE(again->next_of(peer::MsgId::unchoke));
}

TEST_F(PeerWire, ConnectionsPastTheBoundAreClosedAtOnce) {
    start({.max_peers = 5});
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<RawClient>(port()));
    std::size_t closed = 0;
    for (auto& c : peers) closed += c->wait_closed(500ms) ? 1 : 0;
    EXPECT_EQ(closed, 3u);
    EXPECT_EQ(server_->stats().refused, 3u);
}

// A uTP peer on IPv4 loopback that speaks datagram by datagram.
class UtpPeer {
public:
    explicit UtpPeer(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    ~UtpPeer() { ::close(fd_); }
    void send_raw(const std::string& d) {
        EXPECT_EQ(::send(fd_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
    void send(peer::utp::Type type, uint16_t id, uint16_t seq, uint16_t ack, std::string_view body = {}) {
        peer::utp::Packet p;
        p.type = type;
        p.connection_id = id;
        p.timestamp_us = 1000;
        p.window = 1 << 20;
        p.seq_nr = seq;
        p.ack_nr = ack;
        p.payload = body;
        send_raw(peer::utp::encode(p));
    }
    // The answer to a SYN on id with sequence number seq.
    std::optional<peer::utp::Packet> syn(uint16_t id, uint16_t seq = 1) {
        send(peer::utp::Type::syn, id, seq, 0);
        return next();
    }
    // The next datagram (its payload copied into payload), nullopt when none came in time.
    std::optional<peer::utp::Packet> next(std::chrono::milliseconds limit = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n <= 0) return std::nullopt;
        auto parsed = peer::utp::parse(std::string_view(buf_, static_cast<std::size_t>(n)));
        if (!parsed) return std::nullopt;
        payload = std::string(parsed->payload);
        return *parsed;
    }
    std::string payload;

private:
    int fd_;
    char buf_[2048];
};

// A connection accepted over uTP carries the same session as TCP: the handshake comes back in
// data packets on the SYN's id, the peer's reset ends it, and datagrams of no connection are
// answered with a reset (or, when they are not uTP, not at all).
TEST_F(PeerWire, UtpCarriesTheSameSessionAsTcp) {
    using peer::utp::Type;
    start();
    ASSERT_TRUE(server_->serve_utp().ok());
    UtpPeer u(port());
    auto state = u.syn(0xABCD, 7);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->type, Type::state);
    EXPECT_EQ(state->connection_id, 0xABCD);
    EXPECT_EQ(state->ack_nr, 7);

    peer::Handshake h;
    h.reserved[7] = 0x04;
    h.info_hash = info_hash_;
    h.peer_id = "-TT0001-abcdefghijkl";
    // The seed's first data packet carries the sequence number its STATE did.
    uint16_t expect = state->seq_nr;
    u.send(Type::data, 0xABCE, 8, static_cast<uint16_t>(expect - 1), peer::encode_handshake(h));
    std::string stream;
    while (stream.size() < peer::kHandshakeSize + 5) {
        auto p = u.next();
        ASSERT_TRUE(p) << "got " << stream.size() << " bytes";
        EXPECT_EQ(p->connection_id, 0xABCD);
        if (p->type != Type::data) continue;
        ASSERT_EQ(p->seq_nr, expect);
        ++expect;
        stream += u.payload;
        u.send(Type::state, 0xABCE, 9, p->seq_nr);
    }
    EXPECT_EQ(stream.substr(28, 20), info_hash_);
    EXPECT_EQ(stream.substr(peer::kHandshakeSize), peer::encode_simple(peer::MsgId::have_all));
    for (int i = 0; i < 100 && server_->stats().connected != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->stats().connected, 1u);
    u.send(Type::reset, 0xABCE, 9, static_cast<uint16_t>(expect - 1));
    for (int i = 0; i < 200 && server_->stats().connected != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->stats().connected, 0u);

    // The connection is gone: its packets are reset on the id the peer receives on.
    u.send(Type::data, 0xABCE, 9, 0, "x");
    auto reset = u.next();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->type, Type::reset);
    EXPECT_EQ(reset->connection_id, 0xABCD);
    u.send_raw("d1:y1:qe");
    EXPECT_FALSE(u.next(300ms));
    joined();
}

// uTP and TCP peers share max_peers: with the one place taken over TCP, a SYN is reset, and
// once it is free again a SYN is accepted.
TEST_F(PeerWire, UtpAndTcpPeersCountTogether) {
    using peer::utp::Type;
    peer::Limits limits;
    limits.max_peers = 1;
    start(limits);
    ASSERT_TRUE(server_->serve_utp().ok());
    {
        auto tcp = joined();
        auto answer = UtpPeer(port()).syn(0x1000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, Type::reset);
        EXPECT_EQ(answer->connection_id, 0x1000);
    }
    for (int i = 0; i < 200 && server_->stats().connected != 0; ++i) std::this_thread::sleep_for(10ms);
    auto answer = UtpPeer(port()).syn(0x2000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, Type::state);
}

TEST_F(PeerWire, AnEncryptedHandshakeLeadsToThePlainWireForTheTorrentItNames) {
    start();
    for (bool same_torrent : {true, false}) {
        SCOPED_TRACE(same_torrent ? "same torrent" : "handshake names another torrent");
        peertest::MseInitiator a(info_hash_);
        WirePeer p(port());
        p.raw().send(a.hello(40));
        const auto key = p.raw().read_bytes(peer::kMseKeySize, 10s);
        ASSERT_EQ(key.size(), peer::kMseKeySize);
        peer::Handshake h;
        h.reserved[7] = 0x04;
        h.info_hash = same_torrent ? info_hash_ : std::string(20, 'x');
        h.peer_id = "-TT0001-abcdefghijkl";
        p.raw().send(a.offer(key, {.payload = peer::encode_handshake(h)}));
        // The seed's padding, then its answer: the verification constant and 6 bytes.
        const std::string vc = a.encrypted_vc();
        std::string seen;
        while (seen.size() < peer::kMsePadMax + vc.size() && !seen.ends_with(vc)) {
            auto b = p.raw().read_bytes(1, 5s);
            if (b.empty()) break;
            seen += b;
        }
        ASSERT_TRUE(seen.ends_with(vc));
        ASSERT_EQ(p.raw().read_bytes(6, 5s).size(), 6u);
        const auto back = p.raw().read_bytes(peer::kHandshakeSize, 5s);
        if (!same_torrent) {
            EXPECT_EQ(back, "");
            EXPECT_TRUE(p.raw().wait_closed(5s));
            continue;
        }
        ASSERT_EQ(back.size(), peer::kHandshakeSize);
        EXPECT_EQ(back.substr(28, 20), info_hash_);
        ASSERT_TRUE(p.next_of(peer::MsgId::have_all));
        p.send("\x02");
        ASSERT_TRUE(p.next_of(peer::MsgId::unchoke));
        p.request(0, 0, 16384);
        auto piece = p.next_of(peer::MsgId::piece);
        ASSERT_TRUE(piece);
        EXPECT_EQ(piece->substr(9), content_.substr(0, 16384));
    }
}

}  // namespace
