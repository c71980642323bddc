/*
 * Checks sessions from the database row up to the HTTP middleware. CreateSession hands out a token
 * that ValidateSession turns back into the user's key; the middleware does the same with a token
 * from the request headers and leaves the user in the request, where middleware::GetUser reads it.
 * The fixture tests run on a temporary database and move now_ by hand to reach expiry. The last
 * test swaps in a store that fails on every call, to see which kind of error becomes which status.
 */
#include <gtest/gtest.h>

#include "auth_support.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "middleware/auth.h"

namespace {

using namespace std::chrono_literals;

class Sessions : public authtest::AuthFixture {};

const std::string kUser = std::string(64, 'a');

TEST_F(Sessions, TokensAreStoredOnlyAsTheirHash) {
    auto token = auth_->CreateSession(kUser);
    ASSERT_TRUE(token);
    EXPECT_TRUE(crypto::is_lower_hex(*token, 64));
    auto rows = db_->query("SELECT token FROM sessions");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_NE((*rows)[0].text(0), *token);
    // The hash covers the 64-character hex text of the token, not the 32 bytes it stands for.
    // Changing that form would leave sessions already stored without a match.
    EXPECT_EQ((*rows)[0].text(0), crypto::sha256_hex(*token));
    // The stored hash itself is not a credential.
    EXPECT_FALSE(auth_->ValidateSession((*rows)[0].text(0)));
    EXPECT_EQ(*auth_->ValidateSession(*token), kUser);
}

TEST_F(Sessions, ExpiryAndRevocation) {
    auto first = auth_->CreateSession(kUser);
    // One user may hold several sessions. Revoking the first must leave the second usable, so
    // revocation goes by token and not by user.
    auto second = auth_->CreateSession(kUser);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(auth_->RevokeSession(*first));
    EXPECT_EQ(auth_->ValidateSession(*first).error().message(), "invalid or expired session");
    EXPECT_TRUE(auth_->ValidateSession(*second));
    // Revoking a token that does not exist succeeds, so logging out twice is no error.
    EXPECT_TRUE(auth_->RevokeSession("no-such-token"));

    // One second short of 24 hours is still valid, and the two seconds added below make it 24
    // hours and one second, which is not.
    now_ += 24h - 1s;
    EXPECT_TRUE(auth_->ValidateSession(*second));
    now_ += 2s;
    auto expired = auth_->ValidateSession(*second);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), "invalid or expired session");
}

TEST_F(Sessions, UserRows) {
    auto none = auth_->GetUser(kUser);
    // Two layers: the outer result reports a database failure, the inner optional a user without a
    // row. An unknown user is therefore a success holding nothing.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // There is no row for this user yet, so the update has to create one, with the current time as
    // both creation and last login.
    ASSERT_TRUE(auth_->UpdateUserStats(kUser, 1234, 3));
    auto u = auth_->GetUser(kUser);
    ASSERT_TRUE(u && u->has_value());
    EXPECT_EQ((*u)->StorageUsed, 1234);
    EXPECT_EQ((*u)->FileCount, 3);
    EXPECT_EQ((*u)->DisplayName, "");
    // Compared in whole seconds, so a fraction of a second lost in storage does not matter.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>((*u)->CreatedAt),
              std::chrono::floor<std::chrono::seconds>(now_));
    EXPECT_EQ((*u)->LastLogin, (*u)->CreatedAt);

    // Copied out because u is replaced below.
    const auto created = (*u)->CreatedAt;
    now_ += 1h;
    ASSERT_TRUE(auth_->CreateSession(kUser));  // a login moves last_login only
    ASSERT_TRUE(auth_->UpdateUserStats(kUser, 99, 1));
    u = auth_->GetUser(kUser);
    EXPECT_EQ((*u)->CreatedAt, created);
    EXPECT_EQ((*u)->LastLogin, created + 1h);
    // Stats are replaced, not added up: 99, not 1234 + 99 = 1333.
    EXPECT_EQ((*u)->StorageUsed, 99);
}

