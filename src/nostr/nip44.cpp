/*
 * Encrypts and decrypts short messages between two key holders. A conversation key comes from the
 * ECDH secret of one side's secret key and the other's public key, and each message derives its
 * own cipher and MAC keys from that and a 32-byte nonce. Encrypting pads, enciphers, authenticates
 * and base64-encodes; decrypting goes back in the opposite order and checks the MAC before it
 * deciphers or looks at the padding. The raw payload is a version byte, the nonce, the ciphertext
 * and a 32-byte MAC, and the length limits follow from that layout.
 */
#include "nostr/nip44.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"

namespace nostr::nip44 {
namespace {

constexpr std::size_t kMinPlaintext = 1;
// The largest length that the two-byte prefix written by pad can hold.
constexpr std::size_t kMaxPlaintext = 65535;

// Serves both directions, since a stream cipher XORs the same keystream to encrypt and decrypt.
// The key must be 32 bytes and the nonce 12, as get_message_keys cuts them; the lengths are not
// checked here.
util::Result<std::string> chacha20(std::string_view key, std::string_view nonce12, std::string_view data) {
    // OpenSSL's ChaCha20 IV is a 4-byte little-endian block counter followed by the nonce.
    unsigned char iv[16] = {0};
    // The first four bytes stay zero, so the block counter starts at 0.
    std::copy(nonce12.begin(), nonce12.end(), iv + 4);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()), iv) != 1)
        return util::Error("chacha20 init failed");
    std::string out(data.size(), '\0');
    int len = 0;
    if (!data.empty() &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1)
        return util::Error("chacha20 failed");
    return out;
}

// Includes the nonce in the MAC, so a changed nonce is detected as well as changed ciphertext.
std::string hmac_aad(std::string_view key, std::string_view nonce, std::string_view ciphertext) {
    std::string msg;
    msg.reserve(nonce.size() + ciphertext.size());
    msg.append(nonce);
    msg.append(ciphertext);
    return crypto::hmac_sha256(key, msg);
}

// Prefixes the length, high byte first, and fills up with zeros to hide the exact size. Five bytes
// become 00 05, the text and 27 zeros, 34 bytes in all.
util::Result<std::string> pad(std::string_view plaintext) {
    std::size_t n = plaintext.size();
    if (n < kMinPlaintext || n > kMaxPlaintext) return util::Error("invalid plaintext length");
    std::string out;
    out.reserve(2 + calc_padded_len(n));
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out.append(plaintext);
    out.resize(2 + calc_padded_len(n), '\0');
    return out;
}

