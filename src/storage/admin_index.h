// The administration tables and queries: the audit log (admin_actions), bans (banned_users),
// content reports, the statistics and listings of the admin API, and the candidate queries
// of the clean-ups. Every value reaches SQL as a bound parameter. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.h"
#include "util/result.h"

namespace storage {

class DB;
class Tx;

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
    int64_t TotalFiles = 0, TotalUsers = 0, TotalStorage = 0, BannedUsers = 0, PendingReports = 0,
            RecentUploads24h = 0;
};

struct AdminUserRow {
    std::string Pubkey;
    std::string DisplayName;
    int64_t FileCount = 0;
    int64_t StorageUsed = 0;
    TimePoint LastLogin;
    TimePoint CreatedAt;
    bool IsBanned = false;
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
    int64_t ReportCount = 0;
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
    std::string FileOwner;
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

class AdminIndex {
public:
    using Clock = std::function<TimePoint()>;
    // The backend must outlive the index.
    explicit AdminIndex(Backend& backend, Clock now = nullptr);
    AdminIndex(const AdminIndex&) = delete;
    AdminIndex& operator=(const AdminIndex&) = delete;

    // ---- audit log ----
    // Error "failed to log admin action: %w".
    util::Status LogAdminAction(const AdminActionEntry& entry);
    // Newest first; an empty admin_pubkey means every administrator. Errors "failed to
    // query admin actions: %w", "failed to scan admin action: %w".
    util::Result<std::vector<AdminActionRow>> GetAdminActions(Page page, const std::string& admin_pubkey);

    // ---- bans ----
    util::Result<bool> IsBanned(const std::string& pubkey);
    // One transaction: the ban row, the removal of every session of the user and the audit
    // row, so the ban holds from the next request on and is never left unaudited. Errors
    // "failed to check ban status: %w", "user is already banned", "failed to ban user: %w",
    // "failed to log admin action: %w".
    util::Status BanUser(const std::string& user_pubkey, const AdminActionEntry& audit);
    // Errors "failed to unban user: %w", "user is not banned", "failed to log admin action: %w".
    util::Status UnbanUser(const std::string& user_pubkey, const AdminActionEntry& audit);

    // ---- statistics and listings ----
    // Fails with the text of the first count that failed ("Failed to get file count", ...).
    util::Result<AdminStatsRow> Stats();
    // Errors "Failed to query users", "Failed to scan user".
    util::Result<std::vector<AdminUserRow>> Users(Page page);
    // Filters apply when not empty. Errors "Failed to query files", "Failed to scan file".
    util::Result<std::vector<AdminFileRow>> Files(Page page, const std::string& storage_type,
                                                  const std::string& access_level);

    // ---- reports ----
    enum class ReportOutcome { created, file_not_found, already_open };
    struct NewReport {
        ReportOutcome outcome = ReportOutcome::created;
        int64_t id = 0;
    };
    // A pending report, unless the file has no row or this reporter already has a pending
    // report on it (checked in the same statement). Error "failed to create report: %w".
    util::Result<NewReport> CreateReport(const std::string& file_hash, const std::string& reporter_pubkey,
                                         const std::string& reason);
    // Filter by status when not empty. Errors "Failed to query reports", "Failed to scan report".
    util::Result<std::vector<ContentReportRow>> Reports(Page page, const std::string& status);
    util::Result<std::optional<ContentReportRow>> GetReport(int64_t id);
    // Moves a pending report to status and writes the audit row in one transaction; false
    // when the report is no longer pending (or gone). Error "failed to resolve report: %w".
    util::Result<bool> CloseReport(int64_t id, std::string_view status, const AdminActionEntry& audit);

    // ---- clean-up candidates ----
    // Files created before cutoff, oldest first. Error "failed to query old files: %w".
    util::Result<std::vector<OldFileCandidate>> OldFiles(TimePoint cutoff);
    // Users who last logged in before cutoff, own no file and are not banned. Error
    // "failed to query inactive users: %w".
    util::Result<std::vector<InactiveUserCandidate>> InactiveUsers(TimePoint cutoff);
    // Removes the user and their sessions in one transaction when the user still meets the
    // conditions of InactiveUsers; false when they no longer do.
    util::Result<bool> DeleteInactiveUser(const std::string& pubkey, TimePoint cutoff);
    // Chunk hashes listed by chunks rows whose file has no files row, with the listed size.
    // Error "failed to query orphaned chunks: %w".
    util::Result<std::vector<ChunkFile>> OrphanedChunks();
    // Deletes the chunks rows of chunk_hash whose file has no files row; the rows of live
    // files that share the chunk stay. The number of rows removed.
    util::Result<int64_t> DeleteOrphanedChunkRows(const std::string& chunk_hash);
    // Content-named files of the chunk directory that no chunks row lists and that were last
    // modified before cutoff (so an upload placing its chunks is never among them).
    util::Result<std::vector<ChunkFile>> StrayChunkFiles(std::chrono::system_clock::time_point cutoff);

private:
    // The audit row inside a transaction that makes the change it records.
    util::Status logAction(Tx& tx, const AdminActionEntry& entry, const std::string& now);

    Backend& backend_;
    std::shared_ptr<DB> db_;
    Clock now_;
};

}  // namespace storage
