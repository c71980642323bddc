// The login endpoints (challenge, login, logout) and the caller's own account endpoints under
// /users/me. The /users/me handlers expect RequireAuth in front of them and answer 401
// "Unauthorized" when the request carries no user. Every handler checks its own method
// (405 "Method not allowed").
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "config/config.h"
#include "http/http.h"
#include "storage/storage.h"

namespace account {

// The session cookie's name; it lives as long as the session (24 hours).
inline constexpr const char* kSessionCookie = "session_token";

class AuthHandlers {
public:
    // nostrAuth must outlive the handlers; admin names the administrators' keys.
    AuthHandlers(auth::NostrAuth& nostrAuth, std::shared_ptr<storage::Backend> storage, config::AdminConfig admin);
    AuthHandlers(const AuthHandlers&) = delete;
    AuthHandlers& operator=(const AuthHandlers&) = delete;

    // Each returns a handler bound to this object, which must outlive it.
    http::SyncHandler ChallengeHandler();         // GET  /auth/challenge
    http::SyncHandler LoginHandler();             // POST /auth/login
    http::SyncHandler LogoutHandler();            // POST /auth/logout
    http::SyncHandler UserStatsHandler();         // GET  /users/me/stats
    http::SyncHandler UserFilesHandler();         // GET  /users/me/files
    http::SyncHandler DeleteFileHandler();        // DELETE /users/me/files/{hash}
    http::SyncHandler UpdateFileAccessHandler();  // PUT  /users/me/files/{hash}/access
    http::SyncHandler AdminStatusHandler();       // GET  /users/me/admin-status

private:
    http::SyncHandler bind(void (AuthHandlers::*method)(http::ResponseWriter&, http::Request&));
    void challenge(http::ResponseWriter& w, http::Request& req);
    void login(http::ResponseWriter& w, http::Request& req);
    void logout(http::ResponseWriter& w, http::Request& req);
    void user_stats(http::ResponseWriter& w, http::Request& req);
    void user_files(http::ResponseWriter& w, http::Request& req);
    void deleteFile(http::ResponseWriter& w, http::Request& req);
    void updateFileAccess(http::ResponseWriter& w, http::Request& req);
    void admin_status(http::ResponseWriter& w, http::Request& req);

    auth::NostrAuth& auth_;
    std::shared_ptr<storage::Backend> storage_;
    config::AdminConfig admin_;
};

// "Set-Cookie" values. The login cookie lives 24 hours from now; Secure is added for a
// request that arrived over TLS.
std::string session_cookie(const std::string& token, std::chrono::system_clock::time_point now, bool secure);
std::string logout_cookie(std::chrono::system_clock::time_point now, bool secure);

// "2006-01-02T15:04:05Z" in UTC, the zone the database returns.
std::string format_rf_c3339(std::chrono::system_clock::time_point t);

}  // namespace account
