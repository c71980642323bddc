// Shared by the auth tests: a temporary database with the session and user tables, a
// controllable clock, and a recording ResponseWriter.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "http/http.h"
#include "http_fakes.h"
#include "storage/sqlite/db.h"

namespace authtest {

using Recorder = testsupport::Recorder;

class AuthFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path dir_;
    std::shared_ptr<storage::DB> db_;
    auth::TimePoint now_ = std::chrono::system_clock::now();
    std::unique_ptr<auth::NostrAuth> auth_;
};

// An event signed by a fresh key (or the given one), created now + offset.
struct SignedLogin {
    std::string secret;
    nostr::Event event;
};
SignedLogin sign_login(auth::TimePoint now, int kind, nostr::Tags tags, std::chrono::seconds offset = {},
                       std::string secret = "");
// {"event":...,"challenge":...} with the challenge member left out when empty.
std::string auth_event_json(const nostr::Event& ev, const std::string& challenge = "");

}  // namespace authtest
