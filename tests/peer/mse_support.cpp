/*
 * Builds the initiator's messages so that a responder can be tested against them. offer derives
 * the shared secret from the responder's key and keeps it in secret_, which answer needs for its
 * key, so offer must run first.
 */
#include "mse_support.h"

#include "peer/peer_crypto.h"

namespace peertest {

MseInitiator::MseInitiator(std::string info_hash) : private_key_(20, 'A'), info_hash_(std::move(info_hash)) {}

std::string MseInitiator::hello(std::size_t pad_a) const {
    return peer::mse_public_key(private_key_) + std::string(pad_a, 'a');
}

std::string MseInitiator::offer(const std::string& their_key, const MseOffer& o) {
    secret_ = peer::mse_secret(private_key_, their_key).value_or("");
    std::string obfuscated = peer::mse_hash("req2", info_hash_);
    const std::string req3 = peer::mse_hash("req3", secret_);
    // XOR hides the info hash behind a value only holders of the secret can compute; applying it
    // again gives back the "req2" hash.
    for (std::size_t i = 0; i < obfuscated.size(); ++i) obfuscated[i] = static_cast<char>(obfuscated[i] ^ req3[i]);
    auto be16 = [](std::size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
    std::string enc(8, o.bad_vc ? '\x01' : '\0');
    enc += std::string{static_cast<char>(o.provide >> 24), static_cast<char>(o.provide >> 16),
                       static_cast<char>(o.provide >> 8), static_cast<char>(o.provide)};
    enc += be16(o.pad_c) + std::string(o.pad_c, 'c') + be16(o.payload.size()) + o.payload;
    peer::Rc4(peer::mse_hash("keyA", secret_, info_hash_)).apply(enc.data(), enc.size());
    return peer::mse_hash("req1", secret_) + obfuscated + enc;
}

std::string MseInitiator::answer(std::string encrypted) {
    // Each call restarts the keystream, so the input must begin at the answer's first encrypted
    // byte.
    peer::Rc4(peer::mse_hash("keyB", secret_, info_hash_)).apply(encrypted.data(), encrypted.size());
    return encrypted;
}

}  // namespace peertest
