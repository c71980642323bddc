// The running binary with the admin section on: administrators named by npub, a user who
// uploads and reports a file, the report listed and resolved, and a ban that holds at once on
// the gateway and the Blossom port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_support.h"
#include "crypto/hash.h"
#include "nostr/bech32.h"
#include "nostr/event.h"
#include "nostr/nip44.h"
#include "quenlow_process.h"
#include "raw_client.h"

namespace admintest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A status of 0 means that no complete response head arrived, so a comparison with any real status
// fails.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// Joins the data of a chunked body. In "4\r\nabcd\r\n0\r\n\r\n" the size line ends at 1, four
// bytes are taken from 3, and pos moves to 1 + 2 + 4 + 2 = 9, where the size 0 ends the loop. A
// body cut short yields what was received up to there.
std::string dechunk(const std::string& s) {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t eol = s.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::size_t n = std::stoul(s.substr(pos, eol - pos), nullptr, 16);
        if (n == 0) break;
        out += s.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
    }
    return out;
}

// One process serves all tests of a suite, so files, reports and bans of one test are visible to
// the next. Tests therefore make new user keys and share only the administrator.
class AdminE2E : public ::testing::Test {
protected:
    // The key pair has to exist before the process starts, because its public half is written into
    // the configuration. The wait for the port keeps the first request from meeting a server that
    // is not listening yet.
    static void SetUpTestSuite() {
        admin_ = new std::pair(new_key());
        auto npub = nostr::encode_npub(admin_->second);
        ASSERT_TRUE(npub);
        q_ = new apptest::Quenlow();
        q_->start(q_->config("gateway-only", true, false, false,
                             "admin:\n  enabled: true\n  pubkeys: [\"" + *npub +
                                 "\"]\n"
                                 "rate_limiting:\n  upload:\n    requests_per_second: 50\n    burst_size: 50\n"));
        ASSERT_TRUE(q_->wait_for_port(q_->gateway_port)) << q_->log();
    }
    static void TearDownTestSuite() {
        delete q_;
        delete admin_;
    }

    // Sends one request on a connection of its own. A token that starts with "Nostr " is sent as
    // it is, any other goes out as a Bearer token, and an empty one sends no Authorization header.
    // Port 0 stands for the gateway.
    static Reply send(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& token = "", const std::string& content_type = "application/json",
                      uint16_t port = 0) {
        apptest::RawClient c(port ? port : q_->gateway_port);
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0\r\n";
        if (token.starts_with("Nostr "))
            req += "Authorization: " + token + "\r\n";
        else if (!token.empty())
            req += "Authorization: Bearer " + token + "\r\n";
        // A POST without a body still states a Content-Length of 0.
        if (!body.empty() || method == "POST")
            req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        c.send(req + "\r\n" + body);
        std::string raw = c.read_response(10s);
        Reply r;
        auto end = raw.find("\r\n\r\n");
        // The status is the three digits after "HTTP/1.1 ", at offset 9, so at least 12 bytes are
        // needed before they can be read.
        if (end == std::string::npos || raw.size() < 12) return r;
        r.status = std::stoi(raw.substr(9, 3));
        r.head = raw.substr(0, end);
        r.body = raw.substr(end + 4);
        if (r.head.find("Transfer-Encoding: chunked") != std::string::npos) r.body = dechunk(r.body);
        return r;
    }
    // Before "::" only namespaces and types are looked up, so json::parse still means the
    // namespace although this method has the same name. A body that does not parse fails the test
    // and gives a null value.
    static json::Value json(const Reply& r) {
        auto v = json::parse(r.body);
        EXPECT_TRUE(v) << r.status << " " << r.body;
        return v ? *v : json::Value();
    }
    // Fetches a new challenge and posts it back signed with the secret. The reply is returned
    // unchecked, so a test can also look at a refused login.
    static Reply login(const std::string& secret) {
        auto c = json(send("GET", "/api/auth/challenge"));
        return send(
            "POST", "/api/auth/login",
            json::Value{{"auth_type", "nip07"}, {"auth_event", signed_login(c["challenge"].get<std::string>(), secret)}}
                .dump());
    }
    // For logins that must succeed. If the token is missing the result is empty, and send then
    // makes the request without a login.
    static std::string Token(const std::string& secret) {
        Reply r = login(secret);
        EXPECT_EQ(r.status, 200) << r.body;
        return json(r).value("session_token", "");
    }
    // Builds the multipart body by hand: each delimiter is the boundary with two dashes in front,
    // and the last has two more behind it. The data must not contain the delimiter, or the file
    // would end early. Returns the hash the server reports.
    static std::string upload(const std::string& token, const std::string& name, const std::string& data) {
        const std::string b = "xXxBoundaryxXx";
        std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
        Reply r = send("POST", "/api/upload", body, token, "multipart/form-data; boundary=" + b);
        EXPECT_EQ(r.status, 200) << r.body;
        return json(r).value("file_hash", "");
    }

