// The administration tables in the local SQLite database. Changes that must hold together
// run in immediate transactions, so the writers of this database are serialized.
#include <mutex>

#include "storage/admin_store.h"
#include "storage/sqlite/db.h"

namespace storage {
namespace {

// Both log_action overloads bind this statement in the same order: admin, action type, target,
// reason, time text.
constexpr const char* kInsertAction =
    "INSERT INTO admin_actions (admin_pubkey, action_type, target_id, reason, timestamp) "
    "VALUES (?, ?, ?, ?, ?)";

// The callers append their own WHERE clause. Several files rows can share one hash, so the
// subquery joins just the row with the lowest rowid; a plain join on the hash would return a
// report once per matching file. The LEFT JOIN keeps a report whose file is gone, with the last
// three columns NULL.
constexpr const char* kReportColumns =
    "SELECT cr.id, cr.file_hash, cr.reporter_pubkey, cr.reason, cr.status, cr.created_at, "
    "f.original_name, f.size, f.owner_pubkey FROM content_reports cr LEFT JOIN files f ON f.rowid = "
    "(SELECT rowid FROM files WHERE hash = cr.file_hash ORDER BY rowid LIMIT 1)";

// Reads by position, so the indexes must follow the column order of kReportColumns. A NULL status
// is shown as kReportPending. For a report without a file, Row turns the NULL name and owner into
// empty text and the NULL size into 0.
ContentReportRow scan_report(const Row& r) {
    return {r.int64(0), r.text(1), r.text(2),  r.text(3), r.is_null(4) ? std::string(kReportPending) : r.text(4),
            r.time(5),  r.text(6), r.int64(7), r.text(8)};
}

// One process uses the database: an in-process lock is enough.
class LocalLease final : public CleanupLease {
public:
    // Takes over a lock that is already held. Destroying the lease unlocks the mutex, which
    // belongs to the store, so a lease must end before its store does.
    explicit LocalLease(std::unique_lock<std::mutex> held) : held_(std::move(held)) {}

private:
    std::unique_lock<std::mutex> held_;
};

// The methods that test and change rows open an immediate transaction and return early on failure.
// Such a return destroys the Tx, which rolls back, so no error path needs an explicit rollback.
class SqliteAdminStore final : public AdminStore {
public:
    explicit SqliteAdminStore(std::shared_ptr<DB> db) : db_(std::move(db)) {}

    // Writes an audit row by itself, with its own time text. The methods below that change other
    // tables use the private overload on their transaction instead, so the change and its record
    // are committed or dropped together.
    util::Status log_action(const AdminActionEntry& e, TimePoint now) override {
        if (auto s = db_->exec(kInsertAction, e.AdminPubkey, e.ActionType, e.TargetID, e.Reason, format_time(now)); !s)
            return util::wrap("failed to log admin action", s.error());
        return util::ok();
    }

    // An empty admin_pubkey lists the actions of all admins. Limit 20 with offset 40 returns the
    // 41st to the 60th newest action.
    util::Result<std::vector<AdminActionRow>> actions(Page page, const std::string& admin_pubkey) override {
        // The id breaks ties between rows of the same second, so newest first is exact.
        std::string sql = "SELECT id, admin_pubkey, action_type, target_id, reason, timestamp FROM admin_actions";
        // This starting value is replaced in both branches below.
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
            // Row would read a NULL time as the epoch and a NULL id as 0, so such a row fails the
            // whole call instead of being listed with false values. A NULL in the four text
            // columns passes and becomes empty text.
            if (r.size() != 6 || r.is_null(0) || r.is_null(5))
                return util::wrap("failed to scan admin action", util::Error("unexpected NULL value"));
            out.push_back({r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4), r.time(5)});
        }
        return out;
    }

    // EXISTS yields one row holding 0 or 1, so an unknown key is simply not banned. A database
    // error is returned as an error, never as false.
    util::Result<bool> is_banned(const std::string& pubkey) override {
        auto row = db_->query_row("SELECT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = ?)", pubkey);
        if (!row) return row.error();
        return *row && (*row)->int64(0) != 0;
    }

