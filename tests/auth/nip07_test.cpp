/*
 * Exercises the login that checks a signed Nostr event, together with the challenge store and the
 * URL checks made before a remote-signer login. The event tests get a challenge from auth_, sign
 * an event carrying it with sign_login, wrap it with auth_event_json and pass the text to
 * ValidateNIP07. Signing and checking share the fixture's clock now_, so age limits are tested to
 * the second by an offset or by moving now_, without sleeping. Refusals are told apart by their
 * message text, in full or by prefix.
 */
#include <gtest/gtest.h>

#include "auth_support.h"
#include "crypto/hash.h"

namespace {

using namespace std::chrono_literals;
using authtest::auth_event_json;
using authtest::sign_login;

class NIP07 : public authtest::AuthFixture {
protected:
    // Uses EXPECT because the ASSERT macros return void and cannot stand in a function that
    // returns a value. Call it before moving now_ when the challenge itself is meant to age.
    std::string challenge() {
        auto c = auth_->issue_challenge();
        EXPECT_TRUE(c);
        return *c;
    }
};

TEST_F(NIP07, AcceptsAFreshChallengeOnce) {
    std::string c = challenge();
    EXPECT_EQ(c.size(), 32u);
    // 32 lower-case hex digits, so 16 bytes of challenge.
    EXPECT_TRUE(crypto::is_lower_hex(c, 32));
    auto login = sign_login(now_, 27235, {{"challenge", c}});
    auto pk = auth_->ValidateNIP07(auth_event_json(login.event, c));
    ASSERT_TRUE(pk) << pk.error().message();
    EXPECT_EQ(*pk, login.event.pubkey);

    // The event is still fresh and correctly signed; it is refused because the first login used up
    // its challenge, which is what stops a replay.
    auto again = auth_->ValidateNIP07(auth_event_json(login.event, c));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "challenge mismatch");
}

TEST_F(NIP07, Outcomes) {
    // The defaults describe a login that is accepted, so each case names only what it changes and
    // the refusal that change must cause.
    struct Case {
        const char* name;
        int kind = 22242;
        std::chrono::seconds offset{0};
        enum { issued, unissued, none } tag = issued;
        // Puts "other" into the outer challenge member while the event's tag holds the issued one.
        // In the remaining cases that member is left out, so these also show that it is optional.
        bool repeat_other_challenge = false;
        bool break_id = false;
        bool break_sig = false;
        const char* error_prefix = nullptr;  // nullptr: accepted
    } cases[] = {
        {.name = "non-standard kind accepted", .kind = 1},
        {.name = "600s old passes", .offset = -600s},
        {.name = "601s old fails", .offset = -601s, .error_prefix = "event too old: "},
        {.name = "120s ahead passes", .offset = 120s},
        {.name = "121s ahead fails", .offset = 121s, .error_prefix = "event from future: "},
        {.name = "no challenge tag", .tag = Case::none, .error_prefix = "challenge mismatch"},
        {.name = "challenge never issued", .tag = Case::unissued, .error_prefix = "challenge mismatch"},
        {.name = "auth event repeats another challenge",
         .repeat_other_challenge = true,
         .error_prefix = "challenge mismatch"},
        {.name = "wrong id is not consulted", .break_id = true},
        {.name = "signature over other content",
         .break_sig = true,
         .error_prefix = "invalid signature: it does not sign this event"},
    };
    // Every case gets its own challenge, since an accepted login consumes the one it used.
    for (const auto& c : cases) {
        std::string issued = challenge();
        nostr::Tags tags;
        if (c.tag == Case::issued) tags = {{"challenge", issued}};
        // Has the length and alphabet of a real challenge, so only the lookup among issued ones
        // can refuse it.
        if (c.tag == Case::unissued) tags = {{"challenge", std::string(32, 'a')}};
        auto login = sign_login(now_, c.kind, tags, c.offset);
        // Replaced after signing. The login must still pass, so the id sent by the client may not
        // decide the outcome.
        if (c.break_id) login.event.id = std::string(64, '0');
        // Also changed after signing, so the signature no longer covers what is sent.
        if (c.break_sig) login.event.content = "tampered";
        auto pk = auth_->ValidateNIP07(auth_event_json(login.event, c.repeat_other_challenge ? "other" : ""));
        if (!c.error_prefix) {
            // The streamed text is evaluated only when the expectation fails, so pk.error() is not
            // touched on success.
            EXPECT_TRUE(pk) << c.name << ": " << pk.error().message();
        } else {
            ASSERT_FALSE(pk) << c.name;
            EXPECT_TRUE(pk.error().message().starts_with(c.error_prefix)) << c.name << ": " << pk.error().message();
        }
    }
}

