// Shared by the login and user-endpoint tests: a gateway on a temporary store with the auth
// handlers behind a router, a recording ResponseWriter, a loopback HTTP client, and node
// processes (nostr-tools) acting as the browser extension, the relay and the remote signer.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account.h"
#include "api/gateway.h"
#include "auth/auth.h"
#include "http/router.h"
#include "http_fakes.h"
#include "middleware/auth.h"
#include "node_support.h"
#include "storage/sqlite/db.h"
#include "storage/storage.h"

namespace authapitest {

using Recorder = testsupport::Recorder;
using StringBody = testsupport::StringBody;

using testsupport::make_request;

// A temporary store and gateway with AuthHandlers mounted as the gateway mounts them (under
// no prefix: /auth/..., /users/me/...), RequireAuth in front of /users/me.
class AuthAPIFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    config::Config base_config() const;
    // Runs the request through the router to its end.
    Recorder call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {});
    // Signs a login event (kind 27235) with a fresh key or the one given; offset from now.
    std::string signed_auth_event(const std::string& challenge, std::string* pubkey = nullptr,
                                  std::chrono::seconds offset = {}, const std::string& secret = "");
    // A logged-in session for a fresh key: returns the token, sets pubkey.
    std::string login_token(std::string* pubkey);
    // A blob stored with this owner; returns its hash.
    std::string store_file(const std::string& content, const std::string& owner, const std::string& name = "a.txt");

    std::filesystem::path dir_;
    std::shared_ptr<storage::Backend> backend_;
    std::shared_ptr<api::Gateway> gateway_;
    std::unique_ptr<auth::NostrAuth> auth_;
    std::unique_ptr<middleware::AuthMiddleware> mw_;
    std::unique_ptr<account::AuthHandlers> handlers_;
    std::unique_ptr<http::Router> router_;
};

// Mounts the eight routes on r as the gateway's /api router does (each handler on the blocking
// pool, RequireAuth in front of /users/me), without method lists so that the handlers' own
// method checks answer.
void mount_auth_routes(http::Router& r, account::AuthHandlers& h, middleware::AuthMiddleware& mw);

// ---- loopback HTTP ----

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // first, case-insensitive; "" if none
    std::vector<std::string> all(const std::string& name) const;
};
// One request with "Connection: close"; status 0 when the connection failed.
Response fetch(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {});

// ---- node peers (tests/e2e) ----

inline bool node_available() { return testnode::available(); }
inline std::string nostr_script(const std::string& name) { return testnode::script_path(name); }
inline std::string run_node(const std::vector<std::string>& args, int* status = nullptr) {
    auto r = testnode::run(args);
    if (status) *status = r.status;
    return r.out;
}
using NodeProcess = testnode::Background;

}  // namespace authapitest
