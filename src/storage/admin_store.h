// The administration tables in the metadata database: the audit log (admin_actions), bans
// (banned_users), content reports, the statistics and listings of the admin API and the
// candidate queries of the clean-ups. One implementation per metadata database; AdminIndex
// is what the admin package calls. Every value reaches SQL as a bound parameter. Safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file_index.h"
#include "util/result.h"

namespace storage {

struct AdminActionRow {
    int64_t ID = 0;
    std::string AdminPubkey;
    std::string ActionType;
    std::string TargetID;
    std::string Reason;
    TimePoint Timestamp;
};

// One audit row to write; stored with empty texts as "" (never NULL).
struct AdminActionEntry {
    std::string AdminPubkey;
    std::string ActionType;
    std::string TargetID;
    std::string Reason;
};

struct AdminStatsRow {
    int64_t total_files = 0, total_users = 0, total_storage = 0, banned_users = 0, pending_reports = 0,
            recent_uploads24h = 0;
};

struct AdminUserRow {
    std::string Pubkey;
    std::string DisplayName;
    int64_t FileCount = 0;
    int64_t StorageUsed = 0;
    TimePoint LastLogin;
    TimePoint CreatedAt;
    bool is_banned = false;
};

struct AdminFileRow {
    std::string Hash;
    std::string Name;
    int64_t Size = 0;
    std::string StorageType;
    std::string AccessLevel;
    std::string OwnerPubkey;
    TimePoint CreatedAt;
    int64_t AccessCount = 0;
    int64_t report_count = 0;
};

inline constexpr std::string_view kReportPending = "pending";
inline constexpr std::string_view kReportDismissed = "dismissed";
inline constexpr std::string_view kReportResolved = "resolved";

// A report with the reported file's name, size and owner ("", 0, "" once the file is gone).
struct ContentReportRow {
    int64_t ID = 0;
    std::string FileHash;
    std::string ReporterPubkey;
    std::string Reason;
    std::string Status;
    TimePoint CreatedAt;
    std::string FileName;
    int64_t FileSize = 0;
    std::string file_owner;
};

enum class ReportOutcome { created, file_not_found, already_open };
struct NewReport {
    ReportOutcome outcome = ReportOutcome::created;
    int64_t id = 0;
};

struct OldFileCandidate {
    std::string Hash;
    std::string Name;
    int64_t Size = 0;
};
struct InactiveUserCandidate {
    std::string Pubkey;
    std::string DisplayName;
};
struct ChunkFile {
    std::string Hash;
    int64_t Size = 0;
};

// Held while a clean-up runs; released when destroyed.
class CleanupLease {
public:
    virtual ~CleanupLease() = default;
};

class AdminStore {
public:
    virtual ~AdminStore() = default;

    // ---- audit log ----
    // Error "failed to log admin action: <cause>".
    virtual util::Status log_action(const AdminActionEntry& entry, TimePoint now) = 0;
    // Newest first (ties by id); an empty admin_pubkey means every administrator. Errors
    // "failed to query admin actions: <cause>", "failed to scan admin action: <cause>".
    virtual util::Result<std::vector<AdminActionRow>> actions(Page page, const std::string& admin_pubkey) = 0;

    // ---- bans ----
    virtual util::Result<bool> is_banned(const std::string& pubkey) = 0;
    // One transaction: the ban row, the removal of every session of the user and the audit
    // row. Errors "failed to check ban status: <cause>", "user is already banned", "failed to
    // ban user: <cause>", "failed to log admin action: <cause>".
    virtual util::Status ban(const std::string& user_pubkey, const AdminActionEntry& audit, TimePoint now) = 0;
    // Errors "failed to unban user: <cause>", "user is not banned", "failed to log admin action: <cause>".
    virtual util::Status unban(const std::string& user_pubkey, const AdminActionEntry& audit, TimePoint now) = 0;

    // ---- statistics and listings ----
    // Fails with the text of the first count that failed ("Failed to get file count", ...).
    virtual util::Result<AdminStatsRow> Stats() = 0;
    // Newest first. Errors "Failed to query users", "Failed to scan user".
    virtual util::Result<std::vector<AdminUserRow>> users(Page page) = 0;
    // Newest first; filters apply when not empty. Errors "Failed to query files", "Failed to
    // scan file".
    virtual util::Result<std::vector<AdminFileRow>> files(Page page, const std::string& storage_type,
                                                          const std::string& access_level) = 0;

    // ---- reports ----
    // A pending report, unless the file has no row or this reporter already has a pending
    // report on it; both tests hold against reports and deletes made at the same time.
    // Error "failed to create report: <cause>".
    virtual util::Result<NewReport> create_report(const std::string& file_hash, const std::string& reporter_pubkey,
                                                  const std::string& reason, TimePoint now) = 0;
    // Newest first; filter by status when not empty. Errors "Failed to query reports",
    // Errc::corrupt "Failed to scan report" (a row that does not read as a report).
    virtual util::Result<std::vector<ContentReportRow>> reports(Page page, const std::string& status) = 0;
    virtual util::Result<std::optional<ContentReportRow>> get_report(int64_t id) = 0;
    // Moves a pending report to status and writes the audit row in one transaction; false
    // when the report is no longer pending (or gone). Error "failed to resolve report: <cause>".
    virtual util::Result<bool> close_report(int64_t id, std::string_view status, const AdminActionEntry& audit,
                                            TimePoint now) = 0;

    // ---- clean-ups ----
    // The clean-up lease, or null while another clean-up holds it: within this process for a
    // local database, among every process using the database for a shared one.
    virtual util::Result<std::unique_ptr<CleanupLease>> try_lock_cleanups() = 0;
    // Files created before cutoff, oldest first. Error "failed to query old files: <cause>".
    virtual util::Result<std::vector<OldFileCandidate>> old_files(TimePoint cutoff) = 0;
    // Users who last logged in before cutoff, own no file and are not banned. Error
    // "failed to query inactive users: <cause>".
    virtual util::Result<std::vector<InactiveUserCandidate>> inactive_users(TimePoint cutoff) = 0;
    // Removes the user and their sessions in one transaction when the user still meets the
    // conditions of InactiveUsers; false when they no longer do.
    virtual util::Result<bool> delete_inactive_user(const std::string& pubkey, TimePoint cutoff) = 0;
    // Chunk hashes listed by chunks rows whose file has no files row, with the listed size.
    // Error "failed to query orphaned chunks: <cause>".
    virtual util::Result<std::vector<ChunkFile>> orphaned_chunks() = 0;
    // Deletes the chunks rows of chunk_hash whose file has no files row; the rows of live
    // files that share the chunk stay. The number of rows removed.
    virtual util::Result<int64_t> delete_orphaned_chunk_rows(const std::string& chunk_hash) = 0;
    // Whether any chunks row lists the chunk. Error "failed to query chunks: <cause>".
    virtual util::Result<bool> chunk_listed(const std::string& chunk_hash) = 0;
};

class DB;
class PgPool;
// Over the local metadata database, which must hold the current schema.
std::shared_ptr<AdminStore> new_sqlite_admin_store(std::shared_ptr<DB> db);
// Over the shared PostgreSQL database; the pool has set up the schema.
std::shared_ptr<AdminStore> new_pg_admin_store(std::shared_ptr<PgPool> pool);

}  // namespace storage
