// The seed's side of the encrypted handshake against an initiator written from the protocol:
// what completes hands over the initiator's plaintext and answers with the plaintext stream
// selected; what breaks a rule or names an unknown torrent fails before anything is served.
#include <gtest/gtest.h>

#include "mse_support.h"
#include "peer/peer_crypto.h"

namespace {

using peer::MseResponder;
using Step = MseResponder::Step;

const std::string kInfoHash(20, 'I');

struct Outcome {
    Step step;
    std::string payload, answer, error;
};

// Runs a handshake with the bytes fed `piece` at a time; `known`: the torrent the responder finds.
Outcome run(const peertest::MseOffer& o, std::size_t piece, bool known = true, std::string after = "") {
    peertest::MseInitiator a(kInfoHash);
    MseResponder b(std::string(20, 'B'), std::string(17, 'p'));
    Outcome out{Step::more, "", "", ""};
    auto feed = [&](std::string_view bytes) {
        // Bytes after the handshake are fed on: the responder hands them over with the payload.
        for (std::size_t at = 0; at < bytes.size() && out.step != Step::fail; at += piece) {
            out.step = b.feed(bytes.substr(at, piece));
            if (out.step == Step::need_torrent) {
                EXPECT_EQ(b.obfuscated_hash(), peer::mse_hash("req2", kInfoHash));
                out.step = b.resume(known ? kInfoHash : "");
            }
        }
    };
    feed(a.hello(o.pad_a));
    const std::string first = b.take_output();
    if (out.step != Step::more) return out;
    EXPECT_EQ(first.size(), peer::kMseKeySize + 17);
    feed(a.offer(first.substr(0, peer::kMseKeySize), o) + after);
    if (out.step == Step::done) {
        out.payload = b.take_payload();
        out.answer = a.answer(b.take_output());
    }
    out.error = b.error();
    return out;
}

TEST(EncryptedHandshake, CompletesWithThePlaintextStreamOrFailsOnEveryBrokenRule) {
    const std::string handshake = std::string(1, '\x13') + "BitTorrent protocol" + std::string(48, 'h');
    const std::string selected("\0\0\0\0\0\0\0\0\0\0\0\x01\0\0", 14);
    struct Case {
        const char* name;
        peertest::MseOffer offer;
        bool known = true;
        bool ok = true;
    } cases[] = {
        {"handshake in the initial payload", {.payload = handshake}},
        {"no initial payload", {}},
        {"longest paddings", {.pad_a = peer::kMsePadMax, .pad_c = peer::kMsePadMax, .payload = handshake}},
        {"plaintext offered alone", {.provide = 0x1, .payload = {}}},
        {"padding before the sync marker too long", {.pad_a = peer::kMsePadMax + 1, .payload = {}}, true, false},
        {"padding of the offer too long", {.pad_c = peer::kMsePadMax + 1, .payload = {}}, true, false},
        {"only RC4 offered", {.provide = 0x2, .payload = {}}, true, false},
        {"verification constant not zero", {.payload = {}, .bad_vc = true}, true, false},
        {"no torrent with that hash", {}, false, false},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            auto out = run(c.offer, piece, c.known, std::string("\0\0\0\x01\x02", 5));
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            if (!c.ok) {
                EXPECT_EQ(out.step, Step::fail);
                EXPECT_NE(out.error, "");
                continue;
            }
            ASSERT_EQ(out.step, Step::done) << out.error;
            // What followed the handshake is plaintext, handed over after the decrypted payload.
            EXPECT_EQ(out.payload, c.offer.payload + std::string("\0\0\0\x01\x02", 5));
            EXPECT_EQ(out.answer, selected);
        }
    }
}

// libtorrent sends its initial payload as a segment of its own that its Nagle holds back
// until bytes come the other way: the answer must not wait for that payload.
TEST(EncryptedHandshake, AnswersBeforeTheInitialPayloadArrives) {
    const std::string handshake = std::string(1, '\x13') + "BitTorrent protocol" + std::string(48, 'h');
    peertest::MseInitiator a(kInfoHash);
    MseResponder b(std::string(20, 'B'), "");
    ASSERT_EQ(b.feed(a.hello(0)), Step::more);
    const std::string offer = a.offer(b.take_output().substr(0, peer::kMseKeySize), {.payload = handshake});
    ASSERT_EQ(b.feed(std::string_view(offer).substr(0, offer.size() - handshake.size())), Step::need_torrent);
    EXPECT_EQ(b.resume(kInfoHash), Step::more);
    EXPECT_EQ(a.answer(b.take_output()), std::string("\0\0\0\0\0\0\0\0\0\0\0\x01\0\0", 14));
    ASSERT_EQ(b.feed(std::string_view(offer).substr(offer.size() - handshake.size())), Step::done);
    EXPECT_EQ(b.take_output(), "");
    EXPECT_EQ(b.take_payload(), handshake);
}

TEST(EncryptedHandshake, KeysOutsideTheGroupAndFloodsAreRefused) {
    EXPECT_FALSE(peer::mse_secret(std::string(20, 'B'), std::string(peer::kMseKeySize, '\0')));
    EXPECT_FALSE(peer::mse_secret(std::string(20, 'B'), std::string(peer::kMseKeySize - 1, '\0') + '\x01'));
    EXPECT_FALSE(peer::mse_secret(std::string(20, 'B'), std::string(peer::kMseKeySize, '\xFF')));
    EXPECT_FALSE(peer::mse_secret(std::string(20, 'B'), std::string(20, 'x')));

    // A stranger's bytes: no sync marker follows the key within the padding allowed.
    MseResponder b(std::string(20, 'B'), "");
    EXPECT_EQ(b.feed(peer::mse_public_key(std::string(20, 'C'))), Step::more);
    EXPECT_EQ(b.feed(std::string(peer::kMsePadMax + 19, 'x')), Step::more);
    EXPECT_EQ(b.feed("x"), Step::fail);
}

}  // namespace
