// Shared by the login and user-endpoint tests: a gateway on a temporary store with the auth
// handlers behind a router, a recording ResponseWriter, a loopback HTTP client, and node
// processes (nostr-tools) acting as the browser extension, the relay and the remote signer.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "account/account.h"
#include "api/gateway.h"
#include "storage/sqlite/db.h"
#include "auth/auth.h"
#include "http/router.h"
#include "http_fakes.h"
#include "node_support.h"
#include "middleware/auth.h"
#include "storage/storage.h"

namespace authapitest {

using Recorder = testsupport::Recorder;
using StringBody = testsupport::StringBody;

using testsupport::MakeRequest;

// A temporary store and gateway with AuthHandlers mounted as the gateway mounts them (under
// no prefix: /auth/..., /users/me/...), RequireAuth in front of /users/me.
class AuthAPIFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    config::Config BaseConfig() const;
    // Runs the request through the router to its end.
    Recorder Call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {});
    // Signs a login event (kind 27235) with a fresh key or the one given; offset from now.
    std::string SignedAuthEvent(const std::string& challenge, std::string* pubkey = nullptr,
                                std::chrono::seconds offset = {}, const std::string& secret = "");
    // A logged-in session for a fresh key: returns the token, sets pubkey.
    std::string LoginToken(std::string* pubkey);
    // A blob stored with this owner; returns its hash.
    std::string StoreFile(const std::string& content, const std::string& owner, const std::string& name = "a.txt");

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
void MountAuthRoutes(http::Router& r, account::AuthHandlers& h, middleware::AuthMiddleware& mw);

// ---- loopback HTTP ----

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // first, case-insensitive; "" if none
    std::vector<std::string> all(const std::string& name) const;
};
// One request with "Connection: close"; status 0 when the connection failed.
Response Fetch(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {});

// ---- node peers (tests/e2e) ----

inline bool NodeAvailable() { return testnode::Available(); }
inline std::string NostrScript(const std::string& name) { return testnode::ScriptPath(name); }
inline std::string RunNode(const std::vector<std::string>& args, int* status = nullptr) {
    auto r = testnode::Run(args);
    if (status) *status = r.status;
    return r.out;
}
using NodeProcess = testnode::Background;

}  // namespace authapitest
