// Fixture of the file endpoint and WebSeed tests: a backend and gateway over a fresh directory,
// a router with the upload and file routes behind the session middleware (each handler wrapped
// as the gateway wraps it), sessions for test keys, a recording writer and a multipart body
// builder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/gateway.h"
#include "auth/auth.h"
#include "config/config.h"
#include "fs_fixtures.h"
#include "http/http.h"
#include "http/router.h"
#include "http_fakes.h"
#include "json/json.h"
#include "middleware/auth.h"
#include "storage/sqlite/db.h"
#include "storage/storage.h"

namespace apitest {

inline const std::string kAlice(64, 'a');
inline const std::string kBob(64, 'b');

using testsupport::list_dir;
using testsupport::pattern;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// What went on the wire: headers as they were when the status was sent (sent), then the body.
using Recorder = testsupport::Recorder;

// The recorded body as JSON; a failure (and null) when it does not parse.
json::Value body_json(const Recorder& r);

// A request body served in reads of at most step bytes that fails with "connection reset" once
// fail_at bytes are out, as a client that drops mid-body does.
class Body : public http::Body {
public:
    explicit Body(std::string data, std::size_t step = SIZE_MAX, std::size_t fail_at = SIZE_MAX)
        : data_(std::move(data)), step_(step), fail_at_(fail_at) {}
    http::Task<util::Result<std::size_t>> read(char* buf, std::size_t n) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t step_;
    std::size_t fail_at_;
};

inline constexpr const char* kBoundary = "quenlowtestboundary";
// A multipart/form-data body with one file part.
std::string multipart(const std::string& field, const std::string& filename, const std::string& data,
                      const std::string& content_type = "");

struct Call {
    std::string method = "GET";
    std::string target = "/";
    std::string token = "";  // bearer token; empty for anonymous
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<std::string> body = std::nullopt;
    int64_t content_length = -2;  // -2: the body's size (0 without body)
    std::size_t fail_at = SIZE_MAX;
    std::string remote = "127.0.0.1:40000";   // the connection's peer
    std::string host = "files.example.test";  // the Host header
};

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Builds backend, gateway and router over the directory (again after close()).
    void open();
    // Drops everything in memory, upload records included, as a process restart would.
    void restart();

    // Runs the request through the router to its end, blocking-pool work included.
    Recorder call(const Call& c);
    Recorder upload(const std::string& name, const std::string& data, const std::string& token);
    std::string session(const std::string& pubkey);
    // file_hash of a successful upload's answer ("" on failure).
    std::string uploaded(const std::string& name, const std::string& data, const std::string& token);
    int64_t count(const std::string& sql);

    TempDir dir_;
    config::Config cfg_;
    std::shared_ptr<storage::Backend> backend_;
    std::shared_ptr<api::Gateway> gateway_;
    std::unique_ptr<auth::NostrAuth> auth_;
    std::unique_ptr<middleware::AuthMiddleware> mw_;
    std::unique_ptr<http::Router> router_;
    std::optional<std::string> old_tmpdir_;
};

}  // namespace apitest