    // Static because the suite's set-up and tear-down are static. The fixture for both ports below
    // uses the same two pointers, which works because suites run one after the other.
    static inline apptest::Quenlow* q_ = nullptr;
    static inline std::pair<std::string, std::string>* admin_ = nullptr;  // secret, public
};

TEST_F(AdminE2E, AdministratorKeysFromTheConfiguration) {
    // A key that is neither hex nor an npub is refused at start like any other configuration mistake.
    apptest::Quenlow bad;
    // A second process of its own, since this one must exit and the shared one has to keep
    // running.
    bad.start(bad.config("gateway-only", true, false, false, "admin:\n  enabled: true\n  pubkeys: [\"NOT-A-KEY\"]\n"));
    EXPECT_EQ(bad.wait_exit(), 1) << bad.log();
    EXPECT_THAT(bad.log(), HasSubstr("Configuration error: admin.pubkeys: NOT-A-KEY is not"));
    const std::string admin = Token(admin_->first);
    // The npub in the configuration matches the hex key the session carries, for the admin
    // API and for the admin-status endpoint alike.
    auto status = json(send("GET", "/api/users/me/admin-status", "", admin));
    EXPECT_EQ(status["is_admin"], true);
    EXPECT_EQ(send("GET", "/api/admin/stats", "", admin).status, 200);
    // A valid session of an ordinary user gets the same 401 as a request without a session, not a
    // 403.
    Reply logs = send("GET", "/api/admin/logs", "", Token(new_key().first));
    EXPECT_EQ(logs.status, 401);
    EXPECT_EQ(logs.body, "Unauthorized\n");
}

