// The admin tests' fixture: a temporary store with the gateway's whole /api router built as
// the server builds it (admin section enabled, one administrator key), sessions for the
// administrator and for an ordinary user, and helpers to send requests and read the database.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/gateway.h"
#include "auth/auth.h"
#include "http/router.h"
#include "http_fakes.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "storage/admin_index.h"
#include "storage/sqlite/db.h"
#include "storage/storage.h"

namespace admintest {

using Recorder = testsupport::Recorder;

using testsupport::make_request;

// Signs a login event (kind 27235) for the challenge with the secret key; {"event": ...}.
std::string signed_login(const std::string& challenge, const std::string& secret_hex);
// A fresh key pair: {secret, public}.
std::pair<std::string, std::string> new_key();

class AdminAPIFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs one request through the /api router (paths without the /api prefix).
    Recorder call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {});
    // The same with the session's bearer token.
    Recorder as(const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "");
    // A session of a key, as a login would create it.
    std::string session_for(const std::string& pubkey);
    // A chunked file (chunk size 4096) with this owner; returns its hash.
    std::string store_chunked(const std::string& content, const std::string& owner, const std::string& name);
    // Raw SQL for set-ups the API cannot make (old timestamps, legacy rows).
    void exec(const std::string& sql);
    int64_t count(const std::string& sql);
    std::string chunkDir() const { return (dir_ / "chunks").string(); }

    std::filesystem::path dir_;
    std::shared_ptr<storage::Backend> backend_;
    std::shared_ptr<metrics::Registry> metrics_ = std::make_shared<metrics::Registry>();
    std::unique_ptr<auth::NostrAuth> auth_;
    std::unique_ptr<http::Router> api_;
    std::shared_ptr<api::Gateway> gateway_;
    std::unique_ptr<storage::AdminIndex> index_;

    std::string admin_key_, admin_token_;
    std::string user_key_, user_token_;
};

}  // namespace admintest
