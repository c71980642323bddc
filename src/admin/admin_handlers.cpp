// The admin API: statistics, listings, the audit log, file deletion and bans.
#include <cctype>
#include <cstdio>
#include <ctime>

#include "admin/admin.h"
#include "admin/admin_json.h"
#include "admin/admin_parse.h"
#include "http/json_response.h"

namespace admin {

// Serves the administrators' requests over HTTP. Each admin handler is a member function wrapped
// by admin_only, which authorizes the request first and passes the administrator's key on as the
// last argument. The listings then turn the query into a page, read rows from the index or the
// audit log and write them as JSON. The changing requests check the path variable and the body
// before they touch any state. The four collaborators are held by reference from the constructor
// on, so they must outlive this object and the handlers it gives out.
AdminHandlers::AdminHandlers(AdminAuth& auth, storage::AdminIndex& index, FileIndex& files, Cleanups& cleanups)
    : auth_(auth), index_(index), files_(files), cleanups_(cleanups) {}

// Builds the wrapper shared by the admin endpoints: authorize runs per request, and the member m
// is called only when it yields a key, so m itself need not check again. With plain_refusal the
// 401 is plain text, otherwise a JSON object with success false.
http::SyncHandler AdminHandlers::admin_only(Method m, bool plain_refusal) {
    // The closure keeps a bare this pointer, so a handler registered with a router is valid only
    // as long as this AdminHandlers exists.
    return [this, m, plain_refusal](http::ResponseWriter& w, http::Request& req) {
        auto admin = auth_.authorize(req);
        if (!admin) {
            // The reason stays in the audit log; the caller only learns that it was refused.
            if (plain_refusal) return http::plain_error(w, "Unauthorized", 401);
            return http::write_json(w, 401, json::Value{{"error", "Unauthorized"}, {"success", false}});
        }
        (this->*m)(w, req, *admin);
    };
}

http::SyncHandler AdminHandlers::AdminStatsHandler() { return admin_only(&AdminHandlers::stats); }
http::SyncHandler AdminHandlers::AdminUsersHandler() { return admin_only(&AdminHandlers::users); }
http::SyncHandler AdminHandlers::AdminFilesHandler() { return admin_only(&AdminHandlers::files); }
http::SyncHandler AdminHandlers::AdminDeleteFileHandler() { return admin_only(&AdminHandlers::deleteFile); }
http::SyncHandler AdminHandlers::AdminBanUserHandler() { return admin_only(&AdminHandlers::ban); }
http::SyncHandler AdminHandlers::AdminUnbanUserHandler() { return admin_only(&AdminHandlers::unban); }
http::SyncHandler AdminHandlers::AdminReportsHandler() { return admin_only(&AdminHandlers::reports); }
http::SyncHandler AdminHandlers::admin_resolve_report_handler() { return admin_only(&AdminHandlers::resolve_report); }
http::SyncHandler AdminHandlers::AdminCleanupHandler() { return admin_only(&AdminHandlers::cleanup); }
// The true asks for the plain-text refusal, which matches the plain-text error that logs itself
// writes.
http::SyncHandler AdminHandlers::AdminLogsHandler() { return admin_only(&AdminHandlers::logs, true); }
// Not wrapped in admin_only, because ordinary users file reports. report_file checks for a
// signed-in user itself.
http::SyncHandler AdminHandlers::report_file_handler() {
    return [this](http::ResponseWriter& w, http::Request& req) { report_file(w, req); };
}

namespace {

// Bad paging values fall back instead of failing the request: limit=500 with offset=-3 gives a
// page of 50 rows from offset 0.
storage::Page page_of(const http::Request& req) {
    return {parse_limit(req.query_value("limit")), parse_offset(req.query_value("offset"))};
}

void json_error(http::ResponseWriter& w, int status, const std::string& message) {
    http::write_json(w, status, json::Value{{"error", message}, {"success", false}});
}

}  // namespace

void AdminHandlers::stats(http::ResponseWriter& w, http::Request&, const std::string& admin) {
    auto st = index_.Stats();
    // A failed query returns before the audit call below, so a view is logged only once its data
    // has been read.
    if (!st) return http::plain_error(w, st.error().message(), 500);
    (void)auth_.LogAdminAction(admin, "view_stats", "", "Admin viewed system statistics");
    json::Ordered r;
    r["total_files"] = st->total_files;
    r["total_users"] = st->total_users;
    r["total_storage"] = st->total_storage;
    r["banned_users"] = st->banned_users;
    r["pending_reports"] = st->pending_reports;
    r["recent_uploads_24h"] = st->recent_uploads24h;
    r["error_rate"] = 0;
    http::write_json(w, 200, r);
}

void AdminHandlers::users(http::ResponseWriter& w, http::Request& req, const std::string& admin) {
    auto rows = index_.users(page_of(req));
    if (!rows) return json_error(w, 500, rows.error().message());
    (void)auth_.LogAdminAction(admin, "view_users", "", "Admin viewed user list");
    // Starts as null and becomes an array at the first push_back. With no rows the loop does not
    // run and the reply is null, not an empty array, so clients must accept both.
    json::Ordered list = nullptr;
    for (const auto& u : *rows) {
        json::Ordered o;
        o["pubkey"] = u.Pubkey;
        o["display_name"] = u.DisplayName;
        o["file_count"] = u.FileCount;
        o["storage_used"] = u.StorageUsed;
        o["last_login"] = format_time(u.LastLogin);
        o["created_at"] = format_time(u.CreatedAt);
        o["is_banned"] = u.is_banned;
        list.push_back(std::move(o));
    }
    http::write_json(w, 200, list);
}

void AdminHandlers::files(http::ResponseWriter& w, http::Request& req, const std::string& admin) {
    auto rows = index_.files(page_of(req), req.query_value("storage_type"), req.query_value("access_level"));
    if (!rows) return json_error(w, 500, rows.error().message());
    (void)auth_.LogAdminAction(admin, "view_files", "", "Admin viewed file list");
    json::Ordered list = nullptr;
    for (const auto& f : *rows) {
        json::Ordered o;
        o["hash"] = f.Hash;
        o["name"] = f.Name;
        o["size"] = f.Size;
        o["storage_type"] = f.StorageType;
        o["access_level"] = f.AccessLevel;
        o["owner_pubkey"] = f.OwnerPubkey;
        o["created_at"] = format_time(f.CreatedAt);
        o["access_count"] = f.AccessCount;
        o["report_count"] = f.report_count;
        list.push_back(std::move(o));
    }
    http::write_json(w, 200, list);
}

// Unlike stats, users and files, this makes no LogAdminAction call, which is why the
// administrator's key is left unnamed.
void AdminHandlers::logs(http::ResponseWriter& w, http::Request& req, const std::string&) {
    const storage::Page p = page_of(req);
    auto rows = auth_.GetAdminActions(p.limit, p.offset, "");
    if (!rows) return http::plain_error(w, "Failed to get admin actions", 500);
    json::Ordered list = nullptr;
    for (const auto& a : *rows) {
        json::Ordered o;
        o["id"] = a.ID;
        o["admin_pubkey"] = a.AdminPubkey;
        o["action_type"] = a.ActionType;
        o["target_id"] = a.TargetID;
        o["reason"] = a.Reason;
        o["timestamp"] = format_time(a.Timestamp);
        list.push_back(std::move(o));
    }
    http::write_json(w, 200, list);
}

// Checks run from cheap to costly: path variable, body, then the metadata lookup. The body must be
// a JSON object even when no reason is given; an absent reason comes through as an empty string,
// which delete_reason replaces with its default.
void AdminHandlers::deleteFile(http::ResponseWriter& w, http::Request& req, const std::string& admin) {
    const std::string hash = req.var("hash");
    if (hash.empty()) return http::plain_error(w, "Missing file hash", 400);
    auto body = decode_reason_body(req);
    if (!body) return http::plain_error(w, "Invalid request body", 400);
    // Read before the delete because the audit text needs the file's name and owner, which have to
    // be in hand once the file is gone.
    auto meta = files_.GetFileMetadata(hash);
    if (!meta || !*meta) return http::plain_error(w, "File not found", 404);
    // The audit row is written only after this succeeds. Its own result is discarded, so a failure
    // to log does not turn a completed deletion into an error.
    if (auto s = files_.AdminDeleteFile(hash); !s) return http::plain_error(w, "Failed to delete file", 500);
    (void)auth_.LogAdminAction(admin, "delete_file", hash, delete_reason(**meta, *body));
    http::write_json(w, 200, json::Value{{"hash", hash}, {"message", "File deleted successfully"}, {"success", true}});
}

void AdminHandlers::ban(http::ResponseWriter& w, http::Request& req, const std::string& admin) {
    const std::string pubkey = req.var("pubkey");
    if (pubkey.empty()) return http::plain_error(w, "Missing user pubkey", 400);
    std::string target = pubkey;
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // signed, hence the cast to unsigned char first.
    for (char& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An administrator who banned their own key would be locked out of undoing it.
    if (target == admin) return http::plain_error(w, "Cannot ban your own key", 400);
    auto body = decode_reason_body(req);
    if (!body) return http::plain_error(w, "Invalid request body", 400);
    // The administrator's key and the reason travel with the call, so no separate LogAdminAction
    // follows here. An exists error is answered with 200, which makes repeating a ban harmless to
    // the caller; other errors end in a 500.
    if (auto s = auth_.BanUser(pubkey, admin, *body); !s) {
        // The ban the administrator asked for is in place: the request succeeded.
        if (s.error().code() == util::Errc::exists)
            return http::write_json(
                w, 200, json::Value{{"message", "User is already banned"}, {"pubkey", pubkey}, {"success", true}});
        return http::plain_error(w, "Failed to ban user: " + s.error().message(), 500);
    }
    http::write_json(w, 200,
                     json::Value{{"message", "User banned successfully"}, {"pubkey", pubkey}, {"success", true}});
}

void AdminHandlers::unban(http::ResponseWriter& w, http::Request& req, const std::string& admin) {
    const std::string pubkey = req.var("pubkey");
    if (pubkey.empty()) return http::plain_error(w, "Missing user pubkey", 400);
    auto body = decode_reason_body(req);
    if (!body) return http::plain_error(w, "Invalid request body", 400);
    // Mirrors ban: not_found is the one error treated as success, so a repeated unban also gets a
    // 200, with a message telling the two cases apart.
    if (auto s = auth_.UnbanUser(pubkey, admin, *body); !s) {
        // Nothing to undo: the key may use the gateway, which is what the administrator asked for.
        if (s.error().code() == util::Errc::not_found)
            return http::write_json(
                w, 200, json::Value{{"message", "User is not banned"}, {"pubkey", pubkey}, {"success", true}});
        return http::plain_error(w, "Failed to unban user: " + s.error().message(), 500);
    }
    http::write_json(w, 200,
                     json::Value{{"message", "User unbanned successfully"}, {"pubkey", pubkey}, {"success", true}});
}

}  // namespace admin
