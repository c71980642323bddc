/*
 * Implements the fakes that the middleware tests run against. A RequestSpec is turned into a
 * request, sent through a router that has the global middleware in front of its routes, and comes
 * back as a FakeWriter holding status, headers and body. The handlers also note in the shared seen
 * record what reached them, so a test can tell an answer given by the middleware from one given by
 * a route. That record keeps adding up over several requests until the test resets it.
 */
#include "middleware_support.h"

#include <algorithm>

#include "http_fakes.h"
#include "middleware/protection.h"

namespace mwtest {

// The first status wins and freezes a copy of the headers. A header changed later shows up in
// header() but not in sent().
void FakeWriter::write_header(int status) {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
}

// A write without a status sends 200 first, which freezes the headers too. It reports success each
// time, so a broken connection cannot be played with this fake.
bool FakeWriter::write(std::string_view data) {
    if (status_ == 0) write_header(200);
    body_.append(data);
    return true;
}

// The static base is common to all FakeClocks, so equal offsets mean equal times. The returned
// function holds its own share of the offset: it follows later advances and stays valid after the
// FakeClock is gone.
middleware::Clock FakeClock::clock() const {
    static const auto kBase = std::chrono::steady_clock::now();
    return [offset = offset_] { return kBase + std::chrono::nanoseconds(offset->load()); };
}

http::Request make_request(const RequestSpec& spec) {
    http::Request req;
    req.method = spec.method;
    req.target = spec.target;
    // "/api/files?b=2" becomes path "/api/files" and raw_query "b=2". Without a question mark find
    // gives npos, and substr(0, npos) is the whole target.
    auto q = spec.target.find('?');
    req.path = spec.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = spec.target.substr(q + 1);
    for (const auto& [k, v] : spec.headers) req.headers.add(k, v);
    req.remote_addr = spec.remote;
    req.tls = spec.tls;
    // content_length follows the body given in the spec and not a Content-Length header, so a test
    // can send "-1" in the header alone. An empty string still makes a body object, while nullopt
    // leaves the body unset.
    if (spec.body) {
        req.content_length = static_cast<int64_t>(spec.body->size());
        req.body = std::make_shared<http::MemoryBody>(*spec.body);
    } else {
        req.content_length = 0;
    }
    return req;
}

http::Handler GatewayRouter::record() {
    // Captures this, so the handlers stay tied to the object that built them; a copied or moved
    // GatewayRouter would still record into the first one.
    return [this](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        ++seen.calls;
        seen.raw_query = req.raw_query;
        seen.user_agent = req.headers.get("User-Agent");
        // The size limit acts only when the body is read, so the handler reads it to the end and
        // turns a failure into 413. The call has already been counted by then.
        if (req.body) {
            auto all = co_await http::read_all(*req.body);
            if (!all) {
                http::plain_error(w, all.error().message(), 413);
                co_return;
            }
        }
        w.write("ok");
    };
}

GatewayRouter::GatewayRouter(const middleware::RateLimiter& limiter, int64_t max_body) {
    // SecurityHeaders comes first so that refusals by the middleware after it carry the security
    // headers as well.
    router_.use(middleware::SecurityHeaders);
    router_.use(middleware::InputSanitization);
    router_.use(middleware::RequestSizeLimit(max_body));
    router_.use(middleware::AntiCrawler);
    router_.use(middleware::cross_site_guard("", http::TrustedProxies::defaults(), {"/api/upload"}));
    router_.use(middleware::CORS);

    // Checks only that an Authorization header is present; its value does not matter here.
    http::Handler require_auth = [inner = record()](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        if (!req.headers.has("Authorization")) {
            http::plain_error(w, "Unauthorized", 401);
            co_return;
        }
        co_await inner(w, req);
    };

    http::Router& api = router_.path_prefix("/api");
    api.handle("/auth/login", record()).methods({"POST"});
    api.handle("/download/{hash}", limiter.DownloadMiddleware(record())).methods({"GET", "HEAD"});
    api.handle("/stream/{hash}", limiter.StreamMiddleware(record())).methods({"GET", "HEAD", "OPTIONS"});
    api.handle("/info/{hash}", record()).methods({"GET"});
    api.handle("/files", record()).methods({"GET"});
    api.handle("/users/me/files", record()).methods({"GET"});
    api.handle("/users/me/files/{hash}/access", record()).methods({"PUT"});
    api.handle("/upload", limiter.UploadMiddleware(require_auth)).methods({"POST"});
    api.handle("/admin/stats", record()).methods({"GET"});
    // Takes any method, so GET /api/upload ends here with 404 instead of 405. It counts as a
    // handler call but leaves the recorded query and user agent alone.
    api.handle_prefix(
        "/", http::inline_handler([this](http::ResponseWriter& w, http::Request& req) {
            ++seen.calls;
            w.header().set("Content-Type", "application/json");
            w.write_header(404);
            w.write(
                R"({"error":{"code":404,"message":"API endpoint not found","details":"The requested API endpoint )" +
                req.path +
                R"( was not found","type":"not_found_error"},"success":false})"
                "\n");
        }));
    router_.handle("/announce", record()).methods({"GET"});
    router_.handle("/admin", record()).methods({"GET"});
}

FakeWriter GatewayRouter::serve(const RequestSpec& spec) {
    http::Request req = make_request(spec);
    FakeWriter w;
    testsupport::serve(router_.as_handler(), w, req);
    return w;
}

// Built once and kept until the program ends, so the reference stays valid. The tests compare
// these values character by character with what the middleware sends.
const std::vector<std::pair<std::string, std::string>>& security_headers() {
    static const std::vector<std::pair<std::string, std::string>> kH = {
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self' "
         "'unsafe-inline'; img-src 'self' data: https:; media-src 'self' blob:; font-src 'self'; "
         "connect-src 'self' wss: ws:; object-src 'none'; frame-src 'none'; base-uri 'self'; "
         "form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-XSS-Protection", "1; mode=block"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "strict-origin-when-cross-origin"},
        {"Permissions-Policy",
         "camera=(), microphone=(), geolocation=(), payment=(), usb=(), magnetometer=(), "
         "gyroscope=(), accelerometer=()"},
    };
    return kH;
}

}  // namespace mwtest