TEST_F(AdminE2E, ReportListAndResolve) {
    const auto user_key = new_key();
    const std::string user = Token(user_key.first);
    const std::string admin = Token(admin_->first);
    const std::string content(10000, 'r');
    const std::string hash = upload(user, "clip.bin", content);
    ASSERT_EQ(hash, crypto::sha256_hex(content));
    const std::string report = "/api/files/" + hash + "/report";

    std::string long_reason;
    // Each character takes two bytes in UTF-8, so this reason and the accepted one below tell a
    // limit in characters from one in bytes.
    for (int i = 0; i < 501; ++i) long_reason += "\xC3\xA9";  // 501 characters, 1002 bytes
    // Each row has one thing wrong: no session, a reason of spaces only, a reason that is a
    // number, one character too many, a well-formed hash that no file has, and a hash that is too
    // short.
    struct Refusal {
        std::string target, body, token;
        int status;
        const char* says;
    } refusals[] = {
        {report, R"({"reason":"spam"})", "", 401, "Unauthorized"},
        {report, R"({"reason":"   "})", user, 400, "Reason is required"},
        {report, R"({"reason":7})", user, 400, "Invalid request body"},
        {report, json::Value{{"reason", long_reason}}.dump(), user, 400, "at most 500 characters"},
        {"/api/files/" + std::string(64, 'f') + "/report", R"({"reason":"spam"})", user, 404, "File not found"},
        {"/api/files/abc/report", R"({"reason":"spam"})", user, 400, "Invalid file hash format"},
    };
    for (const auto& r : refusals) {
        Reply got = send("POST", r.target, r.body, r.token);
        EXPECT_EQ(got.status, r.status) << r.body;
        EXPECT_THAT(got.body, HasSubstr(r.says)) << r.body;
    }

    // Cutting at an even number of bytes falls between two characters; an odd one would leave half
    // a character and invalid UTF-8. These 1000 bytes are over 500 as bytes but exactly at the
    // limit as characters, so they must be accepted.
    long_reason.resize(1000);  // 500 characters
    Reply made = send("POST", report, json::Value{{"reason", long_reason}}.dump(), user);
    ASSERT_EQ(made.status, 201) << made.body;
    const int64_t id = json(made)["id"].get<int64_t>();
    // The same user may not report the file again while the first report is open.
    Reply twice = send("POST", report, R"({"reason":"again"})", user);
    EXPECT_EQ(twice.status, 409) << twice.body;

    auto listed = json(send("GET", "/api/admin/reports?status=pending", "", admin));
    // Exactly one entry also shows that neither the refused requests nor the repeated one left a
    // report behind.
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["file_hash"], hash);
    EXPECT_EQ(listed[0]["file_name"], "clip.bin");
    EXPECT_EQ(listed[0]["file_size"], 10000);
    // Owner and reporter are the same key here because the user reports an own upload.
    EXPECT_EQ(listed[0]["file_owner"], user_key.second);
    EXPECT_EQ(listed[0]["reporter_pubkey"], user_key.second);
    EXPECT_EQ(listed[0]["reason"], long_reason);
    EXPECT_EQ(json(send("GET", "/api/admin/stats", "", admin))["pending_reports"], 1);
    EXPECT_EQ(json(send("GET", "/api/admin/files", "", admin))[0]["report_count"], 1);

    const std::string resolve = "/api/admin/reports/" + std::to_string(id) + "/resolve";
    // Tried before the administrator's request: had it closed the report, the dismissal below
    // would get 409 instead of 200.
    EXPECT_EQ(send("POST", resolve, R"({"action":"dismiss"})", user).status, 401);
    Reply dismissed = send("POST", resolve, R"({"action":"dismiss"})", admin);
    ASSERT_EQ(dismissed.status, 200) << dismissed.body;
    // Compared byte for byte, including the order of the keys and the newline at the end.
    EXPECT_EQ(dismissed.body, "{\"action\":\"dismiss\",\"id\":" + std::to_string(id) +
                                  ",\"message\":\"Report resolved\",\"success\":true}\n");
    // A closed report cannot be resolved a second time.
    EXPECT_EQ(send("POST", resolve, R"({"action":"dismiss"})", admin).status, 409);
    EXPECT_EQ(json(send("GET", "/api/admin/reports?status=dismissed", "", admin)).size(), 1u);
    EXPECT_EQ(json(send("GET", "/api/admin/stats", "", admin))["pending_reports"], 0);

    // With the first report closed the user may report again; this time the file goes.
    Reply second = send("POST", report, R"({"reason":"still spam"})", user);
    ASSERT_EQ(second.status, 201) << second.body;
    const std::string resolve2 = "/api/admin/reports/" + std::to_string(json(second)["id"].get<int64_t>()) + "/resolve";
    // The download works right before the deletion, so its failure afterwards comes from resolving
    // the report with "delete".
    ASSERT_EQ(send("GET", "/api/download/" + hash).body, content);
    Reply deleted = send("POST", resolve2, R"({"action":"delete"})", admin);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // The gateway's in-memory upload record outlives the file, so the download is refused
    // rather than unknown; either way the bytes are gone.
    EXPECT_NE(send("GET", "/api/download/" + hash).status, 200);
    // An empty list is sent as null. This holds only as long as no other test of this suite leaves
    // a file behind, since they share one process.
    EXPECT_EQ(send("GET", "/api/admin/files", "", admin).body, "null\n");
    EXPECT_EQ(send("GET", "/api/admin/reports", "", admin).body, "null\n");

    auto logs = json(send("GET", "/api/admin/logs?limit=5", "", admin));
    std::vector<std::string> actions;
    for (const auto& row : logs) actions.push_back(row["action_type"].get<std::string>());
    // Only the two actions that matter are required, so the dismissal or other entries among the
    // last five do no harm.
    EXPECT_THAT(actions, ::testing::IsSupersetOf({"resolve_report", "delete_file"}));
    for (const auto& row : logs)
        if (row["action_type"] == "delete_file") {
            EXPECT_EQ(row["target_id"], hash);
            // The file is gone by now, so the log entry itself has to carry its name and owner.
            // The loop would pass without such a row, but the check above has already required
            // one.
            EXPECT_THAT(row["reason"].get<std::string>(),
                        HasSubstr("Deleted file 'clip.bin' (owner: " + user_key.second + ") - Report "));
        }
}

