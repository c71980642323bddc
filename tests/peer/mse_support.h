// The initiating side of the encrypted handshake, as a client writes it, for the seed's tests.
#pragma once

#include <cstdint>
#include <string>

namespace peertest {

struct MseOffer {
    std::size_t pad_a = 0;   // padding after the initiator's key
    uint32_t provide = 0x3;  // plaintext and RC4
    std::size_t pad_c = 0;
    std::string payload;  // the initial payload (usually the BitTorrent handshake)
    bool bad_vc = false;
};

class MseInitiator {
public:
    explicit MseInitiator(std::string info_hash);
    // The key and padding, sent first.
    std::string hello(std::size_t pad_a) const;
    // What follows once the responder's key (its first 96 bytes) is known: sync marker, the
    // obfuscated info hash and the encrypted offer.
    std::string offer(const std::string& their_key, const MseOffer& o);
    // The responder's answer decrypted: VC, crypto_select and its padding length (14 bytes).
    std::string answer(std::string encrypted);
    // How the answer's verification constant looks on the wire, to find it after the padding.
    std::string encrypted_vc() { return answer(std::string(8, '\0')); }

private:
    std::string private_key_, info_hash_, secret_;
};

}  // namespace peertest
