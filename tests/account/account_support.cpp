/*
 * Supports the account tests in two ways. The fixture builds a backend, a gateway and the
 * authentication objects on a temporary directory and sends requests to a router inside the test
 * process, with helpers that sign events, open sessions and store files. For tests against a
 * running gateway, fetch() speaks HTTP over a loopback socket and parses the answer itself.
 */
#include "account_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "nostr/event.h"

namespace authapitest {

// The challenge, login and logout routes are mounted without RequireAuth; the ones under /users/me
// all go through it. The paths have no /api prefix here.
void mount_auth_routes(http::Router& r, account::AuthHandlers& h, middleware::AuthMiddleware& mw) {
    r.handle("/auth/challenge", http::blocking(h.ChallengeHandler()));
    r.handle("/auth/login", http::blocking(h.LoginHandler()));
    r.handle("/auth/logout", http::blocking(h.LogoutHandler()));
    r.handle("/users/me/stats", mw.RequireAuth(http::blocking(h.UserStatsHandler())));
    r.handle("/users/me/files", mw.RequireAuth(http::blocking(h.UserFilesHandler())));
    r.handle("/users/me/files/{hash}/access", mw.RequireAuth(http::blocking(h.UpdateFileAccessHandler())));
    r.handle("/users/me/files/{hash}", mw.RequireAuth(http::blocking(h.DeleteFileHandler())));
    r.handle("/users/me/admin-status", mw.RequireAuth(http::blocking(h.AdminStatusHandler())));
}

config::Config AuthAPIFixture::base_config() const {
    auto cfg = config::parse_config("mode: gateway-only\n");
    EXPECT_TRUE(cfg) << cfg.error().message();
    config::Config c = cfg ? *cfg : config::Config{};
    // Replaces the configured relays by a loopback port where normally nothing listens, so the
    // tests don't depend on outside relays.
    c.nostr.relays = {"ws://127.0.0.1:1"};
    return c;
}

void AuthAPIFixture::SetUp() {
    // The process id and 8 random hex digits keep test processes that run side by side out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlow-authapi-" + std::to_string(::getpid()) + "-" + crypto::to_hex(crypto::random_bytes(4)));
    std::filesystem::create_directories(dir_);
    config::Config cfg = base_config();
    auto b = storage::NewBackend((dir_ / "meta.db").string(), (dir_ / "chunks").string(), (dir_ / "blobs").string(),
                                 4096, cfg);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = *b;
    gateway_ = api::NewGateway(cfg, backend_);
    // The middleware and the handlers are built on *auth_, so it has to exist before them and
    // outlive them.
    auth_ = std::make_unique<auth::NostrAuth>(backend_->shared_sessions());
    mw_ = std::make_unique<middleware::AuthMiddleware>(*auth_);
    handlers_ = std::make_unique<account::AuthHandlers>(*auth_, backend_, cfg.admin);
    router_ = std::make_unique<http::Router>();
    mount_auth_routes(*router_, *handlers_, *mw_);
}

// Takes things down in the reverse order of SetUp, so users go before what they use, and the
// backend is closed before its files are removed. It also runs when SetUp stopped early, hence the
// check for a null backend.
void AuthAPIFixture::TearDown() {
    router_.reset();
    handlers_.reset();
    mw_.reset();
    auth_.reset();
    gateway_.reset();
    if (backend_) (void)backend_->Close();
    backend_.reset();
    std::error_code ec;
    // With the error code a failed removal is ignored instead of throwing.
    std::filesystem::remove_all(dir_, ec);
}

Recorder AuthAPIFixture::call(const std::string& method, const std::string& target, const std::string& body,
                              const std::map<std::string, std::string>& headers) {
    http::Request req = make_request(method, target, body, headers);
    Recorder rec;
    testsupport::serve(router_->as_handler(), rec, req);
    return rec;
}

// An empty secret means a new key for each call; a given one lets several events come from the
// same account. A negative offset dates the event in the past.
std::string AuthAPIFixture::signed_auth_event(const std::string& challenge, std::string* pubkey,
                                              std::chrono::seconds offset, const std::string& secret) {
    std::string sk = secret.empty() ? crypto::to_hex(crypto::generate_secret_key()) : secret;
    nostr::Event ev;
    ev.kind = 27235;
    ev.created_at =
        std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + offset).time_since_epoch())
            .count();
    ev.tags = {{"challenge", challenge}};
    EXPECT_TRUE(nostr::sign(ev, sk));
    if (pubkey) *pubkey = ev.pubkey;
    return "{\"event\":" + nostr::event_to_json(ev) + "}";
}

// Gets a session from the auth object directly, without passing through the login handler. It
// still takes a real challenge and a signed event, because ValidateNIP07 checks them.
std::string AuthAPIFixture::login_token(std::string* pubkey) {
    auto c = auth_->issue_challenge();
    EXPECT_TRUE(c);
    std::string ev = signed_auth_event(c ? *c : "", pubkey);
    auto pk = auth_->ValidateNIP07(ev);
    EXPECT_TRUE(pk) << pk.error().message();
    auto token = auth_->CreateSession(pk ? *pk : "");
    EXPECT_TRUE(token);
    return token ? *token : "";
}

std::string AuthAPIFixture::store_file(const std::string& content, const std::string& owner, const std::string& name) {
    StringBody body(content);
    auto m = backend_->StoreBlobAsFileWithOwner(body, name, "text/plain", owner, "public");
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->Hash : "";
}

// ---- loopback HTTP ----

std::string Response::header(const std::string& name) const {
    // Returns the first match. A missing header and an empty one both give "", so tests for
    // absence use all().
    for (const auto& [k, v] : headers)
        if (http::iequals(k, name)) return v;
    return "";
}

std::vector<std::string> Response::all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (http::iequals(k, name)) out.push_back(v);
    return out;
}

namespace {

// Example: "3\r\nabc\r\n0\r\n\r\n" has its first line end at 1 and n = 3, so "abc" is taken and
// pos becomes 1 + 2 + 3 + 2 = 8, where the size 0 ends the loop.
std::string dechunk(const std::string& s) {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t eol = s.find("\r\n", pos);
        if (eol == std::string::npos) break;
        // Sizes are hexadecimal, so "1a" is 26. Parsing stops at the first other character, which
        // drops a chunk extension after ";".
        std::size_t n = std::strtoul(s.substr(pos, eol - pos).c_str(), nullptr, 16);
        if (n == 0) break;
        out += s.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
    }
    return out;
}

}  // namespace

Response fetch(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers) {
    Response r;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A server that stalls for 90 seconds ends the read loop, and what has arrived by then is
    // parsed.
    timeval tv{90, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    // "Connection: close" makes the server close after its answer, so reading to the end of the
    // stream is enough to get all of it.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST or PUT without a body still sends "Content-Length: 0".
    if (!body.empty() || method == "POST" || method == "PUT")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);

    std::size_t end = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11. Anything
    // shorter, or without the blank line after the headers, returns the untouched Response.
    if (end == std::string::npos || raw.size() < 12) return r;
    r.status = std::atoi(raw.substr(9, 3).c_str());
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        std::size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        // Splits at the first colon, so a value with colons of its own, such as a time, stays
        // whole.
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            // Repeated headers are kept as separate entries in the order received, which all()
            // relies on.
            r.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = eol + 2;
    }
    r.body = raw.substr(end + 4);
    if (http::iequals(r.header("Transfer-Encoding"), "chunked")) r.body = dechunk(r.body);
    return r;
}

}  // namespace authapitest
