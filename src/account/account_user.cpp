// The caller's own account: statistics, file list, delete, access level, admin status.
#include <algorithm>

#include "account/account.h"
#include "http/json_response.h"
#include "http/list_page.h"
#include "json/json.h"
#include "middleware/auth.h"

namespace account {
namespace {

// In bytes: 65,536, ample for the single short member that updateFileAccess reads.
constexpr std::size_t kMaxAccessBody = 64 * 1024;

// The method check and the caller's key; empty after an error reply has been written.
std::string caller(http::ResponseWriter& w, const http::Request& req, std::string_view method) {
    // An exact match, so HEAD on a GET route is answered with 405 here, unlike in the challenge
    // handler.
    if (req.method != method) {
        http::plain_error(w, "Method not allowed", 405);
        return "";
    }
    std::string user = middleware::GetUser(req);
    // Falls through to return the empty key, the same signal as above. A handler that gets it must
    // return at once, or it would write a second reply.
    if (user.empty()) http::plain_error(w, "Unauthorized", 401);
    return user;
}

// The owner-verifying store errors by their exact text; anything else is the fallback 500.
void write_owner_error(http::ResponseWriter& w, const util::Error& e, std::string_view fallback) {
    if (e.code() == util::Errc::not_found) return http::plain_error(w, "File not found", 404);
    if (e.code() == util::Errc::not_owner) return http::plain_error(w, "Permission denied", 403);
    // The store's own message is not sent to the client; the fallback only names the operation
    // that failed.
    http::plain_error(w, fallback, 500);
}

}  // namespace

// Although a GET, this writes: the totals are computed afresh by the storage and then stored on
// the user's record. The reply uses the fresh totals, so a failure of that update is ignored.
void AuthHandlers::user_stats(http::ResponseWriter& w, http::Request& req) {
    std::string user = caller(w, req, "GET");
    if (user.empty()) return;
    auto row = auth_.GetUser(user);
    // Two levels: a false row is a failed look-up, while a row holding no value means the user has
    // no record. The second case is not an error; the reply then lacks display_name and has an
    // empty last_login.
    if (!row) return http::plain_error(w, "Failed to get user info", 500);
    auto stats = storage_->GetUserStats(user);
    if (!stats) return http::plain_error(w, "Failed to calculate stats", 500);
    (void)auth_.UpdateUserStats(user, stats->bytes, stats->files);

    json::Ordered r;
    r["pubkey"] = user;
    if (*row && !(*row)->DisplayName.empty()) r["display_name"] = (*row)->DisplayName;
    r["file_count"] = stats->files;
    r["storage_used"] = stats->bytes;
    r["last_login"] = *row ? format_rf_c3339((*row)->LastLogin) : std::string();
    http::write_json(w, 200, r);
}

void AuthHandlers::user_files(http::ResponseWriter& w, http::Request& req) {
    std::string user = caller(w, req, "GET");
    if (user.empty()) return;
    // Checked before the store is asked, so a bad limit or offset costs no query.
    auto page = http::parse_list_page(req.query_value("limit"), req.query_value("offset"));
    if (!page) return http::plain_error(w, "Invalid paging: limit 1 to 1000, offset 0 or more", 400);
    auto files = storage_->GetUserFiles(user, {.limit = page->limit, .offset = page->offset});
    if (!files) return http::plain_error(w, "Failed to get user files", 500);
    // Created explicitly as an array, so that a user without files gets [] and not null.
    json::Ordered list = json::Ordered::array();
    for (const auto& f : *files) {
        json::Ordered u;
        u["hash"] = f.Hash;
        u["name"] = f.OriginalName;
        u["size"] = f.Size;
        u["storage_type"] = f.StorageType;
        u["access_level"] = f.AccessLevel;
        u["uploaded_at"] = format_rf_c3339(f.CreatedAt);
        list.push_back(std::move(u));
    }
    json::Ordered r;
    r["files"] = std::move(list);
    http::write_json(w, 200, r);
}

// Ownership is not checked here: the caller's key goes to the store with the hash, and the store's
// not_owner error becomes the 403. Passing any other key would break that check.
void AuthHandlers::deleteFile(http::ResponseWriter& w, http::Request& req) {
    std::string user = caller(w, req, "DELETE");
    if (user.empty()) return;
    std::string hash = req.var("hash");
    if (hash.empty()) return http::plain_error(w, "Missing file hash", 400);
    if (auto st = storage_->DeleteUserFile(hash, user); !st)
        return write_owner_error(w, st.error(), "Failed to delete file");
    http::write_json(w, 200, json::Value{{"hash", hash}, {"message", "File deleted successfully"}, {"success", true}});
}

void AuthHandlers::updateFileAccess(http::ResponseWriter& w, http::Request& req) {
    std::string user = caller(w, req, "PUT");
    if (user.empty()) return;
    std::string hash = req.var("hash");
    if (hash.empty()) return http::plain_error(w, "Missing file hash", 400);

    std::string body;
    {
        auto all = http::buffered_body(req, kMaxAccessBody);
        if (!all) return http::plain_error(w, "Invalid request body", 400);
        body = std::move(*all);
    }
    auto v = json::parse(body);
    std::string level;
    // A null body, {} and {"access_level":null} all get past the parsing and leave level empty, so
    // they are refused below as an invalid access level. A body such as [1] or {"access_level":5}
    // is refused as an invalid request body.
    if (!v || !(v->is_object() || v->is_null())) return http::plain_error(w, "Invalid request body", 400);
    if (v->is_object()) {
        auto it = v->find("access_level");
        if (it != v->end() && !it->is_null()) {
            if (!it->is_string()) return http::plain_error(w, "Invalid request body", 400);
            level = it->get<std::string>();
        }
    }
    // An exact comparison, made before the store is called, so UpdateFileAccess receives only one
    // of these two values.
    if (level != storage::kAccessPublic && level != storage::kAccessPrivate)
        return http::plain_error(w, "Invalid access level: must be 'public' or 'private'", 400);

    if (auto st = storage_->UpdateFileAccess(hash, user, level); !st)
        return write_owner_error(w, st.error(), "Failed to update file access");
    http::write_json(w, 200,
                     json::Value{{"access_level", level},
                                 {"hash", hash},
                                 {"message", "File access level updated successfully"},
                                 {"success", true}});
}

// Only reports the state and grants nothing: a user who is not an administrator gets 200 with
// is_admin false, and so does everyone when administration is disabled.
void AuthHandlers::admin_status(http::ResponseWriter& w, http::Request& req) {
    std::string user = caller(w, req, "GET");
    if (user.empty()) return;
    bool is_admin =
        admin_.enabled && std::find(admin_.pubkeys.begin(), admin_.pubkeys.end(), user) != admin_.pubkeys.end();
    http::write_json(w, 200, json::Value{{"is_admin", is_admin}, {"pubkey", user}});
}

}  // namespace account
