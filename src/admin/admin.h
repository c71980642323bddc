// Administration: who is an administrator, the audit log, bans, the admin API under
// /api/admin with its clean-ups, and content reports. Every handler here does database work,
// so each runs on the blocking pool (http::blocking); none holds the I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/router.h"
#include "json/json.h"
#include "middleware/token_bucket.h"
#include "storage/admin_index.h"
#include "storage/storage.h"
#include "util/result.h"

namespace auth {
class NostrAuth;
}

namespace admin {

// ---- what the package needs from the rest of the system ----

class Sessions {
public:
    virtual ~Sessions() = default;
    // The public key of a live session; an error for an unknown or expired token.
    virtual util::Result<std::string> ValidateSession(const std::string& token) = 0;
};

// The file side of the store: look-ups, the administrative delete (rows first, content files
// after the commit) and the orphan-chunk removal that keeps the store's content lock.
class FileIndex {
public:
    virtual ~FileIndex() = default;
    virtual util::Result<std::optional<storage::FileMetadata>> GetFileMetadata(const std::string& file_hash) = 0;
    virtual util::Status AdminDeleteFile(const std::string& file_hash) = 0;
    virtual util::Result<bool> CheckFileAccess(const std::string& file_hash, const std::string& requester) = 0;
    virtual util::Result<bool> remove_chunk_if_unreferenced(const std::string& chunk_hash) = 0;
};

// The maintenance operations; each answers the result object of its reply.
class Cleanups {
public:
    virtual ~Cleanups() = default;
    virtual util::Result<json::Value> CleanupOldFiles(std::chrono::nanoseconds age) = 0;
    virtual util::Result<json::Value> CleanupOrphanedChunks() = 0;
    virtual util::Result<json::Value> CleanupInactiveUsers(int64_t days) = 0;
};

std::unique_ptr<Sessions> nostr_sessions(auth::NostrAuth& auth);
std::unique_ptr<FileIndex> backend_files(storage::Backend& backend);

// ---- administrator keys ----

// The configured keys as sessions carry them: an npub becomes its hex key; a key that is not
// 64 lower-case hex characters afterwards is kept but logged with a warning, since no session
// key can ever equal it.
std::vector<std::string> normalize_admin_pubkeys(const std::vector<std::string>& configured);

// ---- authorization, audit and bans ----

class AdminAuth {
public:
    // Unauthorized attempts written to the audit log: a burst of this many, then one per
    // second; the ones dropped are counted in the next row written.
    static constexpr int kAttemptBurst = 60;

    // refused, when given, is called for every refused attempt, written to the audit log or not.
    AdminAuth(std::set<std::string> adminPubkeys, Sessions& sessions, storage::AdminIndex& index,
              std::function<void()> refused = {});
    AdminAuth(const AdminAuth&) = delete;
    AdminAuth& operator=(const AdminAuth&) = delete;

    // The administrator's key. Errors "no session token found", "invalid session: <cause>",
    // "access denied: user is not an admin".
    util::Result<std::string> ValidateAdminRequest(const http::Request& req);
    util::Status LogAdminAction(const std::string& adminPubkey, const std::string& action_type,
                                const std::string& target_id, const std::string& reason);
    util::Result<std::vector<storage::AdminActionRow>> GetAdminActions(int64_t limit, int64_t offset,
                                                                       const std::string& adminPubkey);
    util::Status BanUser(const std::string& user_pubkey, const std::string& adminPubkey, const std::string& reason);
    util::Status UnbanUser(const std::string& user_pubkey, const std::string& adminPubkey, const std::string& reason);

    // ValidateAdminRequest, recording a refusal as "unauthorized_admin_attempt" (with the
    // caller's key when the session is valid).
    util::Result<std::string> authorize(const http::Request& req);

private:
    // The key of a valid session that is not an administrator's; "" otherwise.
    util::Result<std::string> caller_key(const http::Request& req, std::string& caller);

    std::set<std::string> admin_pubkeys_;
    Sessions& sessions_;
    storage::AdminIndex& index_;
    std::function<void()> refused_;
    middleware::TokenBucket attempts_{1, kAttemptBurst};
    std::mutex dropped_mu_;  // guards dropped_
    int64_t dropped_ = 0;
};

// ---- the admin API ----

class AdminHandlers {
public:
    AdminHandlers(AdminAuth& auth, storage::AdminIndex& index, FileIndex& files, Cleanups& cleanups);
    AdminHandlers(const AdminHandlers&) = delete;
    AdminHandlers& operator=(const AdminHandlers&) = delete;

    // Each returns a handler bound to this object, which must outlive it.
    http::SyncHandler AdminStatsHandler();             // GET    /admin/stats
    http::SyncHandler AdminUsersHandler();             // GET    /admin/users
    http::SyncHandler AdminFilesHandler();             // GET    /admin/files
    http::SyncHandler AdminDeleteFileHandler();        // DELETE /admin/files/{hash}
    http::SyncHandler AdminBanUserHandler();           // POST   /admin/users/{pubkey}/ban
    http::SyncHandler AdminUnbanUserHandler();         // POST   /admin/users/{pubkey}/unban
    http::SyncHandler AdminReportsHandler();           // GET    /admin/reports
    http::SyncHandler admin_resolve_report_handler();  // POST /admin/reports/{id}/resolve
    http::SyncHandler AdminCleanupHandler();           // POST   /admin/cleanup
    http::SyncHandler AdminLogsHandler();              // GET    /admin/logs
    // POST /files/{hash}/report, behind RequireAuth.
    http::SyncHandler report_file_handler();

private:
    using Method = void (AdminHandlers::*)(http::ResponseWriter&, http::Request&, const std::string&);
    // Runs an admin-only method with the administrator's key; refusals answer 401 (plain
    // text for the logs, JSON elsewhere).
    http::SyncHandler admin_only(Method m, bool plain_refusal = false);

    void stats(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void users(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void files(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void deleteFile(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void ban(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void unban(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void reports(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void resolve_report(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void cleanup(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void logs(http::ResponseWriter& w, http::Request& req, const std::string& admin);
    void report_file(http::ResponseWriter& w, http::Request& req);

    AdminAuth& auth_;
    storage::AdminIndex& index_;
    FileIndex& files_;
    Cleanups& cleanups_;
};

// The clean-ups over the administration index and the store.
class Cleaner final : public Cleanups {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Chunk files that no row lists are removed only once they are this old.
    static constexpr std::chrono::hours kStrayChunkAge{1};

    Cleaner(storage::AdminIndex& index, FileIndex& files, Clock now = nullptr);
    util::Result<json::Value> CleanupOldFiles(std::chrono::nanoseconds age) override;
    util::Result<json::Value> CleanupOrphanedChunks() override;
    util::Result<json::Value> CleanupInactiveUsers(int64_t days) override;

private:
    storage::AdminIndex& index_;
    FileIndex& files_;
    Clock now_;
};

// ---- wiring ----

struct Deps {
    std::vector<std::string> adminPubkeys;  // as configured
    std::shared_ptr<storage::Backend> storage;
    auth::NostrAuth* nostrAuth = nullptr;  // must outlive the routes
    http::Middleware require_auth;         // in front of the report route
    http::Middleware upload_limit;         // rate limit of the report route
    std::function<void()> refused;         // counts each refused admin attempt; may be empty
};

// Registers the admin routes (under "/admin") and the report route on the /api router.
// The returned object owns everything the routes use and must live as long as they do.
std::shared_ptr<void> RegisterRoutes(http::Router& api, Deps deps);

}  // namespace admin
