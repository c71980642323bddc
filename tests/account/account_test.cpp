// The login and /users/me handlers through a router with RequireAuth, on a temporary store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "account_support.h"
#include "crypto/hash.h"

namespace {

using authapitest::AuthAPIFixture;
using authapitest::make_request;
using authapitest::Recorder;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the login, logout and per-user endpoints and checks status, headers, exact bodies and the
// rows left in the store. Most tests take one path: a challenge is issued, signed into an event,
// wrapped in a login body and posted, and the session token that comes back goes into later
// requests as a cookie or a bearer header. Others skip the router and call a handler directly with
// the user's key already in the request context, so that one check can be seen alone. The two
// tests that drop tables rebuild the fixture for each case, because a dropped table would spoil
// the next one.
std::string login_body(const std::string& auth_event) {
    return json{{"auth_type", "nip07"}, {"auth_event", auth_event}}.dump();
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

// Compares the whole body, message plus one newline, as in "Unauthorized\n", so a reply that adds
// detail to the message fails too.
void expect_plain(const Recorder& r, int status, const std::string& message) {
    EXPECT_EQ(r.code, status);
    EXPECT_EQ(r.body, message + "\n");
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

class AuthHandlersTest : public AuthAPIFixture {};

TEST_F(AuthHandlersTest, ChallengeIsFreshHexAndAcceptedOnce) {
    // Both challenges are fetched before either is used, so the inequality below compares two that
    // are open at the same time.
    auto r1 = call("GET", "/auth/challenge");
    auto r2 = call("GET", "/auth/challenge");
    ASSERT_EQ(r1.code, 200);
    EXPECT_EQ(r1.headers.get("Content-Type"), "application/json");
    std::string c = json::parse(r1.body).at("challenge");
    // MatchesRegex must match the whole string, so exactly 32 lower-case hex digits pass, which is
    // 16 bytes.
    EXPECT_THAT(c, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(json::parse(r2.body).at("challenge"), c);

    std::string ev = signed_auth_event(c);
    EXPECT_EQ(call("POST", "/auth/login", login_body(ev)).code, 200);
    // The event is byte for byte the one just accepted. Its signature is still good, so the 401
    // can only come from the challenge having been used up by the first login.
    auto again = call("POST", "/auth/login", login_body(ev));
    EXPECT_EQ(again.code, 401);
    EXPECT_EQ(json::parse(again.body).at("message"), "NIP-07 validation failed: challenge mismatch");
}

TEST_F(AuthHandlersTest, LoginRefusals) {
    // The plain flag picks the reply form. A body that cannot be read as a login request gets 400
    // in plain text; a readable one gets JSON with success false, at 400 for an unknown auth_type
    // and 401 when validation fails. In plain rows the message is compared in full, in JSON rows
    // only its start. The "unissued challenge" row carries a properly signed event, so only the
    // challenge itself can be at fault.
    struct Case {
        const char* name;
        std::string body;
        int status;
        bool plain;
        std::string message;  // prefix of the reply's message
    } cases[] = {
        {"not json", "{auth_type: nip07", 400, true, "Invalid request body"},
        {"empty body", "", 400, true, "Invalid request body"},
        {"array body", "[]", 400, true, "Invalid request body"},
        {"auth_type not a string", R"({"auth_type":7})", 400, true, "Invalid request body"},
        {"upper-case NIP07", R"({"auth_type":"NIP07","auth_event":"{}"})", 400, false,
         "Invalid auth_type: must be 'nip07' or 'nip46'"},
        {"missing auth_type", R"({"auth_event":"{}"})", 400, false, "Invalid auth_type: must be 'nip07' or 'nip46'"},
        {"bad auth event", R"({"auth_type":"nip07","auth_event":"nope"})", 401, false,
         "NIP-07 validation failed: invalid auth event JSON: "},
        {"no event", R"({"auth_type":"nip07","auth_event":"{}"})", 401, false,
         "NIP-07 validation failed: missing event in auth data"},
        {"unissued challenge", login_body(signed_auth_event(std::string(32, 'a'))), 401, false,
         "NIP-07 validation failed: challenge mismatch"},
        {"bad bunker url", R"({"auth_type":"nip46","bunker_url":"https://example.com"})", 401, false,
         "NIP-46 validation failed: invalid bunker URL format, expected bunker:// or nostrconnect://"},
        {"short bunker key", R"({"auth_type":"nip46","bunker_url":"bunker://abc?relay=ws://127.0.0.1:1"})", 401, false,
         "NIP-46 validation failed: invalid pubkey length: expected 64 chars, got 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", "/auth/login", c.body);
        EXPECT_EQ(r.code, c.status);
        // Checked before the two reply forms part, so no refusal in either form may set a cookie.
        EXPECT_FALSE(r.headers.has("Set-Cookie"));
        if (c.plain) {
            expect_plain(r, c.status, c.message);
            // The checks below parse the body as JSON, and nlohmann's parse throws on plain text.
            continue;
        }
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
        auto j = json::parse(r.body);
        EXPECT_EQ(j.at("success"), false);
        EXPECT_THAT(j.at("message").get<std::string>(), StartsWith(c.message));
        // The member must be missing altogether; an empty string would fail here too.
        EXPECT_FALSE(j.contains("session_token"));
        EXPECT_FALSE(j.contains("challenge"));
    }
}

TEST_F(AuthHandlersTest, SuccessfulLoginSetsCookieAndTokenWorksBothWays) {
    // Taken straight from the auth object instead of over HTTP. The login below accepts it, so the
    // handlers and this object share one set of challenges.
    auto c = auth_->issue_challenge();
    ASSERT_TRUE(c);
    std::string pubkey;
    std::string ev = signed_auth_event(*c, &pubkey);
    auto r = call("POST", "/auth/login", login_body(ev));
    ASSERT_EQ(r.code, 200) << r.body;
    auto j = json::parse(r.body);
    std::string token = j.at("session_token");
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
    // Compared as raw text, because parsing would hide a change in member order or a lost final
    // newline.
    EXPECT_EQ(r.body, "{\"success\":true,\"session_token\":\"" + token + "\",\"pubkey\":\"" + pubkey +
                          "\",\"message\":\"Login successful\"}\n");

    // All Set-Cookie values are read, since looking only at the first would miss a second cookie.
    auto cookies = r.headers.values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    // The request came without TLS, and the pattern covers the whole value, so a Secure attribute
    // would make it fail.
    EXPECT_THAT(cookies[0], ::testing::MatchesRegex("session_token=" + token +
                                                    "; Path=/; Expires=[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                                    "[0-9]{4} [0-9:]{8} GMT; HttpOnly; SameSite=Strict"));

    // Each round sends the token in one place only, which shows that the cookie and the bearer
    // header are each enough alone.
    for (const auto& h : std::vector<std::map<std::string, std::string>>{{{"Cookie", "session_token=" + token}},
                                                                         {{"Authorization", bearer(token)}}}) {
        auto s = call("GET", "/users/me/stats", "", h);
        EXPECT_EQ(s.code, 200) << s.body;
        EXPECT_EQ(json::parse(s.body).at("pubkey"), pubkey);
    }
}

TEST_F(AuthHandlersTest, CookieCarriesSecureOnlyOverTLS) {
    auto now = std::chrono::system_clock::now();
    EXPECT_THAT(account::session_cookie("t", now, true), testing::EndsWith("; HttpOnly; Secure; SameSite=Strict"));
    EXPECT_THAT(account::session_cookie("t", now, false), Not(HasSubstr("Secure")));
    // Without TLS the logout cookie ends at HttpOnly: it carries neither Secure nor the SameSite
    // attribute that the session cookie has.
    EXPECT_THAT(account::logout_cookie(now, false), testing::EndsWith("; HttpOnly"));

    auto c = auth_->issue_challenge();
    ASSERT_TRUE(c);
    // The request is built by hand because call() has no way to set the tls flag, which decides
    // whether the cookie gets Secure.
    http::Request req = make_request("POST", "/auth/login", login_body(signed_auth_event(*c)));
    req.tls = true;
    Recorder r;
    testsupport::serve(router_->as_handler(), r, req);
    ASSERT_EQ(r.code, 200);
    EXPECT_THAT(r.headers.get("Set-Cookie"), HasSubstr("; HttpOnly; Secure; SameSite=Strict"));
}

TEST_F(AuthHandlersTest, CookieExpiryIsADayAheadInHTTPDateForm) {
    // A fixed time lets the whole cookie be compared as text. One day on from Monday 2 January at
    // 15:04:05 gives Tuesday 3 January at the same time.
    auto t = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
    EXPECT_EQ(account::session_cookie("abc", t, false),
              "session_token=abc; Path=/; Expires=Tue, 03 Jan 2006 15:04:05 GMT; HttpOnly; SameSite=Strict");
    // The expiry lies one hour in the past, 14:04:05 against 15:04:05, and a browser drops a
    // cookie whose expiry has passed.
    EXPECT_EQ(account::logout_cookie(t, false),
              "session_token=; Path=/; Expires=Mon, 02 Jan 2006 14:04:05 GMT; HttpOnly");
    EXPECT_EQ(account::format_rf_c3339(t), "2006-01-02T15:04:05Z");
}

TEST_F(AuthHandlersTest, BannedKeyGets403AndNoSessionAndUsesUpTheChallenge) {
    auto c = auth_->issue_challenge();
    ASSERT_TRUE(c);
    std::string pubkey;
    std::string ev = signed_auth_event(*c, &pubkey);
    // The key is banned after the event is signed but before it is posted, so the login is valid
    // in every way except for this row.
    ASSERT_TRUE(backend_->GetDB()->exec("INSERT INTO banned_users (pubkey, banned_by, reason) VALUES (?, ?, ?)", pubkey,
                                        std::string(64, 'a'), "spam"));
    auto r = call("POST", "/auth/login", login_body(ev));
    EXPECT_EQ(r.code, 403);
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
    auto j = json::parse(r.body);
    EXPECT_EQ(j.at("success"), false);
    EXPECT_EQ(j.at("message"), "Account is banned");
    EXPECT_FALSE(j.contains("session_token"));
    auto n = backend_->GetDB()->query_row("SELECT COUNT(*) FROM sessions WHERE pubkey = ?", pubkey);
    // Two checks in one: the outer value says that the query ran, the inner one that it gave a
    // row. Both must hold before the count is read.
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->int64(0), 0);

    // With the ban lifted, the same event would log in if its challenge were still open. The 401
    // shows that the refused attempt used it up, so a new login needs a new challenge.
    ASSERT_TRUE(backend_->GetDB()->exec("DELETE FROM banned_users"));
    auto retry = call("POST", "/auth/login", login_body(ev));
    EXPECT_EQ(retry.code, 401);
}

TEST_F(AuthHandlersTest, DatabaseFailuresDuringLoginAre500WithoutCookie) {
    // Each drop breaks a different step of the login. Without banned_users the ban cannot be
    // looked up, and that must stop the login instead of counting as "not banned". Without
    // sessions the new session cannot be stored, and the longer message tells this case apart.
    struct Case {
        const char* drop;
        const char* message;
    } cases[] = {
        {"DROP TABLE banned_users", "Failed to create session: "},
        {"DROP TABLE sessions", "Failed to create session: failed to store session: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drop);
        // The framework has already called SetUp once for this test and calls TearDown once more
        // at the end, so calling them in this order in each round keeps the pairs matched.
        TearDown();
        SetUp();
        // The challenge is drawn after the rebuild, because it has to come from the same auth_
        // object that will judge the login.
        auto ch = auth_->issue_challenge();
        ASSERT_TRUE(ch);
        ASSERT_TRUE(backend_->GetDB()->exec(c.drop));
        auto r = call("POST", "/auth/login", login_body(signed_auth_event(*ch)));
        EXPECT_EQ(r.code, 500);
        EXPECT_FALSE(r.headers.has("Set-Cookie"));
        auto j = json::parse(r.body);
        EXPECT_EQ(j.at("success"), false);
        EXPECT_THAT(j.at("message").get<std::string>(), StartsWith(c.message));
    }
}

TEST_F(AuthHandlersTest, LogoutRevokesOnlyTheCookieToken) {
    std::string pk;
    // The last flag is whether the token still works after logout. Only a cookie ends its session:
    // with a bearer header alone, logout still answers 200 and clears the cookie, but the token
    // stays valid.
    struct Case {
        const char* name;
        bool cookie;
        bool bearer;
        bool still_valid;
    } cases[] = {
        {"no credentials", false, false, true},
        {"cookie", true, false, false},
        {"bearer only", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own login, since the cookie row ends the session it uses.
        std::string token = login_token(&pk);
        std::map<std::string, std::string> h;
        if (c.cookie) h["Cookie"] = "session_token=" + token;
        if (c.bearer) h["Authorization"] = bearer(token);
        auto r = call("POST", "/auth/logout", "", h);
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.body, "{\"success\":true}\n");
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
        EXPECT_THAT(r.headers.get("Set-Cookie"),
                    ::testing::MatchesRegex("session_token=; Path=/; Expires=[^;]+ GMT; HttpOnly"));
        // Asks the auth object directly, because the logout reply is the same in all three rows
        // and cannot show whether the token was revoked.
        EXPECT_EQ(auth_->ValidateSession(token).ok(), c.still_valid);
    }
}

TEST_F(AuthHandlersTest, UsersMeRoutesRequireASession) {
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {
        {"GET", "/users/me/stats"},        {"GET", "/users/me/files"},
        {"DELETE", "/users/me/files/abc"}, {"PUT", "/users/me/files/abc/access"},
        {"GET", "/users/me/admin-status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_plain(call(c.method, c.path), 401, "Unauthorized");
        // 64 zeros have the shape of a token but belong to no session, so a malformed token is not
        // the reason for this 401.
        expect_plain(call(c.method, c.path, "", {{"Authorization", bearer(std::string(64, '0'))}}), 401,
                     "Unauthorized");
    }
    // Behind no middleware, an empty user in the context is refused by the handler itself.
    for (auto h : {handlers_->UserStatsHandler(), handlers_->AdminStatusHandler()}) {
        http::Request req = make_request("GET", "/x");
        req.context[middleware::UserContextKey] = std::string();
        Recorder r;
        h(r, req);
        expect_plain(r, 401, "Unauthorized");
    }
}

TEST_F(AuthHandlersTest, HandlersRefuseOtherMethods) {
    struct Case {
        http::SyncHandler h;
        const char* wrong;
    } cases[] = {
        {handlers_->ChallengeHandler(), "POST"},
        {handlers_->LoginHandler(), "GET"},
        {handlers_->LogoutHandler(), "GET"},
        {handlers_->UserStatsHandler(), "POST"},
        {handlers_->UserFilesHandler(), "DELETE"},
        {handlers_->DeleteFileHandler(), "GET"},
        {handlers_->UpdateFileAccessHandler(), "POST"},
        {handlers_->AdminStatusHandler(), "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wrong);
        http::Request req = make_request(c.wrong, "/x");
        // A user is set but no file hash is, so a 405 from the two file handlers shows that the
        // method is checked before the missing hash could give 400.
        req.context[middleware::UserContextKey] = std::string(64, 'b');
        Recorder r;
        c.h(r, req);
        expect_plain(r, 405, "Method not allowed");
    }
}

TEST_F(AuthHandlersTest, StatsAndFilesForAUserWithAndWithoutUploads) {
    std::string pk;
    std::string token = login_token(&pk);
    std::map<std::string, std::string> h{{"Authorization", bearer(token)}};

    auto empty = call("GET", "/users/me/stats", "", h);
    ASSERT_EQ(empty.code, 200);
    // The pattern covers the whole body, so a user without a display name must have no
    // display_name member at all. The last_login value is already filled, because getting the
    // token was a login.
    EXPECT_THAT(empty.body, ::testing::MatchesRegex(R"(\{"pubkey":"[0-9a-f]{64}","file_count":0,"storage_used":0,)"
                                                    R"("last_login":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"\})"
                                                    "\n"));
    // An empty list is written as [] here, unlike the admin lists, which answer null.
    EXPECT_EQ(call("GET", "/users/me/files", "", h).body, "{\"files\":[]}\n");

    std::string a = store_file("first file", pk, "one<&>.txt");
    // Belongs to another key and must show up neither in the counts nor in the list below.
    store_file("someone else's", std::string(64, 'c'));
    std::string b = store_file("second, longer file", pk);
    // Set by SQL in the row that the login created; the next stats reply must pick it up.
    ASSERT_TRUE(backend_->GetDB()->exec("UPDATE users SET display_name = 'Alice' WHERE pubkey = ?", pk));

    auto stats = call("GET", "/users/me/stats", "", h);
    ASSERT_EQ(stats.code, 200);
    auto s = json::parse(stats.body);
    EXPECT_EQ(s.at("display_name"), "Alice");
    EXPECT_EQ(s.at("file_count"), 2);
    // "first file" is 10 bytes and "second, longer file" is 19, which makes 29. The other owner's
    // file would push the sum higher.
    EXPECT_EQ(s.at("storage_used"), 10 + 19);
    EXPECT_THAT(stats.body, StartsWith("{\"pubkey\":\"" + pk + "\",\"display_name\":\"Alice\",\"file_count\":2,"));
    // Reads the users row itself: the stats request also stores the figures it worked out, here 2
    // files and 29 bytes.
    auto row = auth_->GetUser(pk);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->FileCount, 2);
    EXPECT_EQ((*row)->StorageUsed, 29);

    auto files = call("GET", "/users/me/files", "", h);
    ASSERT_EQ(files.code, 200);
    auto list = json::parse(files.body).at("files");
    ASSERT_EQ(list.size(), 2u);
    // Compared as a set, so that this check covers membership only; the paging request further
    // down covers the order.
    std::set<std::string> hashes{list[0].at("hash"), list[1].at("hash")};
    EXPECT_EQ(hashes, (std::set<std::string>{a, b}));
    for (const auto& f : list) {
        EXPECT_EQ(f.at("storage_type"), "blob");
        EXPECT_EQ(f.at("access_level"), "public");
        EXPECT_THAT(f.at("uploaded_at").get<std::string>(), ::testing::MatchesRegex("[0-9-]{10}T[0-9:]{8}Z"));
    }
    EXPECT_THAT(files.body, HasSubstr("\"name\":\"one\\u003c\\u0026\\u003e.txt\""));
    EXPECT_THAT(files.body, HasSubstr("{\"hash\":\"" + a + "\",\"name\":"));

    // Pages, newest first.
    auto second = json::parse(call("GET", "/users/me/files?limit=1&offset=1", "", h).body).at("files");
    // With the newest first, offset 1 skips the second upload and leaves the first, whose hash is
    // in a.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].at("hash"), a);
    // A limit of 0 is refused here, while /admin/logs falls back to its default page size.
    EXPECT_EQ(call("GET", "/users/me/files?limit=0", "", h).code, 400);
}

TEST_F(AuthHandlersTest, StatsWithoutUserRowLeavesLastLoginEmpty) {
    http::Request req = make_request("GET", "/users/me/stats");
    std::string pk(64, 'd');
    // The key goes into the context without a login, so there is no users row for it when the
    // handler runs.
    req.context[middleware::UserContextKey] = pk;
    Recorder r;
    handlers_->UserStatsHandler()(r, req);
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"pubkey\":\"" + pk + "\",\"file_count\":0,\"storage_used\":0,\"last_login\":\"\"}\n");
    // The outer check says that the lookup worked, the inner one that a row now exists. Nothing
    // else in this test could have created it.
    auto row = auth_->GetUser(pk);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->has_value()) << "the statistics are written back";
}

TEST_F(AuthHandlersTest, DeleteAndAccessChangesCheckOwnership) {
    std::string pk;
    std::string token = login_token(&pk);
    std::map<std::string, std::string> h{{"Authorization", bearer(token)}};
    std::string mine = store_file("mine", pk);
    std::string theirs = store_file("theirs", std::string(64, 'e'));
    // A well-formed hash, 01 repeated 32 times, under which nothing is stored, so the 404 is not
    // due to a malformed name.
    std::string absent = crypto::to_hex(std::string(32, '\x01'));

    // The rows share one store and their order matters. The refusals on the user's own file come
    // while it still exists, then its access level is changed, then it is deleted, and the last
    // row expects 404 because the row before it removed the file. A new row that needs this file
    // belongs above the deletion.
    struct Case {
        const char* name;
        std::string method, hash, body;
        int status;
        std::string plain;  // plain-text message, empty for a JSON success
    } cases[] = {
        {"access: capital P", "PUT", mine, R"({"access_level":"Public"})", 400,
         "Invalid access level: must be 'public' or 'private'"},
        {"access: followers", "PUT", mine, R"({"access_level":"followers"})", 400,
         "Invalid access level: must be 'public' or 'private'"},
        {"access: no member", "PUT", mine, "{}", 400, "Invalid access level: must be 'public' or 'private'"},
        {"access: not json", "PUT", mine, "private", 400, "Invalid request body"},
        {"access: not a string", "PUT", mine, R"({"access_level":1})", 400, "Invalid request body"},
        {"access: other's file", "PUT", theirs, R"({"access_level":"private"})", 403, "Permission denied"},
        {"access: absent file", "PUT", absent, R"({"access_level":"private"})", 404, "File not found"},
        {"access: own file", "PUT", mine, R"({"access_level":"private"})", 200, ""},
        {"delete: other's file", "DELETE", theirs, "", 403, "Permission denied"},
        {"delete: absent file", "DELETE", absent, "", 404, "File not found"},
        {"delete: own file", "DELETE", mine, "", 200, ""},
        {"delete: own file again", "DELETE", mine, "", 404, "File not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/users/me/files/" + c.hash + (c.method == "PUT" ? "/access" : "");
        auto r = call(c.method, path, c.body, h);
        if (!c.plain.empty()) {
            expect_plain(r, c.status, c.plain);
            continue;
        }
        EXPECT_EQ(r.code, 200);
        if (c.method == "PUT")
            EXPECT_EQ(r.body, "{\"access_level\":\"private\",\"hash\":\"" + c.hash +
                                  "\",\"message\":\"File access level updated successfully\",\"success\":true}\n");
        else
            EXPECT_EQ(r.body,
                      "{\"hash\":\"" + c.hash + "\",\"message\":\"File deleted successfully\",\"success\":true}\n");
    }
    // The refused requests on the other owner's file must have changed nothing: the row is still
    // there and still public.
    auto other = backend_->GetFileMetadata(theirs);
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->AccessLevel, "public");
    auto gone = backend_->GetFileMetadata(mine);
    ASSERT_TRUE(gone);
    // The lookup itself succeeds and gives no row, which is how a deleted file differs from a
    // failed query.
    EXPECT_FALSE(gone->has_value());
}

TEST_F(AuthHandlersTest, MissingHashIs400) {
    struct Case {
        // Called without a router, so no {hash} is taken from a path. The body is valid, which
        // leaves the missing hash as the only reason for a 400.
        http::SyncHandler h;
        const char* method;
    } cases[] = {{handlers_->DeleteFileHandler(), "DELETE"}, {handlers_->UpdateFileAccessHandler(), "PUT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string body = R"({"access_level":"public"})";
        http::Request req = make_request(c.method, "/x", body);
        // The handler is called bare, not through http::blocking, so the test fills in the
        // buffered body itself.
        req.buffered_body = body;
        req.context[middleware::UserContextKey] = std::string(64, 'b');
        Recorder r;
        c.h(r, req);
        expect_plain(r, 400, "Missing file hash");
    }
}

TEST_F(AuthHandlersTest, StoreFailuresAre500) {
    // For the two "abc" paths no such file exists, yet the answer must be 500 and not 404: a query
    // that fails is not the same as one that finds nothing.
    struct Case {
        const char* drop;
        const char* method;
        const char* path;
        std::string body;
        const char* message;
    } cases[] = {
        {"DROP TABLE users", "GET", "/users/me/stats", "", "Failed to get user info"},
        {"DROP TABLE files", "GET", "/users/me/stats", "", "Failed to calculate stats"},
        {"DROP TABLE files", "GET", "/users/me/files", "", "Failed to get user files"},
        {"DROP TABLE files", "DELETE", "/users/me/files/abc", "", "Failed to delete file"},
        {"DROP TABLE files", "PUT", "/users/me/files/abc/access", R"({"access_level":"public"})",
         "Failed to update file access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.drop) + " " + c.path);
        TearDown();
        SetUp();
        ASSERT_TRUE(backend_->GetDB()->exec(c.drop));
        // The user is put into the context directly: the session tables may be gone.
        http::Router r;
        // Stands in for RequireAuth by setting the user and passing the request on. The returned
        // lambda is a coroutine that reads next from its own closure, not from the coroutine
        // frame, so that closure must live until the task ends. The router r, which holds the
        // handler, outlives the serve call below.
        auto put_user = [](http::SyncHandler next) -> http::Handler {
            return [next = http::blocking(std::move(next))](http::ResponseWriter& w,
                                                            http::Request& req) -> http::Task<void> {
                req.context[middleware::UserContextKey] = std::string(64, 'f');
                co_await next(w, req);
            };
        };
        r.handle("/users/me/stats", put_user(handlers_->UserStatsHandler()));
        r.handle("/users/me/files", put_user(handlers_->UserFilesHandler()));
        r.handle("/users/me/files/{hash}/access", put_user(handlers_->UpdateFileAccessHandler()));
        r.handle("/users/me/files/{hash}", put_user(handlers_->DeleteFileHandler()));
        http::Request req = make_request(c.method, c.path, c.body);
        Recorder rec;
        testsupport::serve(r.as_handler(), rec, req);
        expect_plain(rec, 500, c.message);
    }
}

TEST_F(AuthHandlersTest, AdminStatusNeedsTheSectionEnabledAndAnExactKey) {
    const std::string key(64, 'a');
    struct Case {
        const char* name;
        bool enabled;
        std::vector<std::string> keys;
        bool is_admin;
    } cases[] = {
        {"listed, enabled", true, {std::string(64, 'b'), key}, true},
        {"listed, disabled", false, {key}, false},
        {"not listed", true, {std::string(64, 'b')}, false},
        {"listed in upper case", true, {std::string(64, 'A')}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row builds its own handlers from a changed configuration but keeps the fixture's
        // auth object and store.
        config::Config cfg = base_config();
        cfg.admin.enabled = c.enabled;
        cfg.admin.pubkeys = c.keys;
        account::AuthHandlers h(*auth_, backend_, cfg.admin);
        http::Request req = make_request("GET", "/users/me/admin-status");
        req.context[middleware::UserContextKey] = key;
        Recorder r;
        h.AdminStatusHandler()(r, req);
        // Somebody who is not an administrator still gets 200, with is_admin false. Keys are
        // compared exactly, so the same key listed in upper case does not count.
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.body,
                  std::string("{\"is_admin\":") + (c.is_admin ? "true" : "false") + ",\"pubkey\":\"" + key + "\"}\n");
    }
}

}  // namespace
