/*
 * Turns the session token of a request into a public key in the request's context, where GetUser
 * finds it. Both wrappers await authenticate_async, which runs the blocking ValidateSession
 * through offload. Its result has two layers: an empty optional means the lookup could not be run,
 * an error inside it means no valid session. The returned handlers keep this, so the middleware
 * object must outlive them.
 */
#include "middleware/auth.h"

#include <any>

#include "http/api_errors.h"
#include "http/offload.h"

namespace middleware {

std::string GetUser(const http::Request& req) {
    auto it = req.context.find(UserContextKey);
    if (it == req.context.end()) return "";
    if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
    return "";
}

namespace {
std::string session_token(const http::Request& req) {
    std::string token;
    const std::string header = req.headers.get("Authorization");
    if (header.starts_with("Bearer ")) token = header.substr(7);
    // An empty bearer token counts as none, so the cookie still gets its turn.
    if (token.empty()) {
        if (auto cookie = req.cookie("session_token")) token = *cookie;
    }
    return token;
}
}  // namespace

http::Task<std::optional<util::Result<std::string>>> AuthMiddleware::authenticate_async(const http::Request& req) {
    // Without a token there is nothing to look up: no hop to the blocking pool.
    if (session_token(req).empty()) co_return util::Result<std::string>(util::Error("no session token found"));
    // req is captured by reference, which holds because this coroutine waits for the lookup to
    // finish.
    co_return co_await http::offload([this, &req] { return authenticate(req); });
}

util::Result<std::string> AuthMiddleware::authenticate(const http::Request& req) {
    std::string token = session_token(req);
    // Checked again because authenticate() can also be called directly.
    if (token.empty()) return util::Error("no session token found");
    auto pubkey = auth_.ValidateSession(token);
    if (!pubkey) return util::wrap("invalid session", pubkey.error());
    return pubkey;
}

http::Handler AuthMiddleware::OptionalAuth(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        auto pubkey = co_await authenticate_async(req);
        if (!pubkey) {
            http::overloaded(w);
            co_return;
        }
        // Any error, even an unreachable session store, leaves the request anonymous here;
        // RequireAuth answers that case separately.
        if (*pubkey) req.context[UserContextKey] = std::string(**pubkey);
        co_await next(w, req);
    };
}

http::Handler AuthMiddleware::RequireAuth(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        auto pubkey = co_await authenticate_async(req);
        if (!pubkey) {
            http::overloaded(w);
            co_return;
        }
        if (!*pubkey) {
            // A session store that cannot be reached says nothing about the session.
            if ((*pubkey).error().code() == util::Errc::unavailable) {
                http::write_unavailable(w, "Sessions unavailable", (*pubkey).error().message());
                co_return;
            }
            http::plain_error(w, "Unauthorized", 401);
            co_return;
        }
        req.context[UserContextKey] = std::string(**pubkey);
        co_await next(w, req);
    };
}

}  // namespace middleware
