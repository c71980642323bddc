// The receiving side of the peer wire's message stream encryption handshake (MSE): clients
// such as libtorrent open with it before the BitTorrent handshake and fall back to a plain
// connection a connection round later when it is refused. The seed completes it and selects
// the plaintext stream, so pieces still go out with sendfile. Pure: the responder is fed the
// peer's bytes and says what to send; nothing here reads a socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peer {

// 768-bit Diffie-Hellman keys of the handshake, big-endian, 96 bytes each.
inline constexpr std::size_t kMseKeySize = 96;
// Bytes of padding either side may put after its key (and the initiator before its payload).
inline constexpr std::size_t kMsePadMax = 512;
// The initiator's first payload (its BitTorrent handshake, maybe more) is taken up to this size.
inline constexpr std::size_t kMseInitialPayloadMax = 4096;

// Our public key for a private key of 20 random bytes.
std::string mse_public_key(std::string_view private_key);
// The shared secret S from our private key and their public key; nullopt for a key outside
// 2 .. P-2 (which would make S guessable).
std::optional<std::string> mse_secret(std::string_view private_key, std::string_view their_public);

// RC4 with the handshake's 1024 discarded bytes. OpenSSL keeps RC4 only in its legacy provider,
// which a server does not load, so it is here.
class Rc4 {
public:
    explicit Rc4(std::string_view key);
    void apply(char* data, std::size_t n);

private:
    std::array<uint8_t, 256> s_{};
    uint8_t i_ = 0, j_ = 0;
};

// SHA-1 over the concatenated parts, the handshake's HASH().
std::string mse_hash(std::string_view a, std::string_view b, std::string_view c = {});

class MseResponder {
public:
    enum class Step {
        more,          // feed more bytes
        need_torrent,  // call resume() with the info hash whose obfuscated hash is obfuscated_hash()
        done,          // output() is the last to send; payload() is the peer's plaintext from here on
        fail,          // close the connection; error() says why
    };
    // private_key: 20 random bytes; pad: the padding sent after our key (at most kMsePadMax).
    MseResponder(std::string private_key, std::string pad);

    // Takes the next bytes from the peer.
    Step feed(std::string_view bytes);
    // HASH('req2', info hash) as the peer sent it, once feed returned need_torrent.
    const std::string& obfuscated_hash() const { return req2_; }
    // The info hash (20 raw bytes) behind obfuscated_hash(), or empty when no torrent has it.
    Step resume(std::string_view info_hash);

    // Bytes to send now (taken: each call returns only what is new).
    std::string take_output();
    // The peer's plaintext after the handshake: its BitTorrent handshake and what followed.
    std::string take_payload();
    const std::string& error() const { return error_; }
    const std::string& info_hash() const { return skey_; }

private:
    enum class State { key, sync, skey, wait_torrent, vc, pad_c, payload, done, failed };
    Step run();
    Step fail(std::string why);

    State state_ = State::key;
    std::string private_key_, pad_;
    std::string in_;  // received and not yet consumed
    std::string secret_, req1_, req2_, skey_;
    std::optional<Rc4> decrypt_, encrypt_;
    std::size_t pad_c_ = 0, payload_len_ = 0;
    std::string out_, payload_, error_;
};

}  // namespace peer
