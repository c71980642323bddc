// Browser-style logins against the running gateway: nostr-tools signs the login event as a
// NIP-07 extension would, or answers as a NIP-46 remote signer over a local relay, and the
// session it yields is used with the cookie and with the bearer header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <nlohmann/json.hpp>

#include "account_support.h"
#include "crypto/hash.h"
#include "quenlow_process.h"
#include "storage/sqlite/db.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using authapitest::fetch;
using authapitest::Response;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The extension: for each {challenge, offset} signs a kind 27235 event created now + offset
// with a fresh key and prints [{pubkey, auth_event}] where auth_event is the login page's text.
constexpr const char* kExtensionScript = R"(
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure'
const reqs = JSON.parse(process.argv[1])
const out = reqs.map(r => {
  const sk = generateSecretKey()
  const event = finalizeEvent({ kind: 27235, created_at: Math.floor(Date.now() / 1000) + r.offset,
    tags: [['challenge', r.challenge], ['u', 'http://127.0.0.1/api/auth/login'], ['method', 'POST']], content: '' }, sk)
  return { pubkey: getPublicKey(sk), auth_event: JSON.stringify({ event, challenge: r.challenge }) }
})
process.stdout.write(JSON.stringify(out))
)";

// The built quenlow binary in gateway-only mode on a temporary directory and a free port. The
// remote signer's relay is on loopback, which a login may only name when the operator allows
// private relay addresses, as the generated config does.
class LiveGateway {
public:
    // A gateway that doesn't open its port leaves port at 0 instead of failing here, so that SetUp
    // can fail the test and print the log.
    LiveGateway() {
        q_.start(q_.config("gateway-only", true, false, false));
        db_path = (q_.dir() / "data/meta.db").string();
        if (q_.wait_for_port(q_.gateway_port)) port = q_.gateway_port;
    }
    std::string log() const { return q_.log(); }

    uint16_t port = 0;  // 0 when the gateway did not come up
    std::string db_path;

private:
    apptest::Quenlow q_;
};

// One gateway serves all tests of a suite, so its sessions and bans outlast the single test. The
// tests stay apart because the extension script makes a new key for each event. The derived NIP-46
// suite runs the static set-up again and gets a gateway of its own.
class LoginE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without node gw_ stays null. SetUp skips each test before it would use the pointer, and
        // deleting null at the end does nothing.
        if (!authapitest::node_available()) return;
        gw_ = new LiveGateway();
    }
    static void TearDownTestSuite() {
        delete gw_;
        gw_ = nullptr;
    }
    void SetUp() override {
        if (!authapitest::node_available()) GTEST_SKIP() << "node or tests/e2e/node_modules missing";
        ASSERT_NE(gw_->port, 0) << QUENLOW_BINARY << " did not start:\n" << gw_->log();
    }

    std::string challenge() {
        Response r = fetch(gw_->port, "GET", "/api/auth/challenge");
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("challenge", "");
    }
    // auth_event is JSON kept as text. nip07() puts it into the login body as a string, so it is
    // encoded a second time there.
    struct Signed {
        std::string pubkey, auth_event;
    };
    // One extension run signing every request: {challenge, offset seconds}.
    std::vector<Signed> sign(const std::vector<std::pair<std::string, int>>& reqs) {
        // The script maps the requests one by one, so result i belongs to request i and callers
        // can index by position.
        json arg = json::array();
        for (const auto& [c, off] : reqs) arg.push_back({{"challenge", c}, {"offset", off}});
        int status = -1;
        std::string out = authapitest::run_node({"--input-type=module", "-e", kExtensionScript, arg.dump()}, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<Signed> res;
        for (const auto& s : json::parse(out, nullptr, false)) res.push_back({s.at("pubkey"), s.at("auth_event")});
        EXPECT_EQ(res.size(), reqs.size());
        return res;
    }
    Response login(const json& body) { return fetch(gw_->port, "POST", "/api/auth/login", body.dump()); }
    Response nip07(const std::string& auth_event) {
        return login({{"auth_type", "nip07"}, {"auth_event", auth_event}});
    }
    // Doubles as the probe for a session: the tests expect 200 while the token is valid and 401
    // after logout.
    Response stats(const std::map<std::string, std::string>& headers) {
        return fetch(gw_->port, "GET", "/api/users/me/stats", "", headers);
    }
    // Writes straight into the database file of the running gateway. The assertions return from
    // this helper but not from the calling test.
    void ban(const std::string& pubkey) {
        auto db = storage::DB::open(gw_->db_path);
        ASSERT_TRUE(db) << db.error().message();
        ASSERT_TRUE((*db)->exec("INSERT INTO banned_users (pubkey, banned_by, reason) VALUES (?, ?, ?)", pubkey,
                                std::string(64, 'a'), "e2e"));
        (*db)->close();
    }
    // Checks a 200 login and its cookie; returns the token.
    std::string expect_session(const Response& r, const std::string& pubkey) {
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = json::parse(r.body, nullptr, false);
        EXPECT_EQ(j.value("success", false), true);
        EXPECT_EQ(j.value("pubkey", ""), pubkey);
        EXPECT_EQ(j.value("message", ""), "Login successful");
        std::string token = j.value("session_token", "");
        auto cookies = r.all("Set-Cookie");
        EXPECT_EQ(cookies.size(), 1u);
        std::string cookie = cookies.empty() ? "" : cookies[0];
        // The cookie has to carry the same token as the JSON body.
        EXPECT_THAT(cookie, StartsWith("session_token=" + token + "; Path=/; Expires="));
        EXPECT_THAT(cookie, HasSubstr("; HttpOnly"));
        EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
        // The tests talk plain HTTP to the gateway, and the cookie is expected without the Secure
        // attribute there.
        EXPECT_THAT(cookie, Not(HasSubstr("Secure")));
        return token;
    }

    static LiveGateway* gw_;
};

