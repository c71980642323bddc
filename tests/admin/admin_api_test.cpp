// The admin API through the gateway's /api router: who gets in, what each endpoint answers,
// the audit trail it leaves, paging, and bans that hold from the next request on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/admin.h"
#include "admin_support.h"
#include "crypto/hash.h"
#include "metrics/metrics.h"

namespace admintest {
namespace {

using ::testing::HasSubstr;

// Sends admin requests as an administrator, an ordinary user or nobody, and checks the replies and
// what they leave behind in the audit log, the sessions and the bans. A table holds the single
// requests: refusals, bad input and empty results. Each row runs as its own test through one
// shared body, which picks the token by the row's caller. The tests after it follow state over
// several requests, some of it seeded by SQL, and read it back through the API, the index or the
// database. The last one builds its own gateway, since it needs the admin section switched off.
enum class Caller { admin, user, none };

// The rows fill these members by position, so a new member belongs at the end, or the values in
// the table move to the wrong places.
struct Case {
    const char* name;
    Caller caller;
    const char* method;
    const char* target;
    // An empty string is not the same as "{}". On a file deletion the empty body gets 400, while
    // "{}" passes as a request without a reason and goes on to the file lookup, which gives 404.
    const char* body;
    int status;
    const char* content_type;  // prefix
    const char* reply;         // exact body, or a substring when it begins with '~'
};

// GoogleTest finds this through the namespace of Case, so it must stay in the same one. Without
// it, a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The cleanup rows show that max_age is judged by operation. For old_files, "90 days", "-1h" and
// "1.5d" get 400, "1h30m" is taken, and leaving it out uses a default; orphaned_chunks and
// inactive_users answer 200 even to a word. The report rows fix an order of checks: the store has
// no reports, yet the action "burn" on report 1 gets 400 and not 404, so the action is checked
// before the report is looked up.
const Case kCases[] = {
    // Refusals: JSON everywhere except the logs, which answer in plain text.
    {"stats_anonymous", Caller::none, "GET", "/admin/stats", "", 401, "application/json",
     "{\"error\":\"Unauthorized\",\"success\":false}\n"},
    {"stats_user", Caller::user, "GET", "/admin/stats", "", 401, "application/json",
     "{\"error\":\"Unauthorized\",\"success\":false}\n"},
    {"logs_user", Caller::user, "GET", "/admin/logs", "", 401, "text/plain", "Unauthorized\n"},
    {"logs_anonymous", Caller::none, "GET", "/admin/logs", "", 401, "text/plain", "Unauthorized\n"},
    {"users_user", Caller::user, "GET", "/admin/users", "", 401, "application/json", "~Unauthorized"},
    {"files_user", Caller::user, "GET", "/admin/files", "", 401, "application/json", "~Unauthorized"},
    {"reports_anonymous", Caller::none, "GET", "/admin/reports", "", 401, "application/json", "~Unauthorized"},
    {"delete_user", Caller::user, "DELETE", "/admin/files/x", "{}", 401, "application/json", "~Unauthorized"},
    {"ban_user", Caller::user, "POST", "/admin/users/x/ban", "{}", 401, "application/json", "~Unauthorized"},
    {"unban_anonymous", Caller::none, "POST", "/admin/users/x/unban", "{}", 401, "application/json", "~Unauthorized"},
    {"cleanup_user", Caller::user, "POST", "/admin/cleanup", "{\"operation\":\"orphaned_chunks\"}", 401,
     "application/json", "~Unauthorized"},
    {"resolve_user", Caller::user, "POST", "/admin/reports/1/resolve", "{\"action\":\"dismiss\"}", 401,
     "application/json", "~Unauthorized"},
    // Empty lists are null.
    {"files_empty", Caller::admin, "GET", "/admin/files", "", 200, "application/json", "null\n"},
    {"files_filtered_empty", Caller::admin, "GET", "/admin/files?storage_type=blob&access_level=private", "", 200,
     "application/json", "null\n"},
    {"reports_empty", Caller::admin, "GET", "/admin/reports?status=pending", "", 200, "application/json", "null\n"},
    // File deletion.
    {"delete_absent", Caller::admin, "DELETE", "/admin/files/aaaa", "{}", 404, "text/plain", "File not found\n"},
    {"delete_without_body", Caller::admin, "DELETE", "/admin/files/aaaa", "", 400, "text/plain",
     "Invalid request body\n"},
    {"delete_null_body", Caller::admin, "DELETE", "/admin/files/aaaa", "null", 400, "text/plain",
     "Invalid request body\n"},
    {"delete_reason_not_text", Caller::admin, "DELETE", "/admin/files/aaaa", "{\"reason\":5}", 400, "text/plain",
     "Invalid request body\n"},
    // Bans.
    {"ban_without_body", Caller::admin, "POST", "/admin/users/x/ban", "", 400, "text/plain", "Invalid request body\n"},
    {"unban_not_banned", Caller::admin, "POST", "/admin/users/nobody/unban", "{\"reason\":\"r\"}", 200,
     "application/json", "{\"message\":\"User is not banned\",\"pubkey\":\"nobody\",\"success\":true}\n"},
    // Clean-ups.
    {"cleanup_bad_json", Caller::admin, "POST", "/admin/cleanup", "{", 400, "text/plain", "Invalid request body\n"},
    {"cleanup_unknown", Caller::admin, "POST", "/admin/cleanup", "{\"operation\":\"everything\"}", 400, "text/plain",
     "Invalid cleanup operation\n"},
    {"old_files_days_with_blank", Caller::admin, "POST", "/admin/cleanup",
     "{\"operation\":\"old_files\",\"max_age\":\"90 days\"}", 400, "text/plain", "Invalid max_age format\n"},
    {"old_files_negative", Caller::admin, "POST", "/admin/cleanup", "{\"operation\":\"old_files\",\"max_age\":\"-1h\"}",
     400, "text/plain", "Invalid max_age format\n"},
    {"old_files_fractional_days", Caller::admin, "POST", "/admin/cleanup",
     "{\"operation\":\"old_files\",\"max_age\":\"1.5d\"}", 400, "text/plain", "Invalid max_age format\n"},
    {"old_files_default", Caller::admin, "POST", "/admin/cleanup", "{\"operation\":\"old_files\"}", 200,
     "application/json",
     "{\"operation\":\"old_files\",\"result\":{\"deleted_count\":0,\"files\":null,\"total_size\":0},"
     "\"success\":true}\n"},
    {"old_files_hours_minutes", Caller::admin, "POST", "/admin/cleanup",
     "{\"operation\":\"old_files\",\"max_age\":\"1h30m\"}", 200, "application/json", "~\"deleted_count\":0"},
    {"orphaned_chunks_ignores_age", Caller::admin, "POST", "/admin/cleanup",
     "{\"operation\":\"orphaned_chunks\",\"max_age\":\"nonsense\"}", 200, "application/json",
     "{\"operation\":\"orphaned_chunks\",\"result\":{\"bytes_freed\":0,\"chunks\":null,\"deleted_count\":0,"
     "\"stray_files\":0},\"success\":true}\n"},
    {"inactive_users_bad_days", Caller::admin, "POST", "/admin/cleanup",
     "{\"operation\":\"inactive_users\",\"max_age\":\"soon\"}", 200, "application/json",
     "{\"operation\":\"inactive_users\",\"result\":{\"deleted_count\":0,\"users\":null},\"success\":true}\n"},
    // Reports.
    {"resolve_bad_id", Caller::admin, "POST", "/admin/reports/abc/resolve", "{\"action\":\"dismiss\"}", 400,
     "text/plain", "Invalid report id\n"},
    {"resolve_bad_action", Caller::admin, "POST", "/admin/reports/1/resolve", "{\"action\":\"burn\"}", 400,
     "text/plain", "Invalid action\n"},
    {"resolve_absent", Caller::admin, "POST", "/admin/reports/99/resolve", "{\"action\":\"dismiss\"}", 404,
     "text/plain", "Report not found\n"},
    // Wrong methods fall through to the API's catch-all.
    {"stats_post", Caller::admin, "POST", "/admin/stats", "", 404, "application/json", "~API endpoint not found"},
};

// Joins the gateway fixture with GetParam, so one test body can use both the tokens and the table
// row.
class AdminRequests : public AdminAPIFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(AdminRequests, AnswerByCaller) {
    const Case& c = GetParam();
    std::map<std::string, std::string> headers;
    // For Caller::none neither line applies, and the request goes out with no Authorization header
    // at all.
    if (c.caller == Caller::admin) headers["Authorization"] = "Bearer " + admin_token_;
    if (c.caller == Caller::user) headers["Authorization"] = "Bearer " + user_token_;
    Recorder r = call(c.method, c.target, c.body, headers);
    EXPECT_EQ(r.code, c.status) << r.body;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // "text/plain" also accepts a value with a charset after it.
    EXPECT_EQ(r.sent.get("Content-Type").rfind(c.content_type, 0), 0u) << r.sent.get("Content-Type");
    // The marker is not part of the text; the + 1 steps over it, so "~Unauthorized" looks for
    // "Unauthorized" anywhere in the body.
    if (c.reply[0] == '~')
        EXPECT_THAT(r.body, HasSubstr(c.reply + 1));
    else
        EXPECT_EQ(r.body, c.reply);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AdminRequests, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(AdminAPIFixture, StatsCountEverythingInFieldOrder) {
    store_chunked(std::string(5000, 'x'), user_key_, "big.bin");
    // This key has no users row. It raises banned_users to 1 but leaves total_users at 2, the
    // administrator and the ordinary user.
    exec("INSERT INTO banned_users (pubkey, banned_by) VALUES ('someone', 'x')");
    // No status is given, so the column's default applies and the report counts as pending. The
    // dismissed one after it must not, which is why pending_reports is 1 and not 2.
    exec("INSERT INTO content_reports (file_hash, reporter_pubkey, reason) VALUES ('h', 'r', 'spam')");
    exec(
        "INSERT INTO content_reports (file_hash, reporter_pubkey, reason, status) VALUES ('h', 'r', 'old', "
        "'dismissed')");
    Recorder r = as(admin_token_, "GET", "/admin/stats");
    ASSERT_EQ(r.code, 200) << r.body;
    // Compared as raw text so that the order of the members is held fixed as well as their values.
    EXPECT_EQ(r.body,
              "{\"total_files\":1,\"total_users\":2,\"total_storage\":5000,\"banned_users\":1,"
              "\"pending_reports\":1,\"recent_uploads_24h\":1,\"error_rate\":0}\n");
}

TEST_F(AdminAPIFixture, ListsShowUsersAndFilesWithReportCounts) {
    std::string hash = store_chunked(std::string(5000, 'y'), user_key_, "clip.bin");
    exec("INSERT INTO content_reports (file_hash, reporter_pubkey, reason) VALUES ('" + hash + "', 'r', 'spam')");
    // The early date makes the order certain; otherwise the two rows could carry the same creation
    // time.
    exec("UPDATE users SET display_name = 'Ann', created_at = '2020-01-01 00:00:00' WHERE pubkey = '" + user_key_ +
         "'");
    exec("INSERT INTO banned_users (pubkey, banned_by) VALUES ('" + user_key_ + "', 'x')");

    auto users = json::parse(as(admin_token_, "GET", "/admin/users").body);
    // This json::parse gives a result that may hold no value, so it is checked before it is used,
    // along with the type and the size that the indexing below relies on.
    ASSERT_TRUE(users && users->is_array() && users->size() == 2);
    // Newest first: the administrator's row, then the user's back-dated one.
    EXPECT_EQ((*users)[0]["pubkey"], admin_key_);
    EXPECT_EQ((*users)[1]["display_name"], "Ann");
    // The stored form "2020-01-01 00:00:00" goes out with a T in the middle and a Z at the end.
    EXPECT_EQ((*users)[1]["created_at"], "2020-01-01T00:00:00Z");
    EXPECT_EQ((*users)[1]["is_banned"], true);
    // The user has no profile, and the member is then left out instead of being sent as null.
    EXPECT_FALSE((*users)[1].contains("profile"));

    Recorder files = as(admin_token_, "GET", "/admin/files?storage_type=torrent");
    // The item is checked in two pieces, because the members between them are not fixed here. This
    // piece begins with the opening bracket, so the file must come first in the list.
    EXPECT_THAT(files.body, HasSubstr("[{\"hash\":\"" + hash +
                                      "\",\"name\":\"clip.bin\",\"size\":5000,"
                                      "\"storage_type\":\"torrent\",\"access_level\":\"public\",\"owner_pubkey\":\"" +
                                      user_key_ + "\""));
    // The closing bracket is part of the match: the item with one report must also be the last, so
    // together with the piece above it is the only one.
    EXPECT_THAT(files.body, HasSubstr("\"access_count\":0,\"report_count\":1}]"));
    // The same store seen through the other filter: the chunked file is listed as torrent, so
    // nothing is left and the reply is null.
    EXPECT_EQ(as(admin_token_, "GET", "/admin/files?storage_type=blob").body, "null\n");
}

TEST_F(AdminAPIFixture, PagingOfTheAuditLog) {
    // The targets are numbered "1" to "120" in the order of writing, so the first target on a page
    // tells exactly where the page begins.
    for (int i = 1; i <= 120; ++i) ASSERT_TRUE(index_->LogAdminAction({admin_key_, "test", std::to_string(i), ""}));
    // A limit that is not usable falls back to 50 instead of being cut to the nearest bound: 101
    // gives 50 rows, not 100. A bad offset counts as 0. With the newest first, offset 1 skips
    // "120" and starts at "119", and offset 115 leaves 120 - 115 = 5 rows, starting at "5",
    // although 10 were asked for.
    struct Paging {
        const char* query;
        std::size_t rows;
        const char* first_target;
    } cases[] = {
        {"", 50, "120"},
        {"?limit=0", 50, "120"},
        {"?limit=101", 50, "120"},
        {"?limit=-5", 50, "120"},
        {"?limit=abc", 50, "120"},
        {"?limit=100", 100, "120"},
        {"?limit=2&offset=1", 2, "119"},
        {"?offset=abc", 50, "120"},
        {"?offset=-3", 50, "120"},
        {"?limit=10&offset=115", 5, "5"},
    };
    for (const auto& c : cases) {
        auto list = json::parse(as(admin_token_, "GET", std::string("/admin/logs") + c.query).body);
        ASSERT_TRUE(list && list->is_array()) << c.query;
        EXPECT_EQ(list->size(), c.rows) << c.query;
        // "120" stays the newest entry through all the rounds, so reading the log must not itself
        // add an entry to it.
        EXPECT_EQ((*list)[0]["target_id"], c.first_target) << c.query;
    }
    // A page past the end is null with status as usual, like other empty admin lists, and not an
    // empty array.
    EXPECT_EQ(as(admin_token_, "GET", "/admin/logs?offset=1000").body, "null\n");
}

TEST_F(AdminAPIFixture, AuditLogRecordsActionsAndRefusedAttempts) {
    std::string hash = store_chunked(std::string(4100, 'z'), user_key_, "gone.bin");
    // The first three requests are refused for three different reasons: a valid session without
    // admin rights, no token, and a token that belongs to no session. Each leaves its own reason
    // in the log.
    as(user_token_, "GET", "/admin/stats");
    call("GET", "/admin/users");
    call("GET", "/admin/files", "", {{"Authorization", "Bearer not-a-session"}});
    as(admin_token_, "GET", "/admin/stats");
    as(admin_token_, "GET", "/admin/users");
    as(admin_token_, "GET", "/admin/files");
    as(admin_token_, "GET", "/admin/reports");
    ASSERT_EQ(as(admin_token_, "DELETE", "/admin/files/" + hash, "{\"reason\":\"spam\"}").code, 200);
    ASSERT_EQ(as(admin_token_, "POST", "/admin/cleanup", "{\"operation\":\"orphaned_chunks\"}").code, 200);
    // This request has no counterpart in the expected list: viewing the log is the one admin view
    // here that is not recorded.
    as(admin_token_, "GET", "/admin/logs");

    // The empty key means no filter by administrator, which is needed because the refused attempts
    // carry the user's key or none.
    auto rows = index_->GetAdminActions({100, 0}, "");
    ASSERT_TRUE(rows);
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> got;
    // The index returns the newest entry first; walking it backwards puts the entries in the order
    // of the requests above.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
        got.emplace_back(it->AdminPubkey, it->ActionType, it->TargetID, it->Reason);
    using T = std::tuple<std::string, std::string, std::string, std::string>;
    // A refused attempt is stored with the caller's key only when a session identified one, and
    // otherwise with an empty key; its target is the method and path. For the deletion, the reason
    // is put together from the file's name, its owner and the text sent by the administrator.
    const std::vector<T> want = {
        {user_key_, "unauthorized_admin_attempt", "GET /admin/stats", "access denied: user is not an admin"},
        {"", "unauthorized_admin_attempt", "GET /admin/users", "no session token found"},
        {"", "unauthorized_admin_attempt", "GET /admin/files", "invalid session: invalid or expired session"},
        {admin_key_, "view_stats", "", "Admin viewed system statistics"},
        {admin_key_, "view_users", "", "Admin viewed user list"},
        {admin_key_, "view_files", "", "Admin viewed file list"},
        {admin_key_, "view_reports", "", "Admin viewed content reports"},
        {admin_key_, "delete_file", hash, "Deleted file 'gone.bin' (owner: " + user_key_ + ") - spam"},
        {admin_key_, "cleanup", "orphaned_chunks", "Executed cleanup operation: orphaned_chunks"},
    };
    EXPECT_EQ(got, want);
    // The deleted file is gone with its chunk files.
    EXPECT_EQ(as(admin_token_, "GET", "/admin/files").body, "null\n");
    // Looks at the disk as well as the list, because deleting only the database rows would leave
    // the chunk files behind.
    EXPECT_TRUE(std::filesystem::is_empty(chunkDir()));
}

// The audit log folds a flood of refusals; /metrics still counts every one.
TEST_F(AdminAPIFixture, RefusedAttemptsCannotFloodTheAuditLogButAllAreCounted) {
    // Reads the counter out of the metrics text. The leading newline ties the name to the start of
    // a line, so a mention inside a comment line does not match, and the trailing space keeps out
    // longer names. A missing counter gives -1, which tells it apart from a real 0.
    auto refused = [this] {
        const std::string text = metrics_->render();
        const std::string name = "\nquenlow_admin_refused_total ";
        const auto at = text.find(name);
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size()));
    };
    // Only the difference is used below, so the test does not depend on the counter starting at 0.
    const int64_t before = refused();
    for (int i = 0; i < 3 * admin::AdminAuth::kAttemptBurst; ++i) call("GET", "/admin/stats");
    // The log gets an upper bound, not an exact number of rows, while the counter must match
    // exactly: all 3 * kAttemptBurst refusals are counted, whether or not each one was written to
    // the log.
    EXPECT_LE(count("SELECT COUNT(*) FROM admin_actions"), admin::AdminAuth::kAttemptBurst + 5);
    EXPECT_EQ(refused() - before, 3 * admin::AdminAuth::kAttemptBurst);
}

// A bearer header with nothing after it still counts as the caller's choice and does not fall back
// to the cookie. The second request sends the same cookie alone and gets 200, which proves that
// the header caused the 401.
TEST_F(AdminAPIFixture, BearerHeaderWinsOverTheCookieEvenWhenEmpty) {
    Recorder r =
        call("GET", "/admin/stats", "", {{"Authorization", "Bearer "}, {"Cookie", "session_token=" + admin_token_}});
    EXPECT_EQ(r.code, 401);
    Recorder cookie = call("GET", "/admin/stats", "", {{"Cookie", "session_token=" + admin_token_}});
    EXPECT_EQ(cookie.code, 200) << cookie.body;
}

TEST_F(AdminAPIFixture, BanEndsSessionsAtOnceAndUnbanRestoresLogin) {
    auto [secret, pubkey] = new_key();
    // Fetches a new challenge on every call, since a login uses its challenge up. The key stays
    // the same, so the replies before, during and after the ban differ only because of the ban.
    auto login = [&]() {
        auto c = json::parse(call("GET", "/auth/challenge").body);
        std::string event = signed_login((*c)["challenge"].get<std::string>(), secret);
        return call("POST", "/auth/login", json::Value{{"auth_type", "nip07"}, {"auth_event", event}}.dump());
    };
    Recorder first = login();
    ASSERT_EQ(first.code, 200) << first.body;
    std::string token = (*json::parse(first.body))["session_token"].get<std::string>();
    // A second session for the same key, so that the test can tell ending every session from
    // ending just one.
    std::string second_token = session_for(pubkey);
    // Shows that the token works before the ban; without this the 401 below would prove little.
    ASSERT_EQ(as(token, "GET", "/users/me/stats").code, 200);

    Recorder ban = as(admin_token_, "POST", "/admin/users/" + pubkey + "/ban", "{\"reason\":\"abuse\"}");
    ASSERT_EQ(ban.code, 200) << ban.body;
    EXPECT_EQ(ban.body, "{\"message\":\"User banned successfully\",\"pubkey\":\"" + pubkey + "\",\"success\":true}\n");
    for (const std::string& t : {token, second_token}) EXPECT_EQ(as(t, "GET", "/users/me/stats").code, 401);
    // The session rows are gone from the table, not merely turned away while the ban lasts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE pubkey = '" + pubkey + "'"), 0);
    Recorder refused = login();
    EXPECT_EQ(refused.code, 403) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("Account is banned"));