util::Result<std::string> unpad(std::string_view padded) {
    if (padded.size() < 2) return util::Error("invalid padding");
    std::size_t n =
        (static_cast<std::size_t>(static_cast<unsigned char>(padded[0])) << 8) | static_cast<unsigned char>(padded[1]);
    // The total must be exactly what pad would produce for the stated length: a prefix of 5 goes
    // with 34 bytes, and 66 are refused. The test of 2 + n keeps the substr within the buffer.
    if (n < kMinPlaintext || 2 + n > padded.size() || padded.size() != 2 + calc_padded_len(n))
        return util::Error("invalid padding");
    return std::string(padded.substr(2, n));
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// This is the HKDF extract step with a fixed salt as the HMAC key. ECDH gives both parties the
// same secret, so each derives the same key from its own secret and the other's public key.
util::Result<std::string> conversation_key(std::string_view secret, std::string_view xonly_pub) {
    auto shared = crypto::ecdh_xonly(secret, xonly_pub);
    if (!shared) return shared.error();
    return crypto::hmac_sha256("nip44-v2", *shared);
}

util::Result<std::string> conversation_key_hex(std::string_view secret_hex, std::string_view pub_hex) {
    std::string secret, pub;
    if (!crypto::from_hex(secret_hex, secret) || secret.size() != 32) return util::Error("invalid secret key");
    if (!crypto::from_hex(pub_hex, pub) || pub.size() != 32) return util::Error("invalid public key");
    return conversation_key(secret, pub);
}

util::Result<MessageKeys> get_message_keys(std::string_view conversation_key, std::string_view nonce) {
    if (conversation_key.size() != 32) return util::Error("invalid conversation key length");
    if (nonce.size() != 32) return util::Error("invalid nonce length");
    // HKDF-expand to 76 bytes: three HMAC blocks T(i) = HMAC(prk, T(i-1) || info || i).
    std::string okm, block;
    for (char i = 1; okm.size() < 76; ++i) {
        std::string input = block;
        input.append(nonce);
        input += i;
        block = crypto::hmac_sha256(conversation_key, input);
        okm += block;
    }
    // Three blocks give 96 bytes, of which 32 + 12 + 32 = 76 are used; the rest is dropped.
    return MessageKeys{okm.substr(0, 32), okm.substr(32, 12), okm.substr(44, 32)};
}

std::size_t calc_padded_len(std::size_t unpadded_len) {
    if (unpadded_len <= 32) return 32;
    std::size_t next_power = 1;
    while (next_power < unpadded_len) next_power <<= 1;  // 1 << (floor(log2(len - 1)) + 1)
    // Steps grow with the message: 100 has next power 128, chunk 32 and pads to 128; 257 has next
    // power 512, chunk 64 and pads to 320. The maximum, 65535, pads to 65536.
    std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
    return chunk * ((unpadded_len - 1) / chunk + 1);
}

util::Result<std::string> encrypt(std::string_view plaintext, std::string_view conversation_key,
                                  std::string_view nonce) {
    // Declared outside the if because nonce is a view into it and is used until the payload is
    // built. A caller's own nonce must not be repeated under one conversation key, or the
    // keystream repeats.
    std::string fresh;
    if (nonce.empty()) {
        fresh = crypto::random_bytes(32);
        nonce = fresh;
    }
    auto keys = get_message_keys(conversation_key, nonce);
    if (!keys) return keys.error();
    auto padded = pad(plaintext);
    if (!padded) return padded.error();
    auto ciphertext = chacha20(keys->chacha_key, keys->chacha_nonce, *padded);
    if (!ciphertext) return ciphertext.error();
    std::string raw;
    raw += '\x02';
    raw.append(nonce);
    raw += *ciphertext;
    raw += hmac_aad(keys->hmac_key, nonce, *ciphertext);
    return base64_encode(raw);
}

util::Result<std::string> decrypt(std::string_view payload, std::string_view conversation_key) {
    // '#' is not a base64 character; testing it first reports a version problem instead of bad
    // base64.
    if (payload.empty() || payload[0] == '#') return util::Error("unknown encryption version");
    // The smallest payload is 1 + 32 + 34 + 32 = 99 bytes, or 132 characters; the largest is 1 +
    // 32 + 65538 + 32 = 65603 bytes, or 87472 characters.
    if (payload.size() < 132 || payload.size() > 87472)
        return util::Error("invalid payload length: " + std::to_string(payload.size()));
    auto raw = base64_decode(payload);
    if (!raw) return util::wrap("invalid base64", raw.error());
    const std::string& d = *raw;
    if (d.size() < 99 || d.size() > 65603) return util::Error("invalid data length: " + std::to_string(d.size()));
    if (d[0] != '\x02') return util::Error("unknown encryption version " + std::to_string(int(d[0])));
    // The views below point into raw, which must outlive them.
    std::string_view view(d);
    std::string_view nonce = view.substr(1, 32);
    std::string_view ciphertext = view.substr(33, d.size() - 33 - 32);
    std::string_view mac = view.substr(d.size() - 32);
    auto keys = get_message_keys(conversation_key, nonce);
    if (!keys) return keys.error();
    std::string expected = hmac_aad(keys->hmac_key, nonce, ciphertext);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
    // much of a MAC was right.
    if (CRYPTO_memcmp(expected.data(), mac.data(), 32) != 0) return util::Error("invalid MAC");
    auto padded = chacha20(keys->chacha_key, keys->chacha_nonce, ciphertext);
    if (!padded) return padded.error();
    return unpad(*padded);
}

std::string base64_encode(std::string_view data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (std::size_t rest = data.size() - i; rest > 0) {
        // One leftover byte gives two characters and "==", two give three and "=". The byte 0x41
        // becomes v = 0x410000 and so "QQ==".
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

util::Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return util::Error("length is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pads = 0;
        uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding is accepted only in the last two places of the final group, and once it
            // starts no other character may follow. It still shifts v, so the bytes below sit at
            // the same positions: "QQ==" gives 0x410000 and one byte, 0x41.
            if (c == '=' && last && k >= 2) {
                ++pads;
                v <<= 6;
                continue;
            }
            int x = b64_value(c);
            if (x < 0 || pads > 0) return util::Error("illegal base64 data");
            v = v << 6 | static_cast<uint32_t>(x);
        }
        out += static_cast<char>((v >> 16) & 0xff);
        if (pads < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pads < 1) out += static_cast<char>(v & 0xff);
    }
    return out;
}

}  // namespace nostr::nip44
