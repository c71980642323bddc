// NIP-44 v2 against the published test vectors.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "nostr/nip44.h"

namespace {

using nlohmann::json;
namespace nip44 = nostr::nip44;

// Bad hex is recorded as a failure but does not stop the caller, which goes on with whatever
// from_hex left in out.
std::string unhex(const std::string& h) {
    std::string out;
    EXPECT_TRUE(crypto::from_hex(h, out)) << h;
    return out;
}

// Loads the vectors on the first call and hands the same object to every later one. The first path
// that opens wins: a file that opens but holds broken JSON throws from parse instead of falling
// through to the second path.
const json& vectors() {
    static const json kV = [] {
        // The copy beside the tests is what a fresh clone has; the shared one is the source.
        for (std::string path : {std::string(QUENLOW_SOURCE_DIR "/tests/nostr/data/nip44.vectors.json"),
                                 std::string(QUENLOW_SOURCE_DIR "/../shared/vectors/nip44.vectors.json")}) {
            std::ifstream in(path);
            if (!in) continue;
            std::stringstream ss;
            ss << in.rdbuf();
            // Only the "v2" part is kept; it is copied into the result before the parsed document
            // is destroyed.
            return json::parse(ss.str())["v2"];
        }
        ADD_FAILURE() << "nip44 vectors not found";
        return json::object();
    }();
    return kV;
}

TEST(Nip44Vectors, ConversationKey) {
    const auto& cases = vectors()["valid"]["get_conversation_key"];
    // An empty list would let the loop pass without checking anything, so it counts as a failure;
    // other vector tests guard themselves the same way.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        auto key = nip44::conversation_key(unhex(c["sec1"]), unhex(c["pub2"]));
        ASSERT_TRUE(key) << c.dump() << ": " << key.error().message();
        EXPECT_EQ(crypto::to_hex(*key), c["conversation_key"].get<std::string>()) << c.dump();
    }
}

TEST(Nip44Vectors, ConversationKeyRefusesInvalidKeys) {
    const auto& cases = vectors()["invalid"]["get_conversation_key"];
    ASSERT_FALSE(cases.empty());
    // The note in the vector says why the pair is invalid, and is printed if a key is derived
    // anyway.
    for (const auto& c : cases) EXPECT_FALSE(nip44::conversation_key(unhex(c["sec1"]), unhex(c["pub2"]))) << c["note"];
}

TEST(Nip44Vectors, MessageKeys) {
    const auto& mk = vectors()["valid"]["get_message_keys"];
    // One conversation key serves the whole list; only the nonce varies between cases, so the
    // three derived keys must follow from it.
    std::string conv = unhex(mk["conversation_key"]);
    ASSERT_FALSE(mk["keys"].empty());
    for (const auto& c : mk["keys"]) {
        auto keys = nip44::get_message_keys(conv, unhex(c["nonce"]));
        ASSERT_TRUE(keys);
        EXPECT_EQ(crypto::to_hex(keys->chacha_key), c["chacha_key"].get<std::string>());
        EXPECT_EQ(crypto::to_hex(keys->chacha_nonce), c["chacha_nonce"].get<std::string>());
        EXPECT_EQ(crypto::to_hex(keys->hmac_key), c["hmac_key"].get<std::string>());
    }
}

TEST(Nip44Vectors, PaddedLengths) {
    const auto& cases = vectors()["valid"]["calc_padded_len"];
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases)
        EXPECT_EQ(nip44::calc_padded_len(c[0].get<std::size_t>()), c[1].get<std::size_t>()) << c.dump();
}