    // Adds the ban, ends the user's sessions and writes the audit row as one unit. Fails with
    // Errc::exists, changing nothing, when the user is already banned.
    util::Status ban(const std::string& user_pubkey, const AdminActionEntry& audit, TimePoint at) override {
        // The immediate mode takes the write lock before the test below, so no other writer can
        // add the same ban between the test and the insert.
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to ban user", tx.error());
        auto banned = tx->query_row("SELECT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = ?)", user_pubkey);
        if (!banned) return util::wrap("failed to check ban status", banned.error());
        if (*banned && (*banned)->int64(0) != 0) return util::Error(util::Errc::exists, "user is already banned");
        // One text serves both the ban and its audit row, so their times match exactly.
        const std::string now = format_time(at);
        if (auto s = tx->exec("INSERT INTO banned_users (pubkey, banned_by, reason, banned_at) VALUES (?, ?, ?, ?)",
                              user_pubkey, audit.AdminPubkey, audit.Reason, now);
            !s)
            return util::wrap("failed to ban user", s.error());
        // Sessions go in the same commit as the ban: a reader sees either no ban or a ban with the
        // earlier sessions already gone.
        if (auto s = tx->exec("DELETE FROM sessions WHERE pubkey = ?", user_pubkey); !s)
            return util::wrap("failed to ban user", s.error());
        // The overload on tx has already put its context into the error, so it is passed on
        // unchanged.
        if (auto s = log_action(*tx, audit, now); !s) return s;
        if (auto s = tx->commit(); !s) return util::wrap("failed to ban user", s.error());
        return util::ok();
    }

    // The delete itself serves as the test: its row count tells whether there was a ban to lift.
    util::Status unban(const std::string& user_pubkey, const AdminActionEntry& audit, TimePoint at) override {
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to unban user", tx.error());
        auto removed = tx->changes("DELETE FROM banned_users WHERE pubkey = ?", user_pubkey);
        if (!removed) return util::wrap("failed to unban user", removed.error());
        // Returning here drops the transaction, so an unban that changed nothing leaves no audit
        // row.
        if (*removed == 0) return util::Error(util::Errc::not_found, "user is not banned");
        if (auto s = log_action(*tx, audit, format_time(at)); !s) return s;
        if (auto s = tx->commit(); !s) return util::wrap("failed to unban user", s.error());
        return util::ok();
    }

    // Fills the record from a table of queries, each with the field it sets and its failure text.
    // The queries run one by one outside a transaction, so a write between two of them may show in
    // one figure and not in the other.
    util::Result<AdminStatsRow> Stats() override {
        AdminStatsRow st;
        // Storage counts a hash once however many files rows share it: two rows of 100 bytes with
        // one hash and a third row of 50 bytes with another give 150, while the file count is 3.
        // The last query compares text, which works because datetime() produces the same layout as
        // format_time.
        const struct {
            const char* sql;
            int64_t* out;
            const char* failure;
        } counts[] = {
            {"SELECT COUNT(*) FROM files", &st.total_files, "Failed to get file count"},
            {"SELECT COUNT(*) FROM users", &st.total_users, "Failed to get user count"},
            {"SELECT COALESCE(SUM(size), 0) FROM (SELECT MIN(size) AS size FROM files GROUP BY hash)",
             &st.total_storage, "Failed to get storage total"},
            {"SELECT COUNT(*) FROM banned_users", &st.banned_users, "Failed to get banned users count"},
            {"SELECT COUNT(*) FROM content_reports WHERE status = 'pending'", &st.pending_reports,
             "Failed to get pending reports count"},
            {"SELECT COUNT(*) FROM files WHERE created_at > datetime('now', '-1 day')", &st.recent_uploads24h,
             "Failed to get recent uploads count"},
        };
        for (const auto& c : counts) {
            auto row = db_->query_row(c.sql);
            // A query that fails and one that returns no row both end the call with the fixed text
            // of that entry, so a partly filled record is not returned.
            if (!row || !*row) return util::Error(c.failure);
            *c.out = (*row)->int64(0);
        }
        return st;
    }

