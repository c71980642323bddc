/*
 * Serves the login side of an account: it hands out challenges, trades a validated NIP-07 or
 * NIP-46 proof for a session, and revokes that session on logout. A login passes through body
 * decoding, validation of the proof, a ban check, session creation and a second ban check, and
 * only then does the token reach the client. Each step that fails writes its own reply and ends
 * the request. The public factory methods wrap the private handler methods through bind, so the
 * handlers they return work on the state of one AuthHandlers object. The UTC formatting at the top
 * feeds the cookie expiry dates and the timestamps in the account replies.
 */
#include "account/account.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "http/api_errors.h"
#include "http/json_response.h"
#include "json/json.h"

namespace account {
namespace {

// In bytes: 1 << 20 is 1,048,576, the limit login passes when it buffers the request body.
constexpr std::size_t kMaxLoginBody = 1 << 20;

// An empty field means the member was absent, null or an empty string; login does not tell these
// apart. It reads auth_event only for "nip07" and bunker_url only for "nip46".
struct LoginRequest {
    std::string auth_type;
    std::string auth_event;
    std::string bunker_url;
};

// A JSON object whose members, when present and not null, are strings. null decodes to an
// empty request, as an absent body member would.
std::optional<LoginRequest> decode_login_request(std::string_view body) {
    auto v = json::parse(body);
    if (!v) return std::nullopt;
    // A null body therefore fails later in login, with the message about auth_type, and not here
    // as an invalid body.
    if (v->is_null()) return LoginRequest{};
    if (!v->is_object()) return std::nullopt;
    LoginRequest r;
    // Pairs each member name with a pointer to the field it fills, so a new text member needs only
    // a new pair. Members not listed are ignored, but one listed member of the wrong type rejects
    // the whole request: {"auth_type":"nip07","auth_event":7} gives nullopt.
    for (auto [key, field] : {std::pair{"auth_type", &r.auth_type}, std::pair{"auth_event", &r.auth_event},
                              std::pair{"bunker_url", &r.bunker_url}}) {
        auto it = v->find(key);
        if (it == v->end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return r;
}

// Only success is present in every reply; empty texts are left out, so a refusal carries no
// session_token or pubkey member.
void write_login_response(http::ResponseWriter& w, int status, bool success, const std::string& message,
                          const std::string& token = "", const std::string& pubkey = "") {
    json::Ordered r;
    r["success"] = success;
    if (!token.empty()) r["session_token"] = token;
    if (!pubkey.empty()) r["pubkey"] = pubkey;
    if (!message.empty()) r["message"] = message;
    http::write_json(w, status, r);
}

std::tm utc(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r fills the caller's struct, where gmtime would share one static buffer between
    // concurrent requests.
    gmtime_r(&tt, &tm);
    return tm;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string http_date(std::chrono::system_clock::time_point t) {
    // Indexed by tm_wday and tm_mon, which both count from 0, so the tables must start at Sunday
    // and January.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm = utc(t);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

// Whole seconds in UTC. tm_year counts from 1900 and tm_mon from 0, hence the offsets: tm_year 106
// and tm_mon 0 print as 2006-01.
std::string format_rf_c3339(std::chrono::system_clock::time_point t) {
    std::tm tm = utc(t);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The token is inserted as it stands, so it must not hold a character such as ';' that would end
// the cookie value. HttpOnly keeps it from page scripts, and the browser drops the cookie 24 hours
// after now.
std::string session_cookie(const std::string& token, std::chrono::system_clock::time_point now, bool secure) {
    std::string c = std::string(kSessionCookie) + "=" + token +
                    "; Path=/; Expires=" + http_date(now + std::chrono::hours(24)) + "; HttpOnly";
    // Set only for TLS requests: a browser does not return a Secure cookie over plain HTTP, so the
    // login would not last there.
    if (secure) c += "; Secure";
    return c + "; SameSite=Strict";
}

// A browser replaces a cookie only when name and path agree, so both must stay the same as in
// session_cookie. The expiry an hour in the past makes it delete the cookie at once.
std::string logout_cookie(std::chrono::system_clock::time_point now, bool secure) {
    std::string c =
        std::string(kSessionCookie) + "=; Path=/; Expires=" + http_date(now - std::chrono::hours(1)) + "; HttpOnly";
    if (secure) c += "; Secure";
    return c;
}

AuthHandlers::AuthHandlers(auth::NostrAuth& nostrAuth, std::shared_ptr<storage::Backend> storage,
                           config::AdminConfig admin)
    : auth_(nostrAuth), storage_(std::move(storage)), admin_(std::move(admin)) {}

http::SyncHandler AuthHandlers::bind(void (AuthHandlers::*method)(http::ResponseWriter&, http::Request&)) {
    // Captures the bare this pointer, so the AuthHandlers object must outlive every handler made
    // here.
    return [this, method](http::ResponseWriter& w, http::Request& req) { (this->*method)(w, req); };
}

http::SyncHandler AuthHandlers::ChallengeHandler() { return bind(&AuthHandlers::challenge); }
http::SyncHandler AuthHandlers::LoginHandler() { return bind(&AuthHandlers::login); }
http::SyncHandler AuthHandlers::LogoutHandler() { return bind(&AuthHandlers::logout); }
http::SyncHandler AuthHandlers::UserStatsHandler() { return bind(&AuthHandlers::user_stats); }
http::SyncHandler AuthHandlers::UserFilesHandler() { return bind(&AuthHandlers::user_files); }
http::SyncHandler AuthHandlers::DeleteFileHandler() { return bind(&AuthHandlers::deleteFile); }
http::SyncHandler AuthHandlers::UpdateFileAccessHandler() { return bind(&AuthHandlers::updateFileAccess); }
http::SyncHandler AuthHandlers::AdminStatusHandler() { return bind(&AuthHandlers::admin_status); }

void AuthHandlers::challenge(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return http::plain_error(w, "Method not allowed", 405);
    auto c = auth_.issue_challenge();
    // Tested before the general failure below, which would otherwise report a temporary outage as
    // a plain 500.
    if (!c && c.error().code() == util::Errc::unavailable) {
        return http::write_unavailable(w, "Login temporarily unavailable", c.error().message());
    }
    if (!c) return http::plain_error(w, "Failed to generate challenge", 500);
    http::write_json(w, 200, json::Value{{"challenge", *c}});
}

void AuthHandlers::login(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "POST") return http::plain_error(w, "Method not allowed", 405);
    std::string body;
    {
        auto all = http::buffered_body(req, kMaxLoginBody);
        if (!all) return http::plain_error(w, "Invalid request body", 400);
        body = std::move(*all);
    }
    auto lr = decode_login_request(body);
    if (!lr) return http::plain_error(w, "Invalid request body", 400);

    // The shared challenge store is down: the caller is not wrong, a retry later may succeed.
    auto unavailable = [&] {
        w.header().set("Retry-After", "5");
        write_login_response(w, 503, false, "Login temporarily unavailable");
    };
    // A placeholder that is never reported: both accepted types overwrite it, and the else branch
    // returns.
    util::Result<std::string> pubkey = util::Error("");
    if (lr->auth_type == "nip07") {
        pubkey = auth_.ValidateNIP07(lr->auth_event);
        // Must precede the 401 below, or an outage would look to the caller like a rejected proof.
        if (!pubkey && pubkey.error().code() == util::Errc::unavailable) return unavailable();
        if (!pubkey)
            return write_login_response(w, 401, false, "NIP-07 validation failed: " + pubkey.error().message());
    } else if (lr->auth_type == "nip46") {
        pubkey = auth_.ValidateNIP46(lr->bunker_url);
        if (!pubkey && pubkey.error().code() == util::Errc::unavailable) return unavailable();
        if (!pubkey && pubkey.error().code() == util::Errc::busy) {
            // The server is busy, not the caller wrong: a retry later may succeed.
            w.header().set("Retry-After", "5");
            return write_login_response(w, 503, false, "NIP-46 validation failed: " + pubkey.error().message());
        }
        if (!pubkey)
            return write_login_response(w, 401, false, "NIP-46 validation failed: " + pubkey.error().message());
    } else {
        return write_login_response(w, 400, false, "Invalid auth_type: must be 'nip07' or 'nip46'");
    }

    // Dereferences pubkey, so it may be called only after validation has succeeded. Its result has
    // three cases: not banned, banned, and look-up failed.
    auto is_banned = [&] { return auth_.is_banned(*pubkey); };
    auto banned = is_banned();
    // A failed look-up refuses the login, so nobody gets a session while their ban state is
    // unknown.
    if (!banned) return write_login_response(w, 500, false, "Failed to create session: " + banned.error().message());
    if (*banned) return write_login_response(w, 403, false, "Account is banned");

    auto token = auth_.CreateSession(*pubkey);
    if (!token) return write_login_response(w, 500, false, "Failed to create session: " + token.error().message());
    // A ban that committed since the check above removed the user's sessions before this one
    // was stored: asked again, it takes this one too.
    banned = is_banned();
    // Example: the first check passes, a ban commits and clears the sessions, CreateSession stores
    // a new one, and this check finds the ban. A failed look-up is treated alike, because the
    // session already exists and has to be withdrawn. The token is not part of either refusal.
    if (!banned || *banned) {
        (void)auth_.RevokeSession(*token);
        if (!banned)
            return write_login_response(w, 500, false, "Failed to create session: " + banned.error().message());
        return write_login_response(w, 403, false, "Account is banned");
    }

    // The header has to be added before the reply is written. The token also goes into the body as
    // session_token, for clients that do not use cookies.
    w.header().add("Set-Cookie", session_cookie(*token, std::chrono::system_clock::now(), req.tls));
    write_login_response(w, 200, true, "Login successful", *token, *pubkey);
}

void AuthHandlers::logout(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "POST") return http::plain_error(w, "Method not allowed", 405);
    // The token is taken from the cookie alone. A missing cookie or a failed revocation does not
    // change the reply, so logging out twice succeeds both times and still clears the browser's
    // cookie.
    if (auto token = req.cookie(kSessionCookie); token && !token->empty()) (void)auth_.RevokeSession(*token);
    w.header().add("Set-Cookie", logout_cookie(std::chrono::system_clock::now(), req.tls));
    http::write_json(w, 200, json::Value{{"success", true}});
}

}  // namespace account
