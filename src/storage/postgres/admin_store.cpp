// The administration tables in PostgreSQL, shared by every process of a deployment. Each
// change that must hold together is one transaction; what SQLite gets from serialized
// writers comes here from row locks, a unique index and an advisory lock:
//   - a ban and a second ban of the same key meet on the primary key (the second finds it);
//   - a report locks its file's row against a delete and meets other open reports of the
//     same reporter on a partial unique index;
//   - a clean-up holds a session-level advisory lock on a connection of its own, so a
//     second one anywhere is refused, and a process that dies releases it with its
//     connection.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "log/log.h"
#include "storage/admin_store.h"
#include "storage/postgres/pool.h"

namespace storage {
namespace {

// With the schema's hash as the second key, installations that share a database in
// schemas of their own do not block each other's clean-ups.
constexpr int kCleanupLock = 0x516c6e43;

// The five parameters are bound by position: admin, action, target, reason, then the time. Both
// log_action and log_in use this text, so a change of the column order must be made in both
// argument lists.
const std::string kInsertAction =
    "INSERT INTO admin_actions (admin_pubkey, action_type, target_id, reason, \"timestamp\") VALUES ($1, $2, $3, $4, " +
    pg_at(5) + ")";

// A report refers to content by hash, and files can hold one row per owner of that hash, so the
// lateral subquery picks the oldest row and a report appears once however many owners there are.
// The LEFT JOIN keeps reports whose file is gone; they come back with an empty name and owner and
// a size of 0. The text ends after the join so that each caller can append its own WHERE.
const std::string kReportColumns =
    "SELECT cr.id, cr.file_hash, COALESCE(cr.reporter_pubkey, ''), COALESCE(cr.reason, ''), "
    "COALESCE(cr.status, 'pending'), " +
    pg_micros_of("cr.created_at") +
    ", COALESCE(f.original_name, ''), COALESCE(f.size, 0), COALESCE(f.owner_pubkey, '') "
    "FROM content_reports cr LEFT JOIN LATERAL (SELECT original_name, size, owner_pubkey FROM files "
    "WHERE hash = cr.file_hash ORDER BY created_at LIMIT 1) f ON true";

// Reads the columns by position in the order of kReportColumns: 0 to 4 are the report's own texts
// and id, 5 is its creation time, 6 to 8 come from the file. A column added in the middle of that
// SELECT shifts the indexes after it here.
ContentReportRow scan_report(const pqxx::row& r) {
    return {pg_num(r[0]),          pg_text(r[1]), pg_text(r[2]), pg_text(r[3]), pg_text(r[4]),
            pg_time(pg_num(r[5])), pg_text(r[6]), pg_num(r[7]),  pg_text(r[8])};
}

// The limit and offset as PostgreSQL takes them: no limit is the largest one.
int64_t limit_of(Page p) { return p.limit < 0 ? INT64_MAX : p.limit; }
// PostgreSQL refuses a negative OFFSET, so -5 becomes 0 and gives the first page.
int64_t offset_of(Page p) { return std::max<int64_t>(0, p.offset); }

// The listings answer with their own short texts; what went wrong goes to the log.
template <class T>
util::Result<T> or_text(util::Result<T> r, const char* text) {
    if (r) return r;
    // The detailed message is kept in the log alone; the caller gets a new error built from the
    // text, so an error code set further down does not reach it.
    logx::logf("Warning: {}", r.error().message());
    return util::Error(text);
}

// The audit row inside the transaction of the change it records.
util::Status log_in(pqxx::work& w, const AdminActionEntry& e, TimePoint now) {
    // The failure becomes a returned error so that the callers leave before their commit; w then
    // rolls back when it is destroyed, and a ban cannot remain without its audit row. A lost
    // connection is not a sql_error in libpqxx and leaves this function as an exception.
    try {
        w.exec_params(kInsertAction, e.AdminPubkey, e.ActionType, e.TargetID, e.Reason, pg_micros(now));
    } catch (const pqxx::sql_error& x) {
        return util::Error(std::string("failed to log admin action: ") + x.what());
    }
    return util::ok();
}

// Holds both halves of the clean-up lock for as long as it lives: the store's mutex against this
// process, the connection's advisory lock against the others. The mutex is a member of the store,
// so the store must outlive the lease, and as with any std::mutex the thread that took it has to
// be the one that lets it go.
class PgLease final : public CleanupLease {
public:
    PgLease(std::unique_lock<std::mutex> local, std::unique_ptr<pqxx::connection> c)
        : local_(std::move(local)), conn_(std::move(c)) {}
    // Closing the connection releases the lock.
    ~PgLease() override = default;

private:
    // Members are destroyed in reverse order, so conn_ closes before local_ unlocks. The other way
    // round, a new attempt in this process could get the mutex while the old connection still held
    // the database lock, and be refused.
    std::unique_lock<std::mutex> local_;
    std::unique_ptr<pqxx::connection> conn_;
};

// Reads go through pool_->read as single statements; changes of several statements go through
// pool_->run with a pqxx::work of their own. In those, a return before commit() destroys the work
// and rolls everything back, which is how the refusals below leave nothing behind.
class PgAdminStore final : public AdminStore {
public:
    explicit PgAdminStore(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

    // Writes an audit row by itself, tied to no other change. A change that must not exist without
    // its audit row calls log_in inside its own transaction instead.
    util::Status log_action(const AdminActionEntry& e, TimePoint now) override {
        return pool_->write("failed to log admin action", kInsertAction, e.AdminPubkey, e.ActionType, e.TargetID,
                            e.Reason, pg_micros(now));
    }

    util::Result<std::vector<AdminActionRow>> actions(Page page, const std::string& admin_pubkey) override {
        return pool_->read<std::vector<AdminActionRow>>("failed to query admin actions", [&](pqxx::nontransaction& n) {
            // An empty admin_pubkey turns the filter off. Rows with the same timestamp are ordered
            // by id, so the order is fixed and a page boundary between them neither repeats nor
            // skips one.
            auto rows =
                n.exec_params("SELECT id, admin_pubkey, action_type, COALESCE(target_id, ''), COALESCE(reason, ''), " +
                                  pg_micros_of("\"timestamp\"") +
                                  " FROM admin_actions WHERE ($1 = '' OR admin_pubkey = $1) "
                                  "ORDER BY \"timestamp\" DESC, id DESC LIMIT $2 OFFSET $3",
                              admin_pubkey, limit_of(page), offset_of(page));
            std::vector<AdminActionRow> out;
            out.reserve(rows.size());
            for (const auto& r : rows)
                out.push_back(
                    {pg_num(r[0]), pg_text(r[1]), pg_text(r[2]), pg_text(r[3]), pg_text(r[4]), pg_time(pg_num(r[5]))});
            return out;
        });
    }

    util::Result<bool> is_banned(const std::string& pubkey) override {
        return pool_->read<bool>("failed to check ban status", [&](pqxx::nontransaction& n) {
            // EXISTS gives one row holding true or false even for an unknown key, so [0][0] needs
            // no check for an empty result.
            return n.exec_params("SELECT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = $1)", pubkey)[0][0]
                .as<bool>();
        });
    }

    util::Status ban(const std::string& user_pubkey, const AdminActionEntry& audit, TimePoint now) override {
        return done(pool_->run<bool>("failed to ban user", [&](pqxx::connection& c) -> util::Result<bool> {
            pqxx::work w(c);
            // The insert itself is the test for an existing ban: on a conflict DO NOTHING reports
            // 0 affected rows, and a ban of the same key still in progress is waited for. A
            // separate SELECT before the insert would leave a gap between the test and the write.
            auto added =
                w.exec_params("INSERT INTO banned_users (pubkey, banned_by, reason, banned_at) VALUES ($1, $2, $3, " +
                                  pg_at(4) + ") ON CONFLICT (pubkey) DO NOTHING",
                              user_pubkey, audit.AdminPubkey, audit.Reason, pg_micros(now));
            if (added.affected_rows() == 0) return util::Error(util::Errc::exists, "user is already banned");
            // The user's sessions go in the same transaction, so there is no moment at which the
            // ban is visible while the old sessions still exist.
            w.exec_params("DELETE FROM sessions WHERE pubkey = $1", user_pubkey);
            if (auto s = log_in(w, audit, now); !s) return s.error();
            w.commit();
            return true;
        }));
    }

    util::Status unban(const std::string& user_pubkey, const AdminActionEntry& audit, TimePoint now) override {
        return done(pool_->run<bool>("failed to unban user", [&](pqxx::connection& c) -> util::Result<bool> {
            pqxx::work w(c);
            // The count of deleted rows decides: of two concurrent unbans one deletes the row, the
            // other gets 0 and answers not_found without a second audit row. Sessions removed by
            // the ban are not brought back.
            auto removed = w.exec_params("DELETE FROM banned_users WHERE pubkey = $1", user_pubkey);
            if (removed.affected_rows() == 0) return util::Error(util::Errc::not_found, "user is not banned");
            if (auto s = log_in(w, audit, now); !s) return s.error();
            w.commit();
            return true;
        }));
    }

    util::Result<AdminStatsRow> Stats() override {
        AdminStatsRow st;
        // Each entry pairs a query with the field it fills and the text used on failure. The file
        // counts are of rows, one per owner, while total_storage takes one size per hash: two
        // owners of the same 5 MB file add 2 to total_files but 5 MB to the storage. SUM may widen
        // its result to NUMERIC, hence the cast, and is null on an empty table, hence the
        // COALESCE.
        const struct {
            const char* sql;
            int64_t* out;
            const char* failure;
        } counts[] = {
            {"SELECT COUNT(*) FROM files", &st.total_files, "Failed to get file count"},
            {"SELECT COUNT(*) FROM users", &st.total_users, "Failed to get user count"},
            {"SELECT COALESCE(SUM(size), 0)::BIGINT FROM (SELECT MIN(size) AS size FROM files GROUP BY hash) c",
             &st.total_storage, "Failed to get storage total"},
            {"SELECT COUNT(*) FROM banned_users", &st.banned_users, "Failed to get banned users count"},
            {"SELECT COUNT(*) FROM content_reports WHERE status = 'pending'", &st.pending_reports,
             "Failed to get pending reports count"},
            {"SELECT COUNT(*) FROM files WHERE created_at > clock_timestamp() - interval '1 day'",
             &st.recent_uploads24h, "Failed to get recent uploads count"},
        };
        // Each query is a read of its own, so the figures can come from slightly different
        // moments. The first failure ends the loop and its error is returned in place of a partly
        // filled st.
        for (const auto& q : counts) {
            auto n = or_text(
                pool_->read<int64_t>(q.failure, [&](pqxx::nontransaction& t) { return pg_num(t.exec(q.sql)[0][0]); }),
                q.failure);
            if (!n) return n.error();
            *q.out = *n;
        }
        return st;
    }

    util::Result<std::vector<AdminUserRow>> users(Page page) override {
        return or_text(pool_->read<std::vector<AdminUserRow>>(
                           "failed to query users",
                           [&](pqxx::nontransaction& n) {
                               // The pubkey breaks ties between users created at the same instant,
                               // which keeps the order fixed from one page to the next. The ban
                               // flag is worked out from banned_users at query time, so it needs
                               // no upkeep in ban and unban.
                               auto rows = n.exec_params(
                                   "SELECT u.pubkey, COALESCE(u.display_name, ''), COALESCE(u.file_count, 0), "
                                   "COALESCE(u.storage_used, 0), " +
                                       pg_micros_of("u.last_login") + ", " + pg_micros_of("u.created_at") +
                                       ", EXISTS(SELECT 1 FROM banned_users WHERE pubkey = u.pubkey) FROM users u "
                                       "ORDER BY u.created_at DESC, u.pubkey DESC LIMIT $1 OFFSET $2",
                                   limit_of(page), offset_of(page));
                               std::vector<AdminUserRow> out;
                               out.reserve(rows.size());
                               for (const auto& r : rows)
                                   out.push_back({pg_text(r[0]), pg_text(r[1]), pg_num(r[2]), pg_num(r[3]),
                                                  pg_time(pg_num(r[4])), pg_time(pg_num(r[5])), r[6].as<bool>()});
                               return out;
                           }),
                       "Failed to query users");
    }

    util::Result<std::vector<AdminFileRow>> files(Page page, const std::string& storage_type,
                                                  const std::string& access_level) override {
        // The listing has one row per owner's record, so content held by three owners appears
        // three times. Each of those rows shows the same report count, because reports are counted
        // by hash, whatever their status.
        return or_text(
            pool_->read<std::vector<AdminFileRow>>(
                "failed to query files",
                [&](pqxx::nontransaction& n) {
                    // An empty filter matches every row, so one statement serves every combination.
                    auto rows = n.exec_params(
                        "SELECT f.hash, f.original_name, f.size, COALESCE(f.storage_type, 'torrent'), "
                        "COALESCE(f.access_level, 'public'), COALESCE(f.owner_pubkey, ''), " +
                            pg_micros_of("f.created_at") +
                            ", COALESCE(f.access_count, 0), "
                            "(SELECT COUNT(*) FROM content_reports WHERE file_hash = f.hash) FROM files f "
                            "WHERE ($1 = '' OR f.storage_type = $1) AND ($2 = '' OR f.access_level = $2) "
                            "ORDER BY f.created_at DESC, f.hash DESC LIMIT $3 OFFSET $4",
                        storage_type, access_level, limit_of(page), offset_of(page));
                    std::vector<AdminFileRow> out;
                    out.reserve(rows.size());
                    for (const auto& r : rows)
                        out.push_back({pg_text(r[0]), pg_text(r[1]), pg_num(r[2]), pg_text(r[3]), pg_text(r[4]),
                                       pg_text(r[5]), pg_time(pg_num(r[6])), pg_num(r[7]), pg_num(r[8])});
                    return out;
                }),
            "Failed to query files");
    }

    util::Result<NewReport> create_report(const std::string& file_hash, const std::string& reporter_pubkey,
                                          const std::string& reason, TimePoint now) override {
        return pool_->run<NewReport>("failed to create report", [&](pqxx::connection& c) -> util::Result<NewReport> {
            // The row lock taken below lasts until w ends, so it covers the insert as well.
            // Reports of one file do not hold each other up at this point, since KEY SHARE locks
            // are compatible with one another.
            pqxx::work w(c);
            // A delete locks the row for update: the report waits for it and then finds no
            // file, or the delete waits for the report and removes it with the file.
            if (w.exec_params("SELECT 1 FROM files WHERE hash = $1 FOR KEY SHARE", file_hash).empty())
                return NewReport{ReportOutcome::file_not_found, 0};
            // The unique index covers pending reports only, so the same reporter can report a file
            // again once the earlier report is closed. On a conflict nothing is inserted and
            // RETURNING gives no row, which is how an open report is recognised.
            auto id = w.exec_params(
                "INSERT INTO content_reports (file_hash, reporter_pubkey, reason, status, created_at) "
                "VALUES ($1, $2, $3, 'pending', " +
                    pg_at(4) +
                    ") ON CONFLICT (file_hash, reporter_pubkey) WHERE status = 'pending' DO NOTHING RETURNING id",
                file_hash, reporter_pubkey, reason, pg_micros(now));
            // The id is 0 because no report was made; leaving without a commit also gives up the
            // lock on the file's row.
            if (id.empty()) return NewReport{ReportOutcome::already_open, 0};
            w.commit();
            return NewReport{ReportOutcome::created, pg_num(id[0][0])};
        });
    }

    util::Result<std::vector<ContentReportRow>> reports(Page page, const std::string& status) override {
        return or_text(pool_->read<std::vector<ContentReportRow>>(
                           "failed to query reports",
                           [&](pqxx::nontransaction& n) {
                               // An empty status lists reports of every status. The id settles the
                               // order of reports made at the same instant, so pages stay
                               // consistent.
                               auto rows = n.exec_params(
                                   kReportColumns +
                                       " WHERE ($1 = '' OR cr.status = $1) ORDER BY cr.created_at DESC, cr.id DESC "
                                       "LIMIT $2 OFFSET $3",
                                   status, limit_of(page), offset_of(page));
                               std::vector<ContentReportRow> out;
                               out.reserve(rows.size());
                               for (const auto& r : rows) out.push_back(scan_report(r));
                               return out;
                           }),
                       "Failed to query reports");
    }

    util::Result<std::optional<ContentReportRow>> get_report(int64_t id) override {
        return pool_->read<std::optional<ContentReportRow>>("failed to get report", [&](pqxx::nontransaction& n) {
            auto rows = n.exec_params(kReportColumns + " WHERE cr.id = $1", id);
            // An unknown id is a successful result with an empty optional; errors are kept for a
            // failed query.
            return rows.empty() ? std::optional<ContentReportRow>{} : std::optional(scan_report(rows[0]));
        });
    }

    util::Result<bool> close_report(int64_t id, std::string_view status, const AdminActionEntry& audit,
                                    TimePoint now) override {
        return pool_->run<bool>("failed to resolve report", [&](pqxx::connection& c) -> util::Result<bool> {
            pqxx::work w(c);
            // The status test in the WHERE lets only the first of two closers through: the second
            // waits for the row, tests it again once the first has committed, and changes nothing.
            auto changed = w.exec_params("UPDATE content_reports SET status = $1 WHERE id = $2 AND status = 'pending'",
                                         std::string(status), id);
            // False covers both an unknown id and a report already closed, and in neither case is
            // an audit row written.
            if (changed.affected_rows() == 0) return false;
            if (auto s = log_in(w, audit, now); !s) return util::wrap("failed to resolve report", s.error());
            w.commit();
            return true;
        });
    }

    util::Result<std::unique_ptr<CleanupLease>> try_lock_cleanups() override {
        // A clean-up of this process already running needs no round trip to refuse.
        std::unique_lock local(local_mu_, std::try_to_lock);
        // A null lease without an error means that a clean-up is already running, here or, further
        // down, in another process. Errors are kept for a connection or query that failed.
        if (!local.owns_lock()) return std::unique_ptr<CleanupLease>();
        // An advisory lock of this kind belongs to the session that took it. On a pooled
        // connection it would stay held after the connection went back for other work, and its end
        // could not be tied to the end of the lease.
        auto conn = pool_->connect_apart();
        if (!conn) return util::wrap("failed to lock clean-ups", conn.error());
        try {
            // pg_try_advisory_lock answers at once instead of waiting. The lock outlives n, which
            // ends with this block, because the session holds it. If the answer is false, conn and
            // local are released on return.
            pqxx::nontransaction n(**conn);
            if (!n.exec_params("SELECT pg_try_advisory_lock($1, hashtext(current_schema()))", kCleanupLock)[0][0]
                     .as<bool>())
                return std::unique_ptr<CleanupLease>();
        } catch (const std::exception& e) {
            return util::Error(std::string("failed to lock clean-ups: ") + e.what());
        }
        return std::unique_ptr<CleanupLease>(std::make_unique<PgLease>(std::move(local), std::move(*conn)));
    }

    util::Result<std::vector<OldFileCandidate>> old_files(TimePoint cutoff) override {
        return pool_->read<std::vector<OldFileCandidate>>("failed to query old files", [&](pqxx::nontransaction& n) {
            // Grouping by hash judges content by its newest record: with records of day 1 and day
            // 40 and a cut-off at day 30, MAX is day 40 and the content is no candidate.
            // MIN(original_name) just picks one of what may be several names.
            auto rows = n.exec_params(
                "SELECT hash, MIN(original_name), MIN(size) FROM files GROUP BY hash "
                "HAVING MAX(created_at) < " +
                    pg_at(1) + " ORDER BY MAX(created_at) ASC, hash ASC",
                pg_micros(cutoff));
            std::vector<OldFileCandidate> out;
            out.reserve(rows.size());
            for (const auto& r : rows) out.push_back({pg_text(r[0]), pg_text(r[1]), pg_num(r[2])});
            return out;
        });
    }

    util::Result<std::vector<InactiveUserCandidate>> inactive_users(TimePoint cutoff) override {
        return pool_->read<std::vector<InactiveUserCandidate>>(
            "failed to query inactive users", [&](pqxx::nontransaction& n) {
                // The alias given to inactive() must match the one in the FROM clause, and the 1
                // must be the position of the cut-off among the arguments.
                auto rows =
                    n.exec_params("SELECT u.pubkey, COALESCE(u.display_name, '') FROM users u " + inactive("u", 1),
                                  pg_micros(cutoff));
                std::vector<InactiveUserCandidate> out;
                out.reserve(rows.size());
                for (const auto& r : rows) out.push_back({pg_text(r[0]), pg_text(r[1])});
                return out;
            });
    }

    util::Result<bool> delete_inactive_user(const std::string& pubkey, TimePoint cutoff) override {
        return pool_->run<bool>("failed to delete user", [&](pqxx::connection& c) {
            pqxx::work w(c);
            // The conditions are tested again: the user may have logged in or been banned
            // since the candidates were read.
            auto removed = w.exec_params("DELETE FROM users " + inactive("users", 1) + " AND pubkey = $2",
                                         pg_micros(cutoff), pubkey);
            // False means that the user no longer meets the conditions or is already gone; the
            // sessions are then left as they are.
            if (removed.affected_rows() == 0) return util::Result<bool>(false);
            w.exec_params("DELETE FROM sessions WHERE pubkey = $1", pubkey);
            w.commit();
            return util::Result<bool>(true);
        });
    }

    util::Result<std::vector<ChunkFile>> orphaned_chunks() override {
        return pool_->read<std::vector<ChunkFile>>("failed to query orphaned chunks", [&](pqxx::nontransaction& n) {
            // A chunk row is orphaned when its file_hash has no row in files. The same chunk may
            // also belong to an existing file: if X is listed under a deleted file A and an
            // existing file B, X is returned here, delete_orphaned_chunk_rows removes A's row
            // only, and chunk_listed still answers true.
            auto rows = n.exec(
                "SELECT c.chunk_hash, MAX(c.size) FROM chunks c LEFT JOIN files f ON c.file_hash = f.hash "
                "WHERE f.hash IS NULL GROUP BY c.chunk_hash ORDER BY c.chunk_hash");
            std::vector<ChunkFile> out;
            out.reserve(rows.size());
            for (const auto& r : rows) out.push_back({pg_text(r[0]), pg_num(r[1])});
            return out;
        });
    }

    util::Result<int64_t> delete_orphaned_chunk_rows(const std::string& chunk_hash) override {
        return pool_->run<int64_t>("failed to delete orphaned chunk", [&](pqxx::connection& c) {
            pqxx::work w(c);
            // The missing file is tested again inside the DELETE, so rows whose file has been
            // stored since orphaned_chunks ran are kept. The result is the number of rows removed,
            // which may be 0.
            auto removed = w.exec_params(
                "DELETE FROM chunks WHERE chunk_hash = $1 AND NOT EXISTS(SELECT 1 FROM files WHERE hash = "
                "chunks.file_hash)",
                chunk_hash);
            w.commit();
            return util::Result<int64_t>(static_cast<int64_t>(removed.affected_rows()));
        });
    }

    util::Result<bool> chunk_listed(const std::string& chunk_hash) override {
        return pool_->read<bool>("failed to query chunks", [&](pqxx::nontransaction& n) {
            return n.exec_params("SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = $1)", chunk_hash)[0][0]
                .as<bool>();
        });
    }

private:
    // The condition of an inactive user on table alias t, with the cut-off as parameter $n.
    static std::string inactive(const std::string& t, int n) {
        // The text t goes into the SQL as it is, so it must be a fixed name from this code and
        // never input. A null last_login or file_count makes the whole condition null, and such a
        // user is not chosen.
        return "WHERE " + t + ".last_login < " + pg_at(n) + " AND " + t +
               ".file_count = 0 AND NOT EXISTS(SELECT 1 FROM banned_users b WHERE b.pubkey = " + t + ".pubkey)";
    }
    // run() needs a value type, so the changes without a result return a bool that is dropped
    // here. The error is passed on unchanged, which lets a caller tell exists or not_found from a
    // failure.
    static util::Status done(util::Result<bool> r) {
        if (!r) return r.error();
        return util::ok();
    }

    std::shared_ptr<PgPool> pool_;
    std::mutex local_mu_;  // held by this process's running clean-up
};

}  // namespace

std::shared_ptr<AdminStore> new_pg_admin_store(std::shared_ptr<PgPool> pool) {
    return std::make_shared<PgAdminStore>(std::move(pool));
}

}  // namespace storage