TEST(Nip44Vectors, EncryptDecrypt) {
    const auto& cases = vectors()["valid"]["encrypt_decrypt"];
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        std::string sec1 = unhex(c["sec1"]), sec2 = unhex(c["sec2"]);
        // The vectors give two secret keys, so the public half of the other side is derived here
        // before the exchange.
        auto conv = nip44::conversation_key(sec1, *crypto::xonly_public_key(sec2));
        ASSERT_TRUE(conv);
        EXPECT_EQ(crypto::to_hex(*conv), c["conversation_key"].get<std::string>());
        // The key is symmetric: the other side derives the same one.
        auto conv2 = nip44::conversation_key(sec2, *crypto::xonly_public_key(sec1));
        ASSERT_TRUE(conv2);
        EXPECT_EQ(*conv2, *conv);

        // Passing the vector's nonce makes encryption deterministic, so the whole payload can be
        // compared as text.
        auto payload = nip44::encrypt(c["plaintext"].get<std::string>(), *conv, unhex(c["nonce"]));
        ASSERT_TRUE(payload) << payload.error().message();
        EXPECT_EQ(*payload, c["payload"].get<std::string>());
        // Decrypts the payload from the vector, not the one just made, so a fault in encrypt
        // cannot hide one in decrypt.
        auto plain = nip44::decrypt(c["payload"].get<std::string>(), *conv);
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_EQ(*plain, c["plaintext"].get<std::string>());
    }
}

TEST(Nip44Vectors, LongMessages) {
    const auto& cases = vectors()["valid"]["encrypt_decrypt_long_msg"];
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        std::string plaintext;
        for (int i = 0; i < c["repeat"].get<int>(); ++i) plaintext += c["pattern"].get<std::string>();
        // The vectors hold a pattern, a repeat count and hashes in place of the long texts.
        // Checking the plaintext hash first shows that the text was rebuilt correctly, so a later
        // mismatch points at encryption.
        EXPECT_EQ(crypto::sha256_hex(plaintext), c["plaintext_sha256"].get<std::string>());
        std::string conv = unhex(c["conversation_key"]);
        auto payload = nip44::encrypt(plaintext, conv, unhex(c["nonce"]));
        ASSERT_TRUE(payload) << payload.error().message();
        EXPECT_EQ(crypto::sha256_hex(*payload), c["payload_sha256"].get<std::string>());
        // No payload text is stored to decrypt, so the one just made is used; its hash has already
        // been compared with the vector.
        auto back = nip44::decrypt(*payload, conv);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plaintext);
    }
}

TEST(Nip44Vectors, EncryptRefusesBadLengths) {
    // A key of the right size, so that the length of the plaintext is the reason for refusal.
    // Without a nonce argument, encrypt picks a random one.
    std::string conv(32, '\x01');
    for (const auto& n : vectors()["invalid"]["encrypt_msg_lengths"]) {
        // Building a 10 MB plaintext is cheap enough; only the length matters.
        std::string plaintext(n.get<std::size_t>(), 'a');
        EXPECT_FALSE(nip44::encrypt(plaintext, conv)) << n;
    }
}

TEST(Nip44Vectors, DecryptFailures) {
    const auto& cases = vectors()["invalid"]["decrypt"];
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        auto r = nip44::decrypt(c["payload"].get<std::string>(), unhex(c["conversation_key"]));
        // If a bad payload is accepted, the failure message shows the text it produced.
        EXPECT_FALSE(r) << c["note"] << " decrypted to " << (r ? *r : "");
    }
}

TEST(Nip44, RandomNonceRoundTrip) {
    std::string a = crypto::generate_secret_key(), b = crypto::generate_secret_key();
    auto ab = nip44::conversation_key(a, *crypto::xonly_public_key(b));
    auto ba = nip44::conversation_key(b, *crypto::xonly_public_key(a));
    ASSERT_TRUE(ab && ba);
    auto p1 = nip44::encrypt("{\"id\":\"x\"}", *ab);
    auto p2 = nip44::encrypt("{\"id\":\"x\"}", *ab);
    ASSERT_TRUE(p1 && p2);
    // The same text under the same key must give different payloads, because each call draws its
    // own nonce. A repeated nonce would reuse the keystream.
    EXPECT_NE(*p1, *p2);
    // Opens with the key derived on the other side, so the round trip also covers the symmetry of
    // the exchange.
    EXPECT_EQ(*nip44::decrypt(*p1, *ba), "{\"id\":\"x\"}");
}

}  // namespace
