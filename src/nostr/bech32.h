// NIP-19 bech32 keys: npub (public) and nsec (secret), each over 32 raw bytes.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace nostr {

// bech32 (BIP-173 checksum) of raw bytes under a human-readable prefix.
std::string bech32_encode(std::string_view hrp, std::string_view data);
struct Bech32Data {
    std::string hrp;
    std::string data;  // raw bytes
};
util::Result<Bech32Data> bech32_decode(std::string_view text);

// npub from a 64-hex public key.
util::Result<std::string> encode_npub(std::string_view pubkey_hex);
// The 64-hex key of an npub or nsec; an error for another prefix or a bad checksum.
util::Result<std::string> decode_npub(std::string_view npub);
util::Result<std::string> decode_nsec(std::string_view nsec);

}  // namespace nostr
