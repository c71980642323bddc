#include <algorithm>
#include <string_view>

#include "middleware/protection.h"

namespace middleware {
namespace {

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

constexpr std::string_view kPermissionsPolicy =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), magnetometer=(), "
    "gyroscope=(), accelerometer=()";

bool is_private_path(std::string_view path) {
    return path.find("/api/users/") != std::string_view::npos ||
           path.find("/api/auth/") != std::string_view::npos ||
           path.find("/admin") != std::string_view::npos;
}

// Routes that act for the logged-in user by the session cookie: no other origin may read them.
bool acts_for_user(std::string_view path) {
    return is_private_path(path) || path == "/api/upload" ||
           (path.starts_with("/api/files/") && path.ends_with("/report"));
}

}  // namespace

http::Handler SecurityHeaders(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        http::Headers& h = w.header();
        h.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
        if (req.tls) h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
        h.set("X-Content-Type-Options", "nosniff");
        h.set("X-XSS-Protection", "1; mode=block");
        h.set("X-Frame-Options", "DENY");
        h.set("Referrer-Policy", "strict-origin-when-cross-origin");
        h.set("Permissions-Policy", std::string(kPermissionsPolicy));
        if (is_private_path(req.path)) {
            h.set("Cache-Control", "no-store, no-cache, must-revalidate, private");
            h.set("Pragma", "no-cache");
            h.set("Expires", "0");
        }
        co_await next(w, req);
    };
}

http::Handler CORS(http::Handler next) { return CORSExcept({})(std::move(next)); }

http::Middleware CORSExcept(std::vector<std::string> preflight_prefixes) {
    return [prefixes = std::move(preflight_prefixes)](http::Handler next) -> http::Handler {
        return [next = std::move(next), prefixes](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
            if (!acts_for_user(req.path)) {
                http::Headers& h = w.header();
                h.set("Access-Control-Allow-Origin", "*");
                h.set("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, DELETE, OPTIONS");
                h.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
            }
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