    // Banning twice is not an error: the reply is still 200 with success true, and only the
    // message tells that nothing new was done.
    Recorder again = as(admin_token_, "POST", "/admin/users/" + pubkey + "/ban", "{\"reason\":\"twice\"}");
    EXPECT_EQ(again.code, 200) << "the user is banned, as asked";
    EXPECT_EQ(again.body, "{\"message\":\"User is already banned\",\"pubkey\":\"" + pubkey + "\",\"success\":true}\n");

    Recorder unban = as(admin_token_, "POST", "/admin/users/" + pubkey + "/unban", "{\"reason\":\"appeal\"}");
    ASSERT_EQ(unban.code, 200) << unban.body;
    // Lifting the ban does not bring back the old tokens, because their rows were deleted. The
    // user has to log in again, and the check below uses the token from this new login.
    Recorder back = login();
    ASSERT_EQ(back.code, 200) << back.body;
    EXPECT_EQ(as((*json::parse(back.body))["session_token"].get<std::string>(), "GET", "/users/me/stats").code, 200);

    // The two newest entries by this administrator, newest first, so the unban comes before the
    // ban although it happened later.
    auto rows = index_->GetAdminActions({2, 0}, admin_key_);
    ASSERT_TRUE(rows && rows->size() == 2);
    EXPECT_EQ((*rows)[0].ActionType, "unban_user");
    EXPECT_EQ((*rows)[0].Reason, "appeal");
    EXPECT_EQ((*rows)[1].ActionType, "ban_user");
    EXPECT_EQ((*rows)[1].TargetID, pubkey);
}

