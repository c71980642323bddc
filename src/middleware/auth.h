// Session authentication: a bearer token ("Authorization: Bearer <token>") or the
// session_token cookie becomes the caller's public key in Request::context["user"].
#pragma once

#include <optional>
#include <string>

#include "auth/auth.h"

#include "http/http.h"
#include "util/result.h"

namespace middleware {

// The request-context key under which the caller's public key (a std::string) is stored.
inline constexpr const char* UserContextKey = "user";

// The caller's public key; empty for an anonymous request (absent, not a string, or empty).
std::string GetUser(const http::Request& req);

class AuthMiddleware {
public:
    explicit AuthMiddleware(auth::NostrAuth& nostrAuth) : auth_(nostrAuth) {}

    // Authenticates when it can and always calls next.
    http::Handler OptionalAuth(http::Handler next);
    // Calls next only for an authenticated request; otherwise 401 "Unauthorized" (plain text).
    http::Handler RequireAuth(http::Handler next);

    // The bearer token, else the first session_token cookie, validated into a public key.
    util::Result<std::string> authenticate(const http::Request& req);
    // Empty when the blocking pool is full.
    http::Task<std::optional<util::Result<std::string>>> authenticate_async(const http::Request& req);

private:
    auth::NostrAuth& auth_;
};

}  // namespace middleware
