/*
 * Turns raw key bytes into checksummed bech32 text and back. Encoding regroups the bytes into
 * 5-bit values, runs them with the expanded prefix through polymod and appends six checksum
 * characters; decoding verifies that checksum before it regroups the bits into bytes. The key
 * functions sit on top, requiring 32 bytes and the expected prefix and exchanging keys as hex.
 * Calls share no mutable state, and malformed text comes back as an error result.
 */
#include "nostr/bech32.h"

#include <cstdint>
#include <vector>

#include "crypto/hash.h"

namespace nostr {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Folds the values into a 30-bit remainder: the five bits shifted out at the top choose which
// generator constants are XORed back in.
uint32_t polymod(const std::vector<uint8_t>& values) {
    static const uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t chk = 1;
    for (uint8_t v : values) {
        uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) chk ^= kGen[i];
    }
    return chk;
}

// Spreads the prefix so that the checksum covers it: the high three bits of each character, a
// zero, then the low five bits. "npub" gives 3 3 3 3 0 14 16 21 2.
std::vector<uint8_t> hrp_expand(std::string_view hrp) {
    std::vector<uint8_t> out;
    for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
    return out;
}

// Regroups bits; pad adds a final partial group, otherwise leftover bits must be zero padding.
bool convert_bits(const std::vector<uint8_t>& in, int from, int to, bool pad, std::vector<uint8_t>& out) {
    uint32_t acc = 0;
    int bits = 0;
    const uint32_t maxv = (1u << to) - 1;
    for (uint8_t v : in) {
        if ((v >> from) != 0) return false;
        acc = (acc << from) | v;
        bits += from;
        while (bits >= to) {
            bits -= to;
            out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
        }
    }
    // 32 bytes fill 51 groups of five and leave one bit, padded into a 52nd. On the way back 260
    // bits leave four over, less than a group, and these must be zero.
    if (pad) {
        if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
    } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
        return false;
    }
    return true;
}

util::Result<std::string> decode_key(std::string_view text, std::string_view hrp) {
    auto d = bech32_decode(text);
    if (!d) return d.error();
    if (d->hrp != hrp) return util::Error("unexpected bech32 prefix " + d->hrp);
    if (d->data.size() != 32) return util::Error("key must be 32 bytes");
    return crypto::to_hex(d->data);
}

}  // namespace

// The prefix must already be lower case, because the decoder folds case before it recomputes the
// checksum.
std::string bech32_encode(std::string_view hrp, std::string_view data) {
    std::vector<uint8_t> bytes(data.begin(), data.end()), five;
    convert_bits(bytes, 8, 5, true, five);
    std::vector<uint8_t> values = hrp_expand(hrp);
    values.insert(values.end(), five.begin(), five.end());
    // Six zeros hold the place of the checksum; the XOR with 1 makes the finished string give the
    // remainder 1 that decoding tests for.
    values.insert(values.end(), 6, 0);
    uint32_t mod = polymod(values) ^ 1;
    std::string out(hrp);
    out += '1';
    for (uint8_t v : five) out += kCharset[v];
    for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
    return out;
}

util::Result<Bech32Data> bech32_decode(std::string_view text) {
    bool lower = false, upper = false;
    for (char c : text) {
        if (c < 33 || c > 126) return util::Error("invalid bech32 character");
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
    }
    if (lower && upper) return util::Error("mixed-case bech32 string");
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The data alphabet has no '1', so the last one is the separator even when the prefix contains
    // another. At least six characters must follow it, or dropping the checksum below would
    // underflow the size.
    auto pos = s.rfind('1');
    if (pos == std::string::npos || pos == 0 || pos + 7 > s.size())
        return util::Error("invalid bech32 separator position");
    std::string hrp = s.substr(0, pos);
    std::vector<uint8_t> values = hrp_expand(hrp), five;
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        auto v = kCharset.find(s[i]);
        if (v == std::string_view::npos) return util::Error("invalid bech32 character");
        values.push_back(static_cast<uint8_t>(v));
        five.push_back(static_cast<uint8_t>(v));
    }
    if (polymod(values) != 1) return util::Error("invalid bech32 checksum");
    five.resize(five.size() - 6);
    std::vector<uint8_t> bytes;
    if (!convert_bits(five, 5, 8, false, bytes)) return util::Error("invalid bech32 padding");
    return Bech32Data{hrp, std::string(bytes.begin(), bytes.end())};
}

util::Result<std::string> encode_npub(std::string_view pubkey_hex) {
    std::string raw;
    if (!crypto::from_hex(pubkey_hex, raw) || raw.size() != 32)
        return util::Error("public key must be 64 hex characters");
    return bech32_encode("npub", raw);
}

util::Result<std::string> decode_npub(std::string_view npub) { return decode_key(npub, "npub"); }
util::Result<std::string> decode_nsec(std::string_view nsec) { return decode_key(nsec, "nsec"); }

}  // namespace nostr