LiveGateway* LoginE2E::gw_ = nullptr;

// Follows one session from login to logout. The replay comes while the session is still open, so
// its 401 is about the spent challenge and not about a missing login.
TEST_F(LoginE2E, NIP07SessionWorksWithCookieAndBearerUntilLogout) {
    auto s = sign({{challenge(), 0}});
    ASSERT_EQ(s.size(), 1u);
    std::string token = expect_session(nip07(s[0].auth_event), s[0].pubkey);
    ASSERT_FALSE(token.empty());

    // The same token is sent once as a cookie and once as a bearer header, and both must lead to
    // the same account.
    for (const auto& h : std::vector<std::map<std::string, std::string>>{{{"Cookie", "session_token=" + token}},
                                                                         {{"Authorization", "Bearer " + token}}}) {
        Response r = stats(h);
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = json::parse(r.body, nullptr, false);
        EXPECT_EQ(j.value("pubkey", ""), s[0].pubkey);
        // The default of -1 makes a missing file_count fail, where a default of 0 would pass
        // unnoticed.
        EXPECT_EQ(j.value("file_count", -1), 0);
    }
    Response files = fetch(gw_->port, "GET", "/api/users/me/files", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(files.body, "{\"files\":[]}\n");

    // The same event again: its challenge is spent.
    Response replay = nip07(s[0].auth_event);
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(json::parse(replay.body, nullptr, false).value("message", ""),
              "NIP-07 validation failed: challenge mismatch");

    // A logout by cookie is a browser's, which names the page it came from.
    Response out = fetch(gw_->port, "POST", "/api/auth/logout", "",
                         {{"Cookie", "session_token=" + token}, {"Origin", "http://127.0.0.1"}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"success\":true}\n");
    EXPECT_THAT(out.header("Set-Cookie"), StartsWith("session_token=; Path=/; Expires="));
    // Sent as a bearer header, so the cleared cookie plays no part: the 401 shows that the session
    // itself has ended on the server.
    EXPECT_EQ(stats({{"Authorization", "Bearer " + token}}).status, 401);
}

// Each refusal must come without a cookie and without a token in the body, whatever its status.
TEST_F(LoginE2E, NIP07RefusalsSetNoCookie) {
    // Each event has its own challenge, so one refusal can't cause the next. The offsets are
    // seconds: -660 dates the first event 11 minutes back and 300 dates the second 5 minutes
    // ahead, and both are expected to be out of range.
    auto s = sign({{challenge(), -660}, {challenge(), 300}, {challenge(), 0}, {challenge(), 0}});
    ASSERT_EQ(s.size(), 4u);
    // A changed content breaks the extension's signature.
    json tampered = json::parse(s[2].auth_event);
    // The event id is a hash that covers the content, and the signature is made over the id, so
    // the old signature no longer fits.
    tampered["event"]["content"] = "changed";
    // Has to happen before the cases run, since the first login with this key is expected to meet
    // the ban.
    ban(s[3].pubkey);

    struct Case {
        const char* name;
        std::string auth_event;
        int status;
        std::string message;  // prefix
    } cases[] = {
        {"too old", s[0].auth_event, 401, "NIP-07 validation failed: event too old: "},
        {"from the future", s[1].auth_event, 401, "NIP-07 validation failed: event from future: "},
        {"wrong signature", tampered.dump(), 401, "NIP-07 validation failed: invalid signature: "},
        {"banned key", s[3].auth_event, 403, "Account is banned"},
        {"banned key, again", s[3].auth_event, 401, "NIP-07 validation failed: challenge mismatch"},
    };
    // The order of the cases matters for the last two. The banned key is first refused with 403,
    // which still uses up its challenge, so the same event then fails with 401 and a challenge
    // mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = nip07(c.auth_event);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(r.all("Set-Cookie").empty());
        auto j = json::parse(r.body, nullptr, false);
        // The default is the opposite of the expected value, so an answer without "success" fails
        // too.
        EXPECT_EQ(j.value("success", true), false);
        EXPECT_FALSE(j.contains("session_token"));
        EXPECT_THAT(j.value("message", ""), StartsWith(c.message));
    }
}

// Adds a local relay and a remote signer to the shared gateway. Each test starts its own relay in
// SetUp and then its own signer with the behaviour it needs.
class NIP46LoginE2E : public LoginE2E {
protected:
    void SetUp() override {
        LoginE2E::SetUp();
        // A skip in the base class returns from the base SetUp alone, so it must be checked here
        // before a node process is started.
        if (IsSkipped()) return;
        relay_ = std::make_unique<authapitest::NodeProcess>(
            std::vector<std::string>{authapitest::nostr_script("relay.mjs")});
        ASSERT_TRUE(relay_->ok());
    }
    // The relay prints its port as its first line.
    std::string relay_url() const { return "ws://127.0.0.1:" + relay_->first_line(); }
    // A remote signer; returns its key and the user key it will prove.
    std::pair<std::string, std::string> bunker(const std::string& mode) {
        // The relay must already be running, as the signer gets its address on the command line.
        bunker_ = std::make_unique<authapitest::NodeProcess>(
            std::vector<std::string>{authapitest::nostr_script("bunker.mjs"), relay_url(), mode});
        // The signer's first line holds two words: its own key and the user's key.
        std::istringstream in(bunker_->first_line());
        std::string b, u;
        in >> b >> u;
        // 64 hex digits are a 32-byte public key.
        EXPECT_EQ(b.size(), 64u) << bunker_->first_line();
        return {b, u};
    }
    // Members are destroyed in reverse order, so the signer goes before the relay it uses.
    std::unique_ptr<authapitest::NodeProcess> relay_, bunker_;
};

TEST_F(NIP46LoginE2E, RemoteSignerLoginCreatesASession) {
    auto [bunkerPk, userPk] = bunker("normal");
    Response r = login({{"auth_type", "nip46"}, {"bunker_url", "bunker://" + bunkerPk + "?relay=" + relay_url()}});
    // The session must belong to the user's key, not to the signer's key named in the bunker URL.
    std::string token = expect_session(r, userPk);
    Response s = stats({{"Cookie", "session_token=" + token}});
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(json::parse(s.body, nullptr, false).value("pubkey", ""), userPk);
}

// The signer turns down the connect request, and its reason must show up at the end of the
// gateway's message.
TEST_F(NIP46LoginE2E, SignerRefusalIs401) {
    auto [bunkerPk, userPk] = bunker("refuse");
    Response r = login({{"auth_type", "nip46"}, {"bunker_url", "bunker://" + bunkerPk + "?relay=" + relay_url()}});
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_TRUE(r.all("Set-Cookie").empty());
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""),
              "NIP-46 validation failed: connect request failed: no thanks");
}

}  // namespace
