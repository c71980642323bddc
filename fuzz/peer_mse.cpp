// The encrypted handshake as a hostile peer drives it. The first byte picks the form: raw bytes
// fed in pieces (a stranger's), or an initiator holding the right keys whose padding, offered
// streams, payload and one flipped byte come from the input, so the later steps are reached.
// A handshake that completes hands back exactly the payload the initiator sent, and the
// answer selects the plaintext stream.
#include <string>

#include "fuzz_support.h"
#include "peer/peer_crypto.h"

namespace {

const std::string kOurs(20, 'B');
const std::string kTheirs(20, 'A');
const std::string kInfoHash(20, 'I');

// By Diffie-Hellman, this secret from the initiator's private key and the responder's public key
// equals the one the responder derives from kOurs and the key sent to it.
struct Initiator {
    std::string key = peer::mse_public_key(kTheirs);
    std::string secret = *peer::mse_secret(kTheirs, peer::mse_public_key(kOurs));
};

// Yields 0 once the input is used up, so a short input still builds a complete handshake with the
// remaining fields zero.
uint8_t take(std::string_view& in) {
    if (in.empty()) return 0;
    const auto b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
}

std::string take_n(std::string_view& in, std::size_t n) {
    n = std::min(n, in.size());
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Static, so the costly public-key arithmetic for the initiator is done once per process and
    // not for each input.
    static const Initiator kA;
    std::string_view in = fuzz::text(data, size);
    const uint8_t mode = take(in);
    peer::MseResponder b(kOurs, std::string(mode % 8, 'p'));
    std::string sent;
    std::string payload;
    if (mode & 0x80) {
        // Doubling a byte gives even lengths from 0 to 510, within the 512 bytes the handshake
        // allows for padding.
        const std::size_t pad_a = take(in) * 2u;
        const uint32_t provide = take(in);
        const std::size_t pad_c = take(in) * 2u;
        payload = take_n(in, take(in));
        const std::size_t flip = static_cast<std::size_t>(take(in)) << 8 | take(in);
        // The encrypted block opens with eight zero bytes that let the responder recognise correct
        // decryption, then the four-byte offer, of which only the low byte varies. Both lengths
        // are two bytes, high byte first: a pad of 300 is written as 0x01 0x2C.
        std::string enc(8, '\0');
        enc += std::string{'\0', '\0', '\0', static_cast<char>(provide)};
        enc += std::string{static_cast<char>(pad_c >> 8), static_cast<char>(pad_c)} + std::string(pad_c, 'c');
        enc += std::string{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())} + payload;
        peer::Rc4(peer::mse_hash("keyA", kA.secret, kInfoHash)).apply(enc.data(), enc.size());
        std::string obfuscated = peer::mse_hash("req2", kInfoHash);
        const std::string req3 = peer::mse_hash("req3", kA.secret);
        for (std::size_t i = 0; i < obfuscated.size(); ++i) obfuscated[i] = static_cast<char>(obfuscated[i] ^ req3[i]);
        sent = kA.key + std::string(pad_a, 'a') + peer::mse_hash("req1", kA.secret) + obfuscated + enc;
        const std::string rest(in);
        sent += rest;
        // The rest of the input follows the RC4 block unencrypted, as the stream after a plaintext
        // selection, so it belongs to the expected payload.
        payload += rest;
        if (flip < sent.size() && (mode & 0x40)) sent[flip] = static_cast<char>(sent[flip] ^ 0x01);
        in = {};
    } else {
        sent = std::string(in);
    }
    std::string_view feed = sent;
    auto step = peer::MseResponder::Step::more;
    // Piece sizes vary to split fields at different places. Mode 0x80 starts at 32, then gives 97,
    // 292, 877 and 570. The + 1 keeps a piece from ever being zero, which would stall the loop.
    std::size_t piece = 1 + mode % 97;
    while (!feed.empty() && step != peer::MseResponder::Step::fail && step != peer::MseResponder::Step::done) {
        const auto n = std::min(piece, feed.size());
        step = b.feed(feed.substr(0, n));
        feed.remove_prefix(n);
        // The responder pauses here until it is told the torrent. It must be resumed before the
        // next feed; an empty string reports that no torrent matches.
        if (step == peer::MseResponder::Step::need_torrent) {
            FUZZ_CHECK(b.obfuscated_hash().size() == 20);
            step = b.resume(b.obfuscated_hash() == peer::mse_hash("req2", kInfoHash) ? kInfoHash : std::string());
        }
        piece = piece * 3 % 1031 + 1;
    }
    if (step == peer::MseResponder::Step::done) {
        std::string got = b.take_payload();
        // The handshake can finish before all pieces are fed, so the unfed remainder is joined to
        // what the responder had already taken in.
        got += feed;
        FUZZ_CHECK(b.info_hash() == kInfoHash);
        const std::string out = b.take_output();
        FUZZ_CHECK(out.size() >= peer::kMseKeySize + 14);
        // Bit 0x80 set and 0x40 clear means a well-formed initiator with no flipped byte. In the
        // other modes the payload cannot be predicted.
        if ((mode & 0xC0) == 0x80) {
            FUZZ_CHECK(got == payload);
            std::string answer = out.substr(out.size() - 14);
            peer::Rc4(peer::mse_hash("keyB", kA.secret, kInfoHash)).apply(answer.data(), answer.size());
            // The length is given because the literal contains zero bytes. The 14 bytes are eight
            // zeros, the four-byte selection 1 for plaintext, and a zero pad length.
            FUZZ_CHECK(answer == std::string("\0\0\0\0\0\0\0\0\0\0\0\x01\0\0", 14));
        }
    }
    if (step == peer::MseResponder::Step::fail) FUZZ_CHECK(!b.error().empty());
    return 0;
}
