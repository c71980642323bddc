#include "middleware/auth.h"

#include <any>

namespace middleware {

std::string GetUser(const http::Request& req) {
    auto it = req.context.find(UserContextKey);
    if (it == req.context.end()) return "";
    if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
    return "";
}

util::Result<std::string> AuthMiddleware::authenticate(const http::Request& req) {
    std::string token;
    const std::string header = req.headers.get("Authorization");
    if (header.starts_with("Bearer ")) token = header.substr(7);
    if (token.empty()) {
        if (auto cookie = req.cookie("session_token")) token = *cookie;
    }
    if (token.empty()) return util::Error("no session token found");
    auto pubkey = auth_.ValidateSession(token);
    if (!pubkey) return util::wrap("invalid session", pubkey.error());
    return pubkey;
}

http::Handler AuthMiddleware::OptionalAuth(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
        if (auto pubkey = authenticate(req)) req.context[UserContextKey] = std::string(*pubkey);
        next(w, req);
    };
}

http::Handler AuthMiddleware::RequireAuth(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
        auto pubkey = authenticate(req);
        if (!pubkey) {
            http::plain_error(w, "Unauthorized", 401);
            return;
        }
        req.context[UserContextKey] = std::string(*pubkey);
        next(w, req);
    };
}

}  // namespace middleware
