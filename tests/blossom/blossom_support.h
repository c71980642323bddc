// The Blossom server over a store in a fresh directory, driven in-process, with signed
// authorization headers made on demand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blossom/server.h"
#include "config/config.h"
#include "fs_fixtures.h"
#include "http_fakes.h"
#include "nostr/event.h"
#include "storage/storage.h"

namespace blossomtest {

inline const std::string kAlice = std::string(63, '0') + "1";  // secret keys
inline const std::string kBob = std::string(63, '0') + "2";
inline constexpr int64_t kNow = 1'800'000'000;

std::string pubkey_of(const std::string& secret);

struct AuthEvent {
    std::string action = "upload";
    std::vector<std::string> x = {};
    std::string secret = kAlice;
    int kind = 24242;
    int64_t created_at = kNow - 10;
    std::string expiration = std::to_string(kNow + 600);  // "" leaves the tag out
    bool url_safe = true;                                 // base64url without padding, as the SDK sends
    bool break_signature = false;
    bool break_id = false;
};
std::string auth_header(const AuthEvent& event);

struct Call {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<std::string> body = std::nullopt;
    int64_t content_length = -2;  // -2: the body's size (0 without one); -1: chunked
    std::string remote = "203.0.113.7:5555";
    std::shared_ptr<http::Body> raw_body = nullptr;  // instead of body
};

struct Reply {
    int status = 0;
    http::Headers headers;
    std::string body;
    std::string reason() const { return headers.get("X-Reason"); }
};

// A body that delivers its bytes and then fails, as a client that leaves part-way.
class BrokenBody : public http::Body {
public:
    explicit BrokenBody(std::string data) : data_(std::move(data)) {}
    http::Task<util::Result<std::size_t>> read(char* buf, std::size_t n) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
};

class BlossomTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Builds a server over the store with cfg's Blossom, proxy and rate-limit sections.
    void make_server();
    Reply call(const Call& c);
    Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {});
    Reply upload(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {});
    // Stores content through the store as the gateway does (chunked unless blob).
    storage::FileMetadata store_direct(const std::string& data, bool blob, const std::string& owner = "",
                                       const std::string& access = "public", const std::string& type = "video/mp4");
    std::vector<std::string> spool_files()
        const;  // leftover upload spools, in the spool folder or anywhere in the temp directory

    testsupport::TempDir dir_;
    std::string tmp_ = dir_.sub("tmp");
    config::Config cfg_;
    std::shared_ptr<storage::Backend> store_;
    std::shared_ptr<blossom::Server> server_;
    std::shared_ptr<std::atomic<int64_t>> steady_offset_ = std::make_shared<std::atomic<int64_t>>(0);
    std::string saved_tmpdir_;
};

}  // namespace blossomtest
