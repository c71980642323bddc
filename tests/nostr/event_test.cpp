/*
 * Checks Nostr events from several sides: canonical serialization, signing and verification, JSON
 * parsing, tag deduplication and npub encoding are tested against expectations written here, then
 * against nostr-tools run under node. signed_event supplies events with a fixed time but a freshly
 * generated key, so ids and signatures change from run to run and are compared with recomputed
 * values, not constants. The interop tests exchange JSON with interop.mjs in both directions and
 * are skipped when node or its modules are missing.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "node_support.h"
#include "nostr/bech32.h"
#include "nostr/event.h"
#include "nostr/nip44.h"

namespace {

using nostr::Event;

std::string secret_hex() { return crypto::to_hex(crypto::generate_secret_key()); }

// sign fills in pubkey, id and sig, so the other fields must be set before it runs. EXPECT is used
// because a gtest ASSERT returns void and does not compile in a function that returns a value.
Event signed_event(std::string content, nostr::Tags tags = {}) {
    Event ev;
    ev.created_at = 1700000000;
    ev.kind = 1;
    ev.tags = std::move(tags);
    ev.content = std::move(content);
    EXPECT_TRUE(nostr::sign(ev, secret_hex()));
    return ev;
}

TEST(EventSerialize, EscapesOnlyWhatTheCanonicalFormAllows) {
    Event ev;
    ev.pubkey = "ab";
    ev.created_at = 12;
    ev.kind = 3;
    ev.tags = {{"t", "a\"b"}, {}};
    // The explicit length of 18 keeps the trailing NUL, at which the plain const char* constructor
    // would stop. DEL and the two UTF-8 bytes must come out raw, while control bytes without a
    // short escape become six-character ones.
    ev.content = std::string("<>&/\x7f\xc3\xa9 \"\\\n\r\t\b\f\x01\x1f\0", 18);
    EXPECT_EQ(
        nostr::serialize(ev),
        "[0,\"ab\",12,3,[[\"t\",\"a\\\"b\"],[]],\"<>&/\x7f\xc3\xa9 \\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\\u0000\"]");
}

TEST(EventSign, SignatureVerifiesAndTamperingIsCaught) {
    Event ev = signed_event("hello", {{"challenge", "c1"}});
    EXPECT_EQ(ev.id, nostr::compute_id(ev));
    EXPECT_TRUE(nostr::check_signature(ev));

    Event wrong_id = ev;
    wrong_id.id = std::string(64, '0');
    auto v = nostr::verify_signature(wrong_id);  // the id member is not part of the signature
    ASSERT_TRUE(v);
    EXPECT_TRUE(*v);
    // Unlike verify_signature, check_signature also compares the id, so it refuses an event whose
    // signature still verifies.
    EXPECT_FALSE(nostr::check_signature(wrong_id));

    Event changed = ev;
    changed.content = "hellO";
    // The copy keeps the old id, so a false verdict shows that the hash is recomputed from the
    // fields rather than taken from id. A mismatch is a successful call holding false, not an
    // error.
    v = nostr::verify_signature(changed);
    ASSERT_TRUE(v);
    EXPECT_FALSE(*v);
}

TEST(EventSign, MalformedKeyOrSignatureIsAnError) {
    Event ev = signed_event("x");
    // Each case spoils one field and leaves the other valid. Swapping in a non-hex digit keeps the
    // length right, and dropping two digits leaves valid hex one byte short. Sixty-four f digits
    // are well-formed but exceed the field prime, so they are no x coordinate.
    struct Case {
        const char* name;
        std::string pubkey, sig;
    } cases[] = {
        {"pubkey not hex", "zz" + ev.pubkey.substr(2), ev.sig}, {"pubkey short", ev.pubkey.substr(2), ev.sig},
        {"sig not hex", ev.pubkey, "g" + ev.sig.substr(1)},     {"sig short", ev.pubkey, ev.sig.substr(2)},
        {"pubkey off the curve", std::string(64, 'f'), ev.sig},
    };
    for (const auto& c : cases) {
        Event bad = ev;
        bad.pubkey = c.pubkey;
        bad.sig = c.sig;
        // This tests for an error, not a verdict: a result holding false still converts to true
        // and would fail here.
        EXPECT_FALSE(nostr::verify_signature(bad)) << c.name;
    }
}

TEST(EventJSON, RoundTripAndStrictTypes) {
    Event ev = signed_event("a \"quoted\" <b>", {{"p", "k"}, {"e"}});
    auto back = nostr::parse_event(nostr::event_to_json(ev));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->id, ev.id);
    EXPECT_EQ(back->tags, ev.tags);
    EXPECT_EQ(back->content, ev.content);
    EXPECT_TRUE(nostr::check_signature(*back));

    // Wrong types, fractions, negatives and cut-off text must all be errors. 18446744073709551615
    // is 2^64 - 1, which would turn into -1 in a signed 64-bit field.
    for (const char* bad :
         {R"({"kind":"1"})", R"({"created_at":1.5})", R"({"tags":[["a",1]]})", R"({"tags":"x"})", R"({"tags":[1]})",
          R"({"content":5})", R"({"pubkey":[]})", R"([1,2])", R"({"kind":1)", R"({"kind":-1})",
          // Past INT64_MAX: read as a signed number it would wrap to a negative time.
          R"({"created_at":9223376553554775807})", R"({"created_at":18446744073709551615})",
          R"({"kind":18446744073709551615})"}) {
        EXPECT_FALSE(nostr::parse_event(bad)) << bad;
    }
}

// A tag is a repeat when an earlier one has its name and a second element that starts with the new
// one's, as "dim 1920x1080" starts with "dim 1920"; later elements are not compared. Eight calls
// therefore leave five tags, in order of arrival.
TEST(Tags, AppendUniqueDropsRepeatsOfNameAndValuePrefix) {
    nostr::Tags tags;
    nostr::append_unique(tags, {"imeta", "dim 1920x1080", "url https://h/hls"});
    nostr::append_unique(tags, {"imeta", "dim 1920x1080", "url https://h/stream"});  // same prefix
    nostr::append_unique(tags, {"imeta", "dim 1920"});                               // prefix of it
    nostr::append_unique(tags, {"imeta", "dim 640x480"});
    nostr::append_unique(tags, {"t", "torrent"});
    nostr::append_unique(tags, {"t", "blossom"});
    nostr::append_unique(tags, {"t"});  // a bare name repeats any tag of that name
    nostr::append_unique(tags, {"x"});
    nostr::Tags want = {{"imeta", "dim 1920x1080", "url https://h/hls"},
                        {"imeta", "dim 640x480"},
                        {"t", "torrent"},
                        {"t", "blossom"},
                        {"x"}};
    EXPECT_EQ(tags, want);
}

TEST(Bech32, NpubRoundTripAndRefusals) {
    // NIP-19's published example.
    const std::string hex = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
    const std::string npub = "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6";
    EXPECT_EQ(*nostr::encode_npub(hex), npub);
    EXPECT_EQ(*nostr::decode_npub(npub), hex);
    std::string bad_checksum = npub;
    // The letter q belongs to the bech32 alphabet and differs from the final 6, so it is the
    // checksum that fails, not the character check.
    bad_checksum.back() = 'q';
    EXPECT_FALSE(nostr::decode_npub(bad_checksum));
    // The checksum is good here; only the prefix is wrong for a secret key.
    EXPECT_FALSE(nostr::decode_nsec(npub));
    EXPECT_FALSE(nostr::encode_npub("abc"));
}

// nostr-tools as the independent party: it checks what we sign and signs what we check.
class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testnode::available()) GTEST_SKIP() << "node or tests/e2e/node_modules missing";
    }
};

TEST_F(Interop, NostrToolsVerifiesOurEvents) {
    std::vector<Event> events = {
        signed_event(""),
        signed_event("quote \" backslash \\ nl \n tab \t ctl \x01\x1f del \x7f <>& \xe6\x97\xa5 \xf0\x9f\x8e\x89",
                     {{"title", "a\nb"}, {"empty"}, {}}),
        signed_event("x", {{"challenge", "0123"}, {"u", "https://h/?a=1&b=<2>"}}),
    };
    nlohmann::json arr = nlohmann::json::array();
    std::string text = "[";
    // Joins the text from event_to_json directly, so nostr-tools parses exactly what our
    // serializer wrote.
    for (std::size_t i = 0; i < events.size(); ++i) text += (i ? "," : "") + nostr::event_to_json(events[i]);
    text += "]";
    // The process id keeps test processes running side by side from sharing a file. The stream
    // that writes it is a temporary, so it is flushed and closed before node reads the path.
    std::string path =
        (std::filesystem::temp_directory_path() / ("quenlow-ev-" + std::to_string(::getpid()) + ".json")).string();
    { std::ofstream(path) << text; }
    auto r = testnode::run({testnode::script_path("interop.mjs"), "verify", path});
    // Removed before the assertions, since a failing ASSERT leaves the test at once and the file
    // would stay behind.
    std::filesystem::remove(path);
    ASSERT_EQ(r.status, 0) << r.out;
    auto verdicts = nlohmann::json::parse(r.out);
    ASSERT_EQ(verdicts.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_TRUE(verdicts[i]["valid"].get<bool>()) << i;
        EXPECT_EQ(verdicts[i]["id"].get<std::string>(), events[i].id) << i;
    }
}

TEST_F(Interop, WeVerifyNostrToolsEventsKeysAndPayloads) {
    auto r = testnode::run({testnode::script_path("interop.mjs"), "sign"});
    ASSERT_EQ(r.status, 0) << r.out;
    auto j = nlohmann::json::parse(r.out);
    for (const auto& ej : j["events"]) {
        auto ev = nostr::event_from_json(ej);
        ASSERT_TRUE(ev) << ev.error().message();
        EXPECT_EQ(nostr::compute_id(*ev), ev->id) << ej.dump();
        EXPECT_TRUE(nostr::check_signature(*ev)) << ej.dump();
    }
    std::string secret;
    // from_hex yields the raw bytes that xonly_public_key takes, while the npub, nsec and
    // conversation_key_hex calls below work on hex text.
    ASSERT_TRUE(crypto::from_hex(j["secret"].get<std::string>(), secret));
    EXPECT_EQ(crypto::to_hex(*crypto::xonly_public_key(secret)), j["pubkey"].get<std::string>());
    EXPECT_EQ(*nostr::encode_npub(j["pubkey"].get<std::string>()), j["npub"].get<std::string>());
    EXPECT_EQ(*nostr::decode_nsec(j["nsec"].get<std::string>()), j["secret"].get<std::string>());

    // Pairs our secret with the sender's public key, the receiving side of the exchange, so the
    // payload decrypts only if both libraries derive the same key.
    auto conv = nostr::nip44::conversation_key_hex(j["secret"].get<std::string>(),
                                                   j["nip44"]["sender_pubkey"].get<std::string>());
    ASSERT_TRUE(conv);
    EXPECT_EQ(crypto::to_hex(*conv), j["nip44"]["conversation_key"].get<std::string>());
    auto plain = nostr::nip44::decrypt(j["nip44"]["payload"].get<std::string>(), *conv);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, j["nip44"]["plaintext"].get<std::string>());
}

}  // namespace