    // Lists the newest accounts first. The ban flag is computed from banned_users for each row, so
    // it needs no column of its own in users.
    util::Result<std::vector<AdminUserRow>> users(Page page) override {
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
            // The order here must follow the SELECT list above; is_banned arrives as 0 or 1.
            out.push_back({r.text(0), r.text(1), r.int64(2), r.int64(3), r.time(4), r.time(5), r.int64(6) != 0});
        }
        return out;
    }

    // Returns one entry per files row, so content held under one hash by two owners appears twice,
    // each time with the same report count. That count takes in reports of any status, closed ones
    // too.
    util::Result<std::vector<AdminFileRow>> files(Page page, const std::string& storage_type,
                                                  const std::string& access_level) override {
        std::string sql =
            "SELECT f.hash, f.original_name, f.size, f.storage_type, f.access_level, "
            "COALESCE(f.owner_pubkey, '') as owner_pubkey, f.created_at, f.access_count, "
            "COALESCE((SELECT COUNT(*) FROM content_reports WHERE file_hash = f.hash), 0) as report_count "
            "FROM files f WHERE 1=1";
        // Unused filters bind an empty text that the condition ignores, so one statement
        // serves every combination.
        sql += " AND (? = '' OR f.storage_type = ?) AND (? = '' OR f.access_level = ?)";
        sql += " ORDER BY f.created_at DESC LIMIT ? OFFSET ?";
        // Each filter is bound twice, once for the test for empty text and once for the
        // comparison, because every ? takes its own argument.
        auto rows = db_->query(sql, storage_type, storage_type, access_level, access_level, page.limit, page.offset);
        if (!rows) return util::Error("Failed to query files");
        std::vector<AdminFileRow> out;
        out.reserve(rows->size());
        for (const Row& r : *rows) {
            if (r.size() != 9) return util::Error("Failed to scan file");
            // A NULL storage type or access level is shown as kStorageTorrent or kAccessPublic.
            out.push_back({r.text(0), r.text(1), r.int64(2), r.is_null(3) ? std::string(kStorageTorrent) : r.text(3),
                           r.is_null(4) ? std::string(kAccessPublic) : r.text(4), r.text(5), r.time(6), r.int64(7),
                           r.int64(8)});
        }
        return out;
    }

    // A reporter can have one pending report per file. A second one for the same hash gives
    // already_open; once the first is closed, a new one is accepted.
    util::Result<NewReport> create_report(const std::string& file_hash, const std::string& reporter_pubkey,
                                          const std::string& reason, TimePoint now) override {
        // The file test and the one-open-report test run in the insert itself, so two reports
        // sent at once cannot both pass them.
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to create report", tx.error());
        auto added = tx->changes(
            "INSERT INTO content_reports (file_hash, reporter_pubkey, reason, status, created_at) "
            "SELECT ?, ?, ?, 'pending', ? WHERE EXISTS(SELECT 1 FROM files WHERE hash = ?) "
            "AND NOT EXISTS(SELECT 1 FROM content_reports WHERE file_hash = ? AND reporter_pubkey = ? "
            "AND status = 'pending')",
            file_hash, reporter_pubkey, reason, format_time(now), file_hash, file_hash, reporter_pubkey);
        if (!added) return util::wrap("failed to create report", added.error());
        // No inserted row means that one of the two conditions failed. Testing the file again
        // tells which, and since this transaction still holds the write lock, the answer fits what
        // the insert saw. The return then drops the transaction, which has changed nothing.
        if (*added == 0) {
            auto file = tx->query_row("SELECT EXISTS(SELECT 1 FROM files WHERE hash = ?)", file_hash);
            if (!file) return util::wrap("failed to create report", file.error());
            const bool exists = *file && (*file)->int64(0) != 0;
            return NewReport{exists ? ReportOutcome::already_open : ReportOutcome::file_not_found, 0};
        }
        // SQLite keeps the last row id per connection, so it has to be read through tx and before
        // any other insert.
        auto id = tx->query_row("SELECT last_insert_rowid()");
        if (!id || !*id) return util::wrap("failed to create report", id ? util::Error("no row id") : id.error());
        const int64_t report_id = (*id)->int64(0);
        if (auto s = tx->commit(); !s) return util::wrap("failed to create report", s.error());
        return NewReport{ReportOutcome::created, report_id};
    }

    // An empty status lists all reports. The id orders reports created within the same second,
    // which keeps pages stable.
    util::Result<std::vector<ContentReportRow>> reports(Page page, const std::string& status) override {
        auto rows = db_->query(std::string(kReportColumns) +
                                   " WHERE 1=1 AND (? = '' OR cr.status = ?) ORDER BY cr.created_at DESC, cr.id DESC "
                                   "LIMIT ? OFFSET ?",
                               status, status, page.limit, page.offset);
        if (!rows) return util::Error("Failed to query reports");
        std::vector<ContentReportRow> out;
        out.reserve(rows->size());
        for (const Row& r : *rows) {
            if (r.size() != 9) return util::Error(util::Errc::corrupt, "Failed to scan report");
            out.push_back(scan_report(r));
        }
        return out;
    }

    // An unknown id is an empty optional, not an error, so callers have to tell three outcomes
    // apart.
    util::Result<std::optional<ContentReportRow>> get_report(int64_t id) override {
        auto row = db_->query_row(std::string(kReportColumns) + " WHERE cr.id = ?", id);
        if (!row) return util::wrap("failed to get report", row.error());
        if (!*row) return std::optional<ContentReportRow>{};
        return std::optional(scan_report(**row));
    }

    // Moves a pending report to the given status and records the action. Returns false when the id
    // is unknown or the report is no longer pending.
    util::Result<bool> close_report(int64_t id, std::string_view status, const AdminActionEntry& audit,
                                    TimePoint now) override {
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to resolve report", tx.error());
        // The status test inside the update lets just the first of two closers succeed. The second
        // changes 0 rows, gets false and writes no audit row.
        auto changed =
            tx->changes("UPDATE content_reports SET status = ? WHERE id = ? AND status = 'pending'", status, id);
        if (!changed) return util::wrap("failed to resolve report", changed.error());
        if (*changed == 0) return false;
        if (auto s = log_action(*tx, audit, format_time(now)); !s)
            return util::wrap("failed to resolve report", s.error());
        if (auto s = tx->commit(); !s) return util::wrap("failed to resolve report", s.error());
        return true;
    }

    // Never waits. A null lease without an error means that another clean-up holds the lock;
    // otherwise the caller keeps the lease for as long as its clean-up runs.
    util::Result<std::unique_ptr<CleanupLease>> try_lock_cleanups() override {
        std::unique_lock held(cleanup_mu_, std::try_to_lock);
        if (!held.owns_lock()) return std::unique_ptr<CleanupLease>();
        return std::unique_ptr<CleanupLease>(std::make_unique<LocalLease>(std::move(held)));
    }

    // Groups by hash and tests the newest row, so content counts as old only when all its rows are
    // older than the cutoff. With uploads 90 and 10 days old and a cutoff 30 days back, the hash
    // is not returned. MIN merely picks one name and one size per group.
    util::Result<std::vector<OldFileCandidate>> old_files(TimePoint cutoff) override {
        auto rows = db_->query(
            "SELECT hash, MIN(original_name), MIN(size) FROM files GROUP BY hash HAVING MAX(created_at) < ? "
            "ORDER BY MAX(created_at) ASC",
            format_time(cutoff));
        if (!rows) return util::wrap("failed to query old files", rows.error());
        std::vector<OldFileCandidate> out;
        out.reserve(rows->size());
        for (const Row& r : *rows) out.push_back({r.text(0), r.text(1), r.int64(2)});
        return out;
    }

    // Finds users without files or a ban whose last login lies before the cutoff. A NULL
    // last_login fails the comparison and keeps the user out. The list is a snapshot, so
    // delete_inactive_user has to decide again for each key.
    util::Result<std::vector<InactiveUserCandidate>> inactive_users(TimePoint cutoff) override {
        auto rows = db_->query(
            "SELECT u.pubkey, COALESCE(u.display_name, '') FROM users u WHERE u.last_login < ? AND u.file_count = 0 "
            "AND NOT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = u.pubkey)",
            format_time(cutoff));
        if (!rows) return util::wrap("failed to query inactive users", rows.error());
        std::vector<InactiveUserCandidate> out;
        out.reserve(rows->size());
        for (const Row& r : *rows) out.push_back({r.text(0), r.text(1)});
        return out;
    }

    // Expects the cutoff that was used for the candidates. False means the user no longer
    // qualifies or is already gone, and nothing has changed.
    util::Result<bool> delete_inactive_user(const std::string& pubkey, TimePoint cutoff) override {
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to delete user", tx.error());
        // The conditions are tested again: the user may have logged in or been banned since
        // the candidates were read.
        auto removed = tx->changes(
            "DELETE FROM users WHERE pubkey = ? AND last_login < ? AND file_count = 0 "
            "AND NOT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = users.pubkey)",
            pubkey, format_time(cutoff));
        if (!removed) return util::wrap("failed to delete user", removed.error());
        if (*removed == 0) return false;
        // Runs only after the user row was removed, and in the same transaction, so a user who is
        // kept also keeps their sessions.
        if (auto s = tx->exec("DELETE FROM sessions WHERE pubkey = ?", pubkey); !s)
            return util::wrap("failed to delete user sessions", s.error());
        if (auto s = tx->commit(); !s) return util::wrap("failed to delete user", s.error());
        return true;
    }

    // Lists each chunk hash that has at least one row whose file is gone. The same chunk may also
    // belong to a living file: if X is used by deleted file A and existing file B, X is returned
    // here.
    util::Result<std::vector<ChunkFile>> orphaned_chunks() override {
        auto rows = db_->query(
            "SELECT c.chunk_hash, MAX(c.size) FROM chunks c LEFT JOIN files f ON c.file_hash = f.hash "
            "WHERE f.hash IS NULL GROUP BY c.chunk_hash");
        if (!rows) return util::wrap("failed to query orphaned chunks", rows.error());
        std::vector<ChunkFile> out;
        out.reserve(rows->size());
        for (const Row& r : *rows) out.push_back({r.text(0), r.int64(1)});
        return out;
    }

    // Removes just the rows whose file is missing and returns their number. In the example of
    // chunk X, the row of A goes and the row of B stays.
    util::Result<int64_t> delete_orphaned_chunk_rows(const std::string& chunk_hash) override {
        auto n = db_->changes(
            "DELETE FROM chunks WHERE chunk_hash = ? AND NOT EXISTS(SELECT 1 FROM files WHERE hash = chunks.file_hash)",
            chunk_hash);
        if (!n) return util::wrap("failed to delete orphaned chunk", n.error());
        return *n;
    }

    // Tells whether any row still names the chunk, whatever its file. After the orphaned rows are
    // deleted, true means that another file still uses it, as B does with X.
    util::Result<bool> chunk_listed(const std::string& chunk_hash) override {
        auto row = db_->query_row("SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = ?)", chunk_hash);
        if (!row) return util::wrap("failed to query chunks", row.error());
        return *row && (*row)->int64(0) != 0;
    }

private:
    // The audit row inside a transaction that makes the change it records.
    static util::Status log_action(Tx& tx, const AdminActionEntry& e, const std::string& now) {
        // Has to run on tx: through db_ the row would not be part of the caller's commit or
        // rollback.
        if (auto s = tx.exec(kInsertAction, e.AdminPubkey, e.ActionType, e.TargetID, e.Reason, now); !s)
            return util::wrap("failed to log admin action", s.error());
        return util::ok();
    }

    std::shared_ptr<DB> db_;
    std::mutex cleanup_mu_;  // held by the running clean-up's lease
};

}  // namespace

// The store shares ownership of db, so the DB object lives at least as long as the store.
std::shared_ptr<AdminStore> new_sqlite_admin_store(std::shared_ptr<DB> db) {
    return std::make_shared<SqliteAdminStore>(std::move(db));
}

}  // namespace storage
