// Test doubles for the middleware tests: a recording ResponseWriter, a
// settable clock and a gateway-shaped router with the global chain and rate-limited routes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/router.h"
#include "middleware/rate_limit.h"

namespace mwtest {

// Records what would go on the wire: the headers as they were when the status was sent.
class FakeWriter : public http::ResponseWriter {
public:
    http::Headers& header() override { return headers_; }
    void write_header(int status) override;
    bool write(std::string_view data) override;
    http::Task<bool> flush() override { co_return true; }
    int status() const override { return status_; }
    bool header_written() const override { return status_ != 0; }

    const http::Headers& sent() const { return sent_; }
    const std::string& body() const { return body_; }

private:
    http::Headers headers_;
    http::Headers sent_;
    int status_ = 0;
    std::string body_;
};

// A clock that moves only when told to.
class FakeClock {
public:
    middleware::Clock clock() const;
    void advance(std::chrono::nanoseconds d) { offset_->fetch_add(d.count()); }

private:
    std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
};

struct RequestSpec {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string remote = "203.0.113.7:5555";
    bool tls = false;
    std::optional<std::string> body = std::nullopt;
};
http::Request make_request(const RequestSpec& spec);

// What the last route handler saw of the request.
struct Seen {
    int calls = 0;
    std::string raw_query;
    std::string user_agent;
};

// The gateway's router shape: global chain on the root router, /api sub-router with the
// rate-limited routes, a stand-in for RequireAuth in front of the upload, the JSON catch-all,
// a GET-only root /announce and the /admin page.
class GatewayRouter {
public:
    explicit GatewayRouter(const middleware::RateLimiter& limiter, int64_t max_body = 1 << 20);
    FakeWriter serve(const RequestSpec& spec);
    Seen seen;

private:
    http::Handler record();
    http::Router router_;
};

// The six security headers every response of a matched route carries.
const std::vector<std::pair<std::string, std::string>>& security_headers();

}  // namespace mwtest