// "Authorization: Nostr <base64 of a kind 24242 event>" for a Blossom action on one blob.
std::string blossom_auth(const std::string& secret, const std::string& action, const std::string& sha256) {
    nostr::Event ev;
    ev.kind = 24242;
    ev.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The "x" tag ties the event to one blob and "t" to one action, so each request needs its own
    // event. The expiration is ten minutes on, in seconds: created at 1000, it reads "1600".
    ev.tags = {{"t", action}, {"x", sha256}, {"expiration", std::to_string(ev.created_at + 600)}};
    // Signed last, because the signature covers the kind, the time and the tags; a change after
    // this would make it invalid.
    EXPECT_TRUE(nostr::sign(ev, secret));
    return "Nostr " + nostr::nip44::base64_encode(nostr::event_to_json(ev));
}

// Both ports of one process, the administrator named by a hex key.
class AdminBothPortsE2E : public AdminE2E {
protected:
    // Takes the place of the base fixture's set-up, while the inherited tear-down frees what is
    // created here. Both ports are waited for, as one may be listening before the other.
    static void SetUpTestSuite() {
        admin_ = new std::pair(new_key());
        q_ = new apptest::Quenlow();
        q_->start(q_->config("unified", true, true, false,
                             "admin:\n  enabled: true\n  pubkeys: [\"" + admin_->second + "\"]\n"));
        ASSERT_TRUE(q_->wait_for_port(q_->gateway_port)) << q_->log();
        ASSERT_TRUE(q_->wait_for_port(q_->blossom_port)) << q_->log();
    }
};

// A ban holds at once on both ports: the gateway's session and login, and the same key's
// signed uploads, deletes and list on the Blossom port; lifted at once as well.
TEST_F(AdminBothPortsE2E, BanHoldsAtOnceOnBothPorts) {
    const auto user_key = new_key();
    const std::string user = Token(user_key.first);
    const std::string admin = Token(admin_->first);
    ASSERT_EQ(send("GET", "/api/users/me/stats", "", user).status, 200);
    const uint16_t blossom = q_->blossom_port;
    const std::string kept = "kept blob of the user", fresh = "a blob after the ban";
    const std::string kept_hash = crypto::sha256_hex(kept), fresh_hash = crypto::sha256_hex(fresh);
    // Shows that the key can upload before the ban, and leaves a blob for the delete and the
    // download below.
    ASSERT_EQ(
        send("PUT", "/upload", kept, blossom_auth(user_key.first, "upload", kept_hash), "text/plain", blossom).status,
        201);

    const std::string target = "/api/admin/users/" + user_key.second;
    ASSERT_EQ(send("POST", target + "/ban", R"({"reason":"abuse"})", admin).status, 200);
    // The session opened before the ban stops working with 401, while a new login is told about
    // the ban with 403.
    EXPECT_EQ(send("GET", "/api/users/me/stats", "", user).status, 401);
    Reply refused = login(user_key.first);
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(refused.body, HasSubstr("Account is banned"));
    EXPECT_EQ(json(send("GET", "/api/admin/stats", "", admin))["banned_users"], 1);
    // The three requests are sent in this order before the loop body first runs. Upload and delete
    // carry valid events of the banned key, so the ban is what refuses them; the list has no
    // authorization at all and is refused for the key in its path.
    for (const Reply& r :
         {send("PUT", "/upload", fresh, blossom_auth(user_key.first, "upload", fresh_hash), "text/plain", blossom),
          send("DELETE", "/" + kept_hash, "", blossom_auth(user_key.first, "delete", kept_hash), "application/json",
               blossom),
          send("GET", "/list/" + user_key.second, "", "", "application/json", blossom)}) {
        EXPECT_EQ(r.status, 403) << r.head;
        EXPECT_THAT(r.head, HasSubstr("X-Reason: pubkey is banned"));
    }
    // The refused delete has left the blob in place, and the ban on its owner does not stop others
    // from reading it.
    EXPECT_EQ(send("GET", "/" + kept_hash, "", "", "application/json", blossom).status, 200);

    ASSERT_EQ(send("POST", target + "/unban", R"({"reason":"appeal"})", admin).status, 200);
    // Logs in anew instead of using the session from before the ban.
    const std::string again = Token(user_key.first);
    EXPECT_EQ(send("GET", "/api/users/me/stats", "", again).status, 200);
    // The same upload that was refused during the ban, with a newly signed event.
    EXPECT_EQ(
        send("PUT", "/upload", fresh, blossom_auth(user_key.first, "upload", fresh_hash), "text/plain", blossom).status,
        201);
}

}  // namespace
}  // namespace admintest