TEST_F(NIP07, ChallengesExpireAfterTenMinutes) {
    std::string c = challenge();
    now_ += 10min + 1s;
    // Signed after the clock moved, so the event is 0 seconds old and only the challenge, now 601
    // seconds old, can cause the refusal.
    auto login = sign_login(now_, 27235, {{"challenge", c}});
    auto pk = auth_->ValidateNIP07(auth_event_json(login.event));
    ASSERT_FALSE(pk);
    EXPECT_EQ(pk.error().message(), "challenge mismatch");
}

TEST_F(NIP07, MalformedInput) {
    struct Case {
        const char* body;
        const char* error_prefix;
    } cases[] = {
        {"not json", "invalid auth event JSON: "},
        {R"({"event":{"kind":"x"}})", "invalid auth event JSON: "},
        {R"({"challenge":5,"event":{}})", "invalid auth event JSON: "},
        {R"({})", "missing event in auth data"},
        {R"({"event":null})", "missing event in auth data"},
        {R"({"event":{"pubkey":"zz","created_at":0}})", "event too old: "},
    };
    // The last case has both a bad pubkey and a created_at of 0 and must report the age, which
    // pins the time check ahead of the key check.
    for (const auto& c : cases) {
        auto pk = auth_->ValidateNIP07(c.body);
        ASSERT_FALSE(pk) << c.body;
        EXPECT_TRUE(pk.error().message().starts_with(c.error_prefix)) << pk.error().message();
    }
    auto login = sign_login(now_, 22242, {{"challenge", challenge()}});
    // With a fresh event and an issued challenge, the bad key is finally reached. Its message must
    // differ from the one for a well-formed key whose signature does not match.
    login.event.pubkey = "zz";
    auto pk = auth_->ValidateNIP07(auth_event_json(login.event));
    ASSERT_FALSE(pk);
    EXPECT_TRUE(pk.error().message().starts_with("invalid signature: ")) << pk.error().message();
    EXPECT_NE(pk.error().message(), "invalid signature: it does not sign this event");
}

TEST(ChallengeStore, BoundedOldestFirst) {
    auth::ChallengeStore store(std::chrono::seconds(600), 3);
    auto t = std::chrono::system_clock::now();
    // t advances before each record, so the entries are one second apart and t ends at the time of
    // d. The store holds three, so recording d pushes out a.
    for (const char* c : {"a", "b", "c", "d"}) store.record(c, t += 1s);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_FALSE(store.take("a", t));
    // A successful take removes the entry: the second take of b fails, and c and d are left.
    EXPECT_TRUE(store.take("b", t));
    EXPECT_FALSE(store.take("b", t));
    store.record("e", t + 700s);  // c and d have expired and are cleared
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(NIP07, BunkerURLChecks) {
    const std::string key(64, 'a');
    struct Case {
        std::string url;
        std::string error;
    } cases[] = {
        {"https://x", "invalid bunker URL format, expected bunker:// or nostrconnect://"},
        {"bunker://" + key + "?relay=%zz", "failed to parse bunker URL: "},
        {"bunker://?relay=ws://r", "missing pubkey in bunker URL"},
        {"bunker://" + key.substr(1) + "?relay=ws://r", "invalid pubkey length: expected 64 chars, got 63"},
        {"bunker://" + key.substr(1) + "g?relay=ws://r", "invalid pubkey format: must be hex"},
        {"bunker://" + std::string(64, 'A'), "no relays specified in bunker URL"},
        {"nostrconnect://" + key + "?secret=s", "no relays specified in bunker URL"},
    };
    // Each URL passes the checks before the one it fails: scheme, parsing, key present, key
    // length, key digits, relays. Dropping one character of the key gives 63, and adding "g"
    // restores 64 with a digit that is not hex. The upper-case key gets as far as the relay check,
    // so either case is accepted.
    for (const auto& c : cases) {
        auto pk = auth_->ValidateNIP46(c.url);
        ASSERT_FALSE(pk) << c.url;
        EXPECT_TRUE(pk.error().message().starts_with(c.error)) << c.url << ": " << pk.error().message();
    }
}

}  // namespace