TEST_F(Sessions, DatabaseFailuresAreWrapped) {
    // auth_ keeps using the closed database, so every call below reaches a real failure. Each
    // operation must put its own prefix in front of it, so the message tells what was being
    // attempted.
    db_->close();
    auto v = auth_->ValidateSession("t");
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message().starts_with("failed to validate session: ")) << v.error().message();
    EXPECT_TRUE(auth_->CreateSession(kUser).error().message().starts_with("failed to store session: "));
    EXPECT_TRUE(auth_->RevokeSession("t").error().message().starts_with("failed to revoke session: "));
    EXPECT_TRUE(auth_->GetUser(kUser).error().message().starts_with("failed to get user: "));
    EXPECT_TRUE(auth_->UpdateUserStats(kUser, 1, 1).error().message().starts_with("failed to update user stats: "));
}

class Middleware : public authtest::AuthFixture {
protected:
    // The defaults stand for a request that never reached the inner handler.
    struct Outcome {
        int status = 0;
        std::string user;
        bool called = false;
    };
    // Sends one request through RequireAuth or OptionalAuth and reports what the inner handler
    // saw. An empty authorization or cookie means that the header is not sent at all. The handler
    // writes to out by reference, which works because the request is served before run returns.
    Outcome run(bool require, const std::string& authorization, const std::string& cookie) {
        middleware::AuthMiddleware mw(*auth_);
        Outcome out;
        http::Handler inner = http::inline_handler([&](http::ResponseWriter& w, http::Request& req) {
            out.called = true;
            out.user = middleware::GetUser(req);
            w.write_header(200);
        });
        http::Handler h = require ? mw.RequireAuth(inner) : mw.OptionalAuth(inner);
        http::Request req;
        if (!authorization.empty()) req.headers.set("Authorization", authorization);
        if (!cookie.empty()) req.headers.set("Cookie", cookie);
        authtest::Recorder w;
        testsupport::serve(h, w, req);
        out.status = w.code;
        // Checked here so that every refusal in these tests also has its body compared.
        if (w.code == 401) {
            EXPECT_EQ(w.body, "Unauthorized\n");
        }
        return out;
    }
};

TEST_F(Middleware, TokenSourcesAndPrecedence) {
    std::string good = *auth_->CreateSession(kUser);
    std::string other_user = std::string(64, 'b');
    std::string good_b = *auth_->CreateSession(other_user);
    // Shaped like a real token but never issued, so it fails on lookup and not on format.
    const std::string bad = std::string(64, '0');
    struct Case {
        const char* name;
        std::string authorization, cookie, want_user;
    } cases[] = {
        {"bearer wins over an invalid cookie", "Bearer " + good, "session_token=" + bad, kUser},
        {"bearer wins over another valid cookie", "Bearer " + good, "session_token=" + good_b, kUser},
        {"other scheme falls to the cookie", "Basic dXNlcjpwdw==", "session_token=" + good, kUser},
        {"lower-case scheme is no bearer", "bearer " + good, "", ""},
        {"empty bearer falls to the cookie", "Bearer ", "a=1; session_token=" + good_b, other_user},
        {"invalid bearer does not fall back", "Bearer " + bad, "session_token=" + good, ""},
        {"nothing", "", "", ""},
    };
    // Each case runs in both modes. Optional mode always reaches the handler with 200 and shows an
    // empty user when no session is found; required mode answers 401 in just those cases. A bearer
    // token that is present but invalid is final: even with a good cookie beside it, optional mode
    // sees no user and required mode gives 401. An empty one counts as absent, and the cookie is
    // used.
    for (const auto& c : cases) {
        auto optional = run(false, c.authorization, c.cookie);
        EXPECT_TRUE(optional.called) << c.name;
        EXPECT_EQ(optional.status, 200) << c.name;
        EXPECT_EQ(optional.user, c.want_user) << c.name;
        auto required = run(true, c.authorization, c.cookie);
        EXPECT_EQ(required.called, !c.want_user.empty()) << c.name;
        EXPECT_EQ(required.status, c.want_user.empty() ? 401 : 200) << c.name;
        EXPECT_EQ(required.user, c.want_user) << c.name;
    }
}

