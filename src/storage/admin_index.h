// What the admin package calls: the administration tables of the backend's metadata database
// (the local SQLite file, or PostgreSQL when the metadata is shared), with the clock that
// stamps the audit rows, bans and reports, and the walk over stored chunks that finds the
// ones no row lists. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/admin_store.h"
#include "storage/storage.h"
#include "util/result.h"

namespace storage {

class AdminIndex {
public:
    using Clock = std::function<TimePoint()>;
    using ReportOutcome = storage::ReportOutcome;
    using NewReport = storage::NewReport;
    // The tables of the backend's metadata database; the backend must outlive the index.
    explicit AdminIndex(Backend& backend, Clock now = nullptr);
    AdminIndex(const AdminIndex&) = delete;
    AdminIndex& operator=(const AdminIndex&) = delete;

    // ---- audit log ----
    util::Status LogAdminAction(const AdminActionEntry& entry) { return store_->log_action(entry, now_()); }
    util::Result<std::vector<AdminActionRow>> GetAdminActions(Page page, const std::string& admin_pubkey) {
        return store_->actions(page, admin_pubkey);
    }

    // ---- bans ----
    util::Result<bool> is_banned(const std::string& pubkey) { return store_->is_banned(pubkey); }
    // The ban, the removal of the user's sessions and the audit row commit together, so the
    // ban holds from the next request on (in every process) and is never left unaudited.
    util::Status BanUser(const std::string& user_pubkey, const AdminActionEntry& audit) {
        return store_->ban(user_pubkey, audit, now_());
    }
    util::Status UnbanUser(const std::string& user_pubkey, const AdminActionEntry& audit) {
        return store_->unban(user_pubkey, audit, now_());
    }

    // ---- statistics and listings ----
    util::Result<AdminStatsRow> Stats() { return store_->Stats(); }
    util::Result<std::vector<AdminUserRow>> users(Page page) { return store_->users(page); }
    util::Result<std::vector<AdminFileRow>> files(Page page, const std::string& storage_type,
                                                  const std::string& access_level) {
        return store_->files(page, storage_type, access_level);
    }

    // ---- reports ----
    util::Result<NewReport> create_report(const std::string& file_hash, const std::string& reporter_pubkey,
                                          const std::string& reason) {
        return store_->create_report(file_hash, reporter_pubkey, reason, now_());
    }
    util::Result<std::vector<ContentReportRow>> reports(Page page, const std::string& status) {
        return store_->reports(page, status);
    }
    util::Result<std::optional<ContentReportRow>> get_report(int64_t id) { return store_->get_report(id); }
    util::Result<bool> close_report(int64_t id, std::string_view status, const AdminActionEntry& audit) {
        return store_->close_report(id, status, audit, now_());
    }

    // ---- clean-ups ----
    // Null while another clean-up runs (anywhere the metadata database is shared).
    util::Result<std::unique_ptr<CleanupLease>> try_lock_cleanups() { return store_->try_lock_cleanups(); }
    util::Result<std::vector<OldFileCandidate>> old_files(TimePoint cutoff) { return store_->old_files(cutoff); }
    util::Result<std::vector<InactiveUserCandidate>> inactive_users(TimePoint cutoff) {
        return store_->inactive_users(cutoff);
    }
    util::Result<bool> delete_inactive_user(const std::string& pubkey, TimePoint cutoff) {
        return store_->delete_inactive_user(pubkey, cutoff);
    }
    util::Result<std::vector<ChunkFile>> orphaned_chunks() { return store_->orphaned_chunks(); }
    util::Result<int64_t> delete_orphaned_chunk_rows(const std::string& chunk_hash) {
        return store_->delete_orphaned_chunk_rows(chunk_hash);
    }
    // Stored chunks that no chunks row lists and that were last modified before cutoff (so
    // an upload placing its chunks is never among them).
    util::Result<std::vector<ChunkFile>> stray_chunk_files(std::chrono::system_clock::time_point cutoff);

private:
    Backend& backend_;
    std::shared_ptr<AdminStore> store_;
    Clock now_;
};

}  // namespace storage
