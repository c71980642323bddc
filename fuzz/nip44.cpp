// NIP-44 v2 decryption of arbitrary payloads. The first byte picks what the rest is:
//   0: a payload as received;
//   1: a nonce (32 bytes) and padded plaintext, sealed here with a valid MAC so that the
//      padding checks behind the MAC are reached;
//   2: base64 text;
//   3: a plaintext that must come back from Encrypt then Decrypt.
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "crypto/hash.h"
#include "fuzz_support.h"
#include "nostr/nip44.h"

namespace nip44 = nostr::nip44;

namespace {

// Keys and nonces are fixed, so the same input gives the same run each time and a failure can be
// replayed.
const std::string kKey(32, '\x5a');
const std::string kNonce(32, '\x07');

// OpenSSL's ChaCha20 takes a 16-byte IV: a 4-byte block counter, then the 12-byte nonce. Leaving
// the first four bytes zero starts the keystream at block 0. The nonce must not exceed 12 bytes,
// or the copy would run past iv.
std::string chacha20(std::string_view key, std::string_view nonce12, std::string_view in) {
    unsigned char iv[16] = {0};
    std::copy(nonce12.begin(), nonce12.end(), iv + 4);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(in.size(), '\0');
    int len = 0;
    FUZZ_CHECK(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr,
                                         reinterpret_cast<const unsigned char*>(key.data()), iv) == 1);
    if (!in.empty())
        FUZZ_CHECK(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                     reinterpret_cast<const unsigned char*>(in.data()),
                                     static_cast<int>(in.size())) == 1);
    return out;
}

// Lays out a payload as version byte 2, nonce, ciphertext, then the MAC over nonce and ciphertext.
// The padded text goes in unjudged, so a bad length prefix or bad padding reaches decrypt behind a
// valid MAC. With a 32-byte nonce and 40 padded bytes, raw is 1 + 32 + 40 + 32 = 105 bytes before
// base64.
std::string seal(std::string_view nonce, std::string_view padded) {
    auto keys = nip44::get_message_keys(kKey, nonce);
    FUZZ_CHECK(keys);
    std::string ciphertext = chacha20(keys->chacha_key, keys->chacha_nonce, padded);
    std::string raw = "\x02";
    raw.append(nonce);
    raw += ciphertext;
    raw += crypto::hmac_sha256(keys->hmac_key, std::string(nonce) + ciphertext);
    return nip44::base64_encode(raw);
}

// Takes any plaintext that decrypt accepted, or one from the input, and requires a length of 1 to
// 65535 bytes. Only the plaintext is compared after the round trip, not the payload it first came
// from.
void check_plaintext(const std::string& plaintext, std::string_view nonce) {
    FUZZ_CHECK(!plaintext.empty() && plaintext.size() <= 65535);
    auto again = nip44::encrypt(plaintext, kKey, nonce);
    FUZZ_CHECK(again);
    auto back = nip44::decrypt(*again, kKey);
    FUZZ_CHECK(back && *back == plaintext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest = fuzz::text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            if (auto pt = nip44::decrypt(rest, kKey)) check_plaintext(*pt, kNonce);
            break;
        case 1: {
            // Exactly 32 bytes is enough: the padded text is then empty, and the sealed payload
            // holds just version, nonce and MAC.
            if (rest.size() < 32) break;
            std::string_view nonce = rest.substr(0, 32);
            if (auto pt = nip44::decrypt(seal(nonce, rest.substr(32)), kKey)) check_plaintext(*pt, nonce);
            break;
        }
        case 2:
            if (auto raw = nip44::base64_decode(rest)) {
                auto back = nip44::base64_decode(nip44::base64_encode(*raw));
                FUZZ_CHECK(back && *back == *raw);
                // Four characters carry at most three bytes. Three decoded bytes need 3 * 4 / 3 =
                // 4 characters; for one byte the division rounds down to 1, so the bound also
                // holds where padding is absent.
                FUZZ_CHECK(raw->size() * 4 / 3 <= rest.size());
            }
            break;
        case 3:
            if (!rest.empty() && rest.size() <= 65535) check_plaintext(std::string(rest), kNonce);
            break;
    }
    return 0;
}
