// Audit log, bans, statistics and listings of the administration tables.
#include "storage/admin_index.h"
#include "storage/db.h"

namespace storage {

AdminIndex::AdminIndex(Backend& backend, Clock now)
    : backend_(backend), db_(backend.GetDB()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

namespace {

constexpr const char* kInsertAction =
    "INSERT INTO admin_actions (admin_pubkey, action_type, target_id, reason, timestamp) "
    "VALUES (?, ?, ?, ?, ?)";

}  // namespace

util::Status AdminIndex::logAction(Tx& tx, const AdminActionEntry& e, const std::string& now) {
    if (auto s = tx.exec(kInsertAction, e.AdminPubkey, e.ActionType, e.TargetID, e.Reason, now); !s)
        return util::wrap("failed to log admin action", s.error());
    return util::OK();
}

util::Status AdminIndex::LogAdminAction(const AdminActionEntry& e) {
    if (auto s = db_->exec(kInsertAction, e.AdminPubkey, e.ActionType, e.TargetID, e.Reason,
                           format_time(now_()));
        !s)
        return util::wrap("failed to log admin action", s.error());
    return util::OK();
}

util::Result<std::vector<AdminActionRow>> AdminIndex::GetAdminActions(Page page, const std::string& admin_pubkey) {
    // The id breaks ties between rows of the same second, so newest first is exact.
    std::string sql = "SELECT id, admin_pubkey, action_type, target_id, reason, timestamp FROM admin_actions";
    util::Result<std::vector<Row>> rows = std::vector<Row>{};
    if (admin_pubkey.empty())
        rows = db_->query(sql + " ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?", page.limit, page.offset);
    else
        rows = db_->query(sql + " WHERE admin_pubkey = ? ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?",
                          admin_pubkey, page.limit, page.offset);
    if (!rows) return util::wrap("failed to query admin actions", rows.error());
    std::vector<AdminActionRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
        if (r.size() != 6 || r.is_null(0) || r.is_null(5))
            return util::wrap("failed to scan admin action", util::Error("unexpected NULL value"));
        out.push_back({r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4), r.time(5)});
    }
    return out;
}

util::Result<bool> AdminIndex::IsBanned(const std::string& pubkey) {
    auto row = db_->query_row("SELECT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = ?)", pubkey);
    if (!row) return row.error();
    return *row && (*row)->int64(0) != 0;
}

util::Status AdminIndex::BanUser(const std::string& user_pubkey, const AdminActionEntry& audit) {
    auto tx = db_->begin(DB::Mode::immediate);
    if (!tx) return util::wrap("failed to ban user", tx.error());
    auto banned = tx->query_row("SELECT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = ?)", user_pubkey);
    if (!banned) return util::wrap("failed to check ban status", banned.error());
    if (*banned && (*banned)->int64(0) != 0) return util::Error("user is already banned");
    const std::string now = format_time(now_());
    if (auto s = tx->exec("INSERT INTO banned_users (pubkey, banned_by, reason, banned_at) VALUES (?, ?, ?, ?)",
                          user_pubkey, audit.AdminPubkey, audit.Reason, now);
        !s)
        return util::wrap("failed to ban user", s.error());
    if (auto s = tx->exec("DELETE FROM sessions WHERE pubkey = ?", user_pubkey); !s)
        return util::wrap("failed to ban user", s.error());
    if (auto s = logAction(*tx, audit, now); !s) return s;
    if (auto s = tx->commit(); !s) return util::wrap("failed to ban user", s.error());
    return util::OK();
}

util::Status AdminIndex::UnbanUser(const std::string& user_pubkey, const AdminActionEntry& audit) {
    auto tx = db_->begin(DB::Mode::immediate);
    if (!tx) return util::wrap("failed to unban user", tx.error());
    auto removed = tx->changes("DELETE FROM banned_users WHERE pubkey = ?", user_pubkey);
    if (!removed) return util::wrap("failed to unban user", removed.error());
    if (*removed == 0) return util::Error("user is not banned");
    if (auto s = logAction(*tx, audit, format_time(now_())); !s) return s;
    if (auto s = tx->commit(); !s) return util::wrap("failed to unban user", s.error());
    return util::OK();
}

util::Result<AdminStatsRow> AdminIndex::Stats() {
    AdminStatsRow st;
    const struct {
        const char* sql;
        int64_t* out;
        const char* failure;
    } counts[] = {
        {"SELECT COUNT(*) FROM files", &st.TotalFiles, "Failed to get file count"},
        {"SELECT COUNT(*) FROM users", &st.TotalUsers, "Failed to get user count"},
        {"SELECT COALESCE(SUM(size), 0) FROM files", &st.TotalStorage, "Failed to get storage total"},
        {"SELECT COUNT(*) FROM banned_users", &st.BannedUsers, "Failed to get banned users count"},
        {"SELECT COUNT(*) FROM content_reports WHERE status = 'pending'", &st.PendingReports,
         "Failed to get pending reports count"},
        {"SELECT COUNT(*) FROM files WHERE created_at > datetime('now', '-1 day')", &st.RecentUploads24h,
         "Failed to get recent uploads count"},
    };
    for (const auto& c : counts) {
        auto row = db_->query_row(c.sql);
        if (!row || !*row) return util::Error(c.failure);
        *c.out = (*row)->int64(0);
    }
    return st;
}

util::Result<std::vector<AdminUserRow>> AdminIndex::Users(Page page) {
    auto rows = db_->query(
        "SELECT u.pubkey, COALESCE(u.display_name, '') as display_name, u.file_count, u.storage_used, "
        "u.last_login, u.created_at, EXISTS(SELECT 1 FROM banned_users WHERE pubkey = u.pubkey) as is_banned "
        "FROM users u ORDER BY u.created_at DESC LIMIT ? OFFSET ?",
        page.limit, page.offset);
    if (!rows) return util::Error("Failed to query users");
    std::vector<AdminUserRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
        if (r.size() != 7) return util::Error("Failed to scan user");
        out.push_back({r.text(0), r.text(1), r.int64(2), r.int64(3), r.time(4), r.time(5), r.int64(6) != 0});
    }
    return out;
}

util::Result<std::vector<AdminFileRow>> AdminIndex::Files(Page page, const std::string& storage_type,
                                                          const std::string& access_level) {
    std::string sql =
        "SELECT f.hash, f.original_name, f.size, f.storage_type, f.access_level, "
        "COALESCE(f.owner_pubkey, '') as owner_pubkey, f.created_at, f.access_count, "
        "COALESCE((SELECT COUNT(*) FROM content_reports WHERE file_hash = f.hash), 0) as report_count "
        "FROM files f WHERE 1=1";
    // Unused filters bind an empty text that the condition ignores, so one statement serves
    // every combination.
    sql += " AND (? = '' OR f.storage_type = ?) AND (? = '' OR f.access_level = ?)";
    sql += " ORDER BY f.created_at DESC LIMIT ? OFFSET ?";
    auto rows = db_->query(sql, storage_type, storage_type, access_level, access_level, page.limit, page.offset);
    if (!rows) return util::Error("Failed to query files");
    std::vector<AdminFileRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
        if (r.size() != 9) return util::Error("Failed to scan file");
        out.push_back({r.text(0), r.text(1), r.int64(2), r.is_null(3) ? std::string(kStorageTorrent) : r.text(3),
                       r.is_null(4) ? std::string(kAccessPublic) : r.text(4), r.text(5), r.time(6), r.int64(7),
                       r.int64(8)});
    }
    return out;
}

}  // namespace storage