TEST_F(AdminAPIFixture, AnAdministratorCannotBanTheirOwnKey) {
    // The same key in upper case must be refused too, or the check could be passed by by changing
    // the case of the letters.
    std::string upper = admin_key_;
    // toupper is undefined for negative values, which a plain char may hold, hence the step
    // through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& key : {admin_key_, upper}) {
        Recorder r = as(admin_token_, "POST", "/admin/users/" + key + "/ban", "{\"reason\":\"oops\"}");
        EXPECT_EQ(r.code, 400) << key;
        EXPECT_EQ(r.body, "Cannot ban your own key\n");
    }
    // Looks past the reply: no ban row was written for either spelling, and the administrator's
    // session still works.
    EXPECT_EQ(count("SELECT COUNT(*) FROM banned_users"), 0);
    EXPECT_EQ(as(admin_token_, "GET", "/admin/stats").code, 200);
}

TEST_F(AdminAPIFixture, ReportsDrawOnTheUploadRateLimit) {
    // The default upload burst is 5 per client address; refused reports count as well.
    const std::string target = "/files/" + std::string(64, 'e') + "/report";
    // No file has this hash, so each report gets 404, yet each one uses up part of the allowance.
    // Five of them empty it, and the sixth request is stopped with 429 before it gets that far.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(as(user_token_, "POST", target, R"({"reason":"spam"})").code, 404) << i;
    Recorder limited = as(user_token_, "POST", target, R"({"reason":"spam"})");
    EXPECT_EQ(limited.code, 429) << limited.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reports"), 0);
}

