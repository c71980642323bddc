// NIP-44 version 2 encryption between two secp256k1 keys. Keys, nonces and conversation
// keys are raw bytes (32 each); payloads are base64 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nostr::nip44 {

// HKDF-extract (salt "nip44-v2") over the x coordinate of the shared point. Symmetric.
util::Result<std::string> conversation_key(std::string_view secret, std::string_view xonly_pub);
// The same from hex keys.
util::Result<std::string> conversation_key_hex(std::string_view secret_hex, std::string_view pub_hex);

struct MessageKeys {
    std::string chacha_key;    // 32 bytes
    std::string chacha_nonce;  // 12 bytes
    std::string hmac_key;      // 32 bytes
};
util::Result<MessageKeys> get_message_keys(std::string_view conversation_key, std::string_view nonce);

// Length of the padded plaintext (without its two length bytes); unpadded_len >= 1.
std::size_t calc_padded_len(std::size_t unpadded_len);

// Plaintext of 1 to 65535 bytes; a random nonce when nonce is empty.
util::Result<std::string> encrypt(std::string_view plaintext, std::string_view conversation_key,
                                  std::string_view nonce = {});
util::Result<std::string> decrypt(std::string_view payload, std::string_view conversation_key);

std::string base64_encode(std::string_view data);
// Standard alphabet with '=' padding, nothing else accepted.
util::Result<std::string> base64_decode(std::string_view text);

}  // namespace nostr::nip44
