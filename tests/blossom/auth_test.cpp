// Authorization events as clients send them, and the ways they can be wrong.
#include <gtest/gtest.h>

#include "blossom/auth.h"
#include "blossom_support.h"

namespace {

using namespace blossomtest;

// Stands in for a blob's SHA-256: 64 lower-case hex digits.
const std::string kHash(64, 'a');

// The defaults, together with those of AuthEvent, describe a valid upload authorization, so each
// case names only what differs from it.
struct AuthCase {
    const char* name;
    AuthEvent event;
    std::string action = "upload";
    std::string reason = "";  // "" = accepted
};

TEST(BlossomAuth, ChecksEveryPartOfTheEvent) {
    // Times are relative to the fixed kNow. An event created 30 seconds ahead is tolerated and one
    // 3600 seconds ahead is not, while an expiration equal to kNow has already passed. An
    // expiration that is not a number is treated like a missing one.
    const AuthCase cases[] = {
        {.name = "base64url unpadded", .event = {.x = {kHash}}},
        {.name = "standard base64 padded", .event = {.x = {kHash}, .url_safe = false}},
        {.name = "clock a little behind the client", .event = {.created_at = kNow + 30}},
        {.name = "forged signature", .event = {.break_signature = true}, .reason = "invalid authorization signature"},
        {.name = "content changed after signing", .event = {.break_id = true}, .reason = "invalid authorization id"},
        {.name = "wrong kind", .event = {.kind = 1}, .reason = "wrong authorization kind"},
        {.name = "expired", .event = {.expiration = std::to_string(kNow)}, .reason = "authorization expired"},
        {.name = "no expiration", .event = {.expiration = ""}, .reason = "authorization has no expiration"},
        {.name = "expiration not a number",
         .event = {.expiration = "soon"},
         .reason = "authorization has no expiration"},
        {.name = "created in the future",
         .event = {.created_at = kNow + 3600},
         .reason = "authorization created in the future"},
        {.name = "for another action", .event = {.action = "delete"}, .reason = "authorization is not for upload"},
        {.name = "delete checked as delete", .event = {.action = "delete"}, .action = "delete"},
    };
    for (const auto& c : cases) {
        // Changed content is reported as a wrong id and a forged signature as a wrong signature,
        // so the id is checked against the content separately from the signature.
        auto ev = blossom::verify_authorization(auth_header(c.event), c.action, kNow);
        if (c.reason.empty()) {
            ASSERT_TRUE(ev.ok()) << c.name << ": " << ev.error().message();
            // The caller learns who signed from the event, so its key must be the one that belongs
            // to the signing secret.
            EXPECT_EQ(ev->pubkey, pubkey_of(c.event.secret)) << c.name;
        } else {
            ASSERT_FALSE(ev.ok()) << c.name;
            EXPECT_EQ(ev.error().message(), c.reason) << c.name;
        }
    }
}

TEST(BlossomAuth, RefusesHeadersThatAreNotSignedEvents) {
    // A single base64 character carries 6 bits, too few for a byte, so "a" is refused like text
    // outside the alphabet. The last header is over the limit because "Nostr " adds 6 characters
    // to the kMaxAuthHeader ones after it.
    const struct {
        std::string header;
        std::string reason;
    } cases[] = {
        {"Bearer abc", "authorization scheme must be Nostr"},
        {"Nostr ", "invalid base64 in authorization"},
        {"Nostr a", "invalid base64 in authorization"},
        {"Nostr !!!!", "invalid base64 in authorization"},
        {"Nostr " + std::string("bm90IGpzb24"), "invalid authorization event"},  // "not json"
        {"Nostr " + std::string(blossom::kMaxAuthHeader, 'A'), "authorization header too large"},
    };
    for (const auto& c : cases) {
        auto ev = blossom::parse_authorization(c.header);
        ASSERT_FALSE(ev.ok()) << c.header.substr(0, 40);
        // Compared by prefix, which leaves room for detail after the reason.
        EXPECT_TRUE(ev.error().message().starts_with(c.reason)) << ev.error().message();
    }
}

TEST(BlossomAuth, BlobTagMatchesAnyXTagExactly) {
    // The wanted hash is in the second x tag, so a check that looked only at the first would fail
    // here.
    auto ev = blossom::parse_authorization(auth_header({.x = {std::string(64, 'b'), kHash}}));
    ASSERT_TRUE(ev.ok());
    EXPECT_TRUE(blossom::has_blob_tag(*ev, kHash));
    // The same hash value in upper case does not match: tags are compared as text.
    EXPECT_FALSE(blossom::has_blob_tag(*ev, std::string(64, 'A')));
    EXPECT_FALSE(blossom::has_blob_tag(*ev, std::string(64, 'c')));
}

}  // namespace