TEST_F(AdminAPIFixture, PrivateFilesAreReportedOnlyByWhoCanReadThem) {
    testsupport::StringBody body("private words");
    // The owner is the administrator's key and the file is private, so the ordinary user has no
    // right to read it.
    auto m = backend_->StoreBlobAsFileWithOwner(body, "p.txt", "text/plain", admin_key_, "private");
    ASSERT_TRUE(m) << m.error().message();
    const std::string target = "/files/" + m->Hash + "/report";
    Recorder stranger = as(user_token_, "POST", target, R"({"reason":"spam"})");
    // The answer is 404 and not 403, so a stranger cannot learn from it that a private file with
    // this hash exists.
    EXPECT_EQ(stranger.code, 404) << stranger.body;
    // The same path works for the owner, which shows that the file is there and that the 404 above
    // depended on the caller.
    EXPECT_EQ(as(admin_token_, "POST", target, R"({"reason":"mine"})").code, 201);
}

TEST(AdminRoutes, AbsentWhenTheAdminSectionIsDisabled) {
    // The random part gives each run its own directory, so runs at the same time do not share a
    // store.
    auto dir =
        std::filesystem::temp_directory_path() / ("quenlow-admin-off-" + crypto::to_hex(crypto::random_bytes(4)));
    // A key is listed although the section is disabled, so the test also shows that the switch
    // wins over the list.
    auto cfg = config::parse_config("mode: gateway-only\nadmin:\n  enabled: false\n  pubkeys: [\"" +
                                    std::string(64, 'a') + "\"]\n");
    ASSERT_TRUE(cfg);
    auto b = storage::NewBackend((dir / "m.db").string(), (dir / "c").string(), (dir / "b").string(), 4096, *cfg);
    ASSERT_TRUE(b);
    http::Router api;
    // The gateway is kept in g while the requests run and is let go only in the clean-up below.
    auto g = api::RegisterRoutes(api, *cfg, *b);
    for (const char* path : {"/admin/stats", "/admin/logs"}) {
        http::Request req = make_request("GET", path, "", {});
        Recorder r;
        testsupport::serve(api.as_handler(), r, req);
        // No token is sent. With the section enabled this would be a 401 from the handler; a 404
        // with the catch-all's message shows that the route was never mounted.
        EXPECT_EQ(r.code, 404) << path;
        EXPECT_THAT(r.body, HasSubstr("API endpoint not found"));
    }
    // The order matters: the gateway was built on this backend, so it goes first, then the backend
    // is closed, and only then is the directory with its database files removed.
    g.reset();
    (void)(*b)->Close();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace admintest
