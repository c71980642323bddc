/*
 * Adds the fixed security and CORS headers to responses and answers pre-flight requests. The
 * header blocks are built once, when a handler is wrapped, and shared by its requests through a
 * shared_ptr; a request merely selects a block. Both wrappers set their headers before calling
 * next. The path tests are shared too: a path that gets no-cache headers is also one that gets no
 * CORS headers.
 */
#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "middleware/protection.h"

namespace middleware {
namespace {

// The pieces join into one string, so each directive but the last must end in "; " or it would run
// into the next one. Inline styles are allowed, inline scripts are not.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; "
    "media-src 'self' blob:; "
    "font-src 'self'; "
    "connect-src 'self' wss: ws:; "
    "object-src 'none'; "
    "frame-src 'none'; "
    "base-uri 'self'; "
    "form-action 'self'";

// An empty list () denies the feature to all origins, the page's own included.
constexpr std::string_view kPermissionsPolicy =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), magnetometer=(), "
    "gyroscope=(), accelerometer=()";

// Matches anywhere in the path, not just at its start. acts_for_user builds on this test, so a
// path added here loses its CORS headers as well.
bool is_private_path(std::string_view path) {
    return path.find("/api/users/") != std::string_view::npos || path.find("/api/auth/") != std::string_view::npos ||
           path.find("/admin") != std::string_view::npos;
}

// Routes that act for the logged-in user by the session cookie: no other origin may read them.
bool acts_for_user(std::string_view path) {
    // The upload path must match exactly, whereas a report path has the file's part in the middle,
    // as in "/api/files/abc/report".
    return is_private_path(path) || path == "/api/upload" ||
           (path.starts_with("/api/files/") && path.ends_with("/report"));
}

}  // namespace

http::Handler SecurityHeaders(http::Handler next) {
    // The header blocks of the four kinds of request (TLS or not, private path or not),
    // formatted once.
    auto blocks = std::make_shared<std::vector<http::HeaderBlock>>();
    // Bit 0 of kind means TLS and bit 1 a private path. The request handler below computes its
    // index the same way, so the two must change together.
    for (int kind = 0; kind < 4; ++kind) {
        const bool tls = kind & 1, private_path = kind & 2;
        std::vector<http::Headers::Field> f;
        f.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
        // The max-age is in seconds: 31536000 is 365 days.
        if (tls) f.emplace_back("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
        f.emplace_back("X-Content-Type-Options", "nosniff");
        f.emplace_back("X-XSS-Protection", "1; mode=block");
        f.emplace_back("X-Frame-Options", "DENY");
        f.emplace_back("Referrer-Policy", "strict-origin-when-cross-origin");
        f.emplace_back("Permissions-Policy", std::string(kPermissionsPolicy));
        if (private_path) {
            f.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate, private");
            f.emplace_back("Pragma", "no-cache");
            f.emplace_back("Expires", "0");
        }
        blocks->emplace_back(f);
    }
    return [next = std::move(next), blocks](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        // A TLS request for "/admin" gives 1 | 2 = 3, the block with both HSTS and the no-cache
        // headers.
        const std::size_t kind = (req.tls ? 1u : 0u) | (is_private_path(req.path) ? 2u : 0u);
        w.header().use((*blocks)[kind]);
        co_await next(w, req);
    };
}

// With no prefixes, own is false for each request, so all OPTIONS requests are answered here.
http::Handler CORS(http::Handler next) { return cors_except({})(std::move(next)); }

http::Middleware cors_except(std::vector<std::string> preflight_prefixes) {
    return [prefixes = std::move(preflight_prefixes)](http::Handler next) -> http::Handler {
        auto cors = std::make_shared<const http::HeaderBlock>(std::vector<http::Headers::Field>{
            {"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, DELETE, OPTIONS"},
            {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With"}});
        return
            [next = std::move(next), prefixes, cors](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
                // A pre-flight for a user route still gets 200 below, but without these headers
                // the browser refuses the cross-origin call.
                if (!acts_for_user(req.path)) w.header().use(*cors);
                // A matching prefix changes the handling of OPTIONS alone; other methods reach
                // next either way.
                const bool own = std::any_of(prefixes.begin(), prefixes.end(),
                                             [&](const std::string& p) { return req.path.starts_with(p); });
                if (req.method == "OPTIONS" && !own) {
                    w.write_header(200);
                    co_return;
                }
                co_await next(w, req);
            };
    };
}

}  // namespace middleware