TEST_F(Middleware, ExpiredSessionIsUnauthorized) {
    std::string token = *auth_->CreateSession(kUser);
    // The token was valid when issued; only the clock has changed, to one second past its 24
    // hours.
    now_ += 24h + 1s;
    auto out = run(true, "Bearer " + token, "");
    EXPECT_FALSE(out.called);
    EXPECT_EQ(out.status, 401);
}

TEST(GetUser, NonStringOrEmptyIsAnonymous) {
    // A missing entry and one of another type both read as an empty user instead of failing, so
    // handlers need only compare with "".
    http::Request req;
    EXPECT_EQ(middleware::GetUser(req), "");
    req.context["user"] = 5;
    EXPECT_EQ(middleware::GetUser(req), "");
    // The explicit std::string fixes the type of the stored value, which is the type GetUser looks
    // for.
    req.context["user"] = std::string("pk");
    EXPECT_EQ(middleware::GetUser(req), "pk");
}

}  // namespace

namespace {

// A session store whose database cannot be reached, or fails otherwise.
struct DownSessions : storage::SessionStore {
    explicit DownSessions(util::Errc k) : kind(k) {}
    // The text is the same for every kind, so a difference in status can come only from the kind.
    util::Error down() const { return util::Error(kind, "PostgreSQL unreachable: connection refused"); }
    util::Status CreateSession(const std::string&, const std::string&, TimePoint, TimePoint) override { return down(); }
    util::Result<std::optional<std::string>> session_owner(const std::string&, TimePoint) override { return down(); }
    util::Status delete_session(const std::string&) override { return down(); }
    util::Status record_login(const std::string&, TimePoint) override { return down(); }
    util::Result<std::optional<storage::UserRecord>> GetUser(const std::string&) override { return down(); }
    util::Status UpdateUserStats(const std::string&, int64_t, int64_t, TimePoint) override { return down(); }
    util::Result<bool> is_banned(const std::string&) override { return down(); }
    util::Errc kind;
};

// A session that cannot be checked is not a missing one: 503 with a JSON error when the store
// is unreachable, 401 for any other failure.
TEST(MiddlewareStoreDown, AnUnreachableSessionStoreIs503AndOtherFailures401) {
    for (auto [kind, want] : {std::pair{util::Errc::unavailable, 503}, std::pair{util::Errc::unknown, 401}}) {
        auth::NostrAuth a(std::make_shared<DownSessions>(kind));
        middleware::AuthMiddleware mw(a);
        bool called = false;
        http::Handler h = mw.RequireAuth(http::inline_handler([&](http::ResponseWriter& w, http::Request&) {
            called = true;
            w.write_header(200);
        }));
        http::Request req;
        // A token has to be present, because without one RequireAuth answers 401 without a session
        // to check and the 503 case would prove nothing.
        req.headers.set("Authorization", "Bearer " + std::string(64, 'a'));
        authtest::Recorder w;
        testsupport::serve(h, w, req);
        EXPECT_EQ(w.code, want);
        EXPECT_FALSE(called);
        // Only the 503 has a JSON body to look into; the 401 is plain text.
        if (want != 503) continue;
        auto v = json::parse(w.body);
        ASSERT_TRUE(v) << w.body;
        EXPECT_EQ((*v)["error"]["code"], 503);
        EXPECT_EQ((*v)["error"]["message"], "Sessions unavailable");
        // The store's own message is passed on in the details, next to the fixed message for the
        // client.
        EXPECT_NE((*v)["error"]["details"].get<std::string>().find("PostgreSQL unreachable"), std::string::npos);
    }
}

}  // namespace
