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
    util::Status LogAdminAction(const AdminActionEntry& entry) { return store_->LogAction(entry, now_()); }
    util::Result<std::vector<AdminActionRow>> GetAdminActions(Page page, const std::string& admin_pubkey) {
        return store_->Actions(page, admin_pubkey);
    }

    // ---- bans ----
    util::Result<bool> IsBanned(const std::string& pubkey) { return store_->IsBanned(pubkey); }
    // The ban, the removal of the user's sessions and the audit row commit together, so the
    // ban holds from the next request on (in every process) and is never left unaudited.
    util::Status BanUser(const std::string& user_pubkey, const AdminActionEntry& audit) {
        return store_->Ban(user_pubkey, audit, now_());
    }
    util::Status UnbanUser(const std::string& user_pubkey, const AdminActionEntry& audit) {
        return store_->Unban(user_pubkey, audit, now_());
    }

    // ---- statistics and listings ----
    util::Result<AdminStatsRow> Stats() { return store_->Stats(); }
    util::Result<std::vector<AdminUserRow>> Users(Page page) { return store_->Users(page); }
    util::Result<std::vector<AdminFileRow>> Files(Page page, const std::string& storage_type,
                                                  const std::string& access_level) {
        return store_->Files(page, storage_type, access_level);
    }

    // ---- reports ----
    util::Result<NewReport> CreateReport(const std::string& file_hash, const std::string& reporter_pubkey,
                                         const std::string& reason) {
        return store_->CreateReport(file_hash, reporter_pubkey, reason, now_());
    }
    util::Result<std::vector<ContentReportRow>> Reports(Page page, const std::string& status) {
        return store_->Reports(page, status);
    }
    util::Result<std::optional<ContentReportRow>> GetReport(int64_t id) { return store_->GetReport(id); }
    util::Result<bool> CloseReport(int64_t id, std::string_view status, const AdminActionEntry& audit) {
        return store_->CloseReport(id, status, audit, now_());
    }

    // ---- clean-ups ----
    // Null while another clean-up runs (anywhere the metadata database is shared).
    util::Result<std::unique_ptr<CleanupLease>> TryLockCleanups() { return store_->TryLockCleanups(); }
    util::Result<std::vector<OldFileCandidate>> OldFiles(TimePoint cutoff) { return store_->OldFiles(cutoff); }
    util::Result<std::vector<InactiveUserCandidate>> InactiveUsers(TimePoint cutoff) {
        return store_->InactiveUsers(cutoff);
    }
    util::Result<bool> DeleteInactiveUser(const std::string& pubkey, TimePoint cutoff) {
        return store_->DeleteInactiveUser(pubkey, cutoff);
    }
    util::Result<std::vector<ChunkFile>> OrphanedChunks() { return store_->OrphanedChunks(); }
    util::Result<int64_t> DeleteOrphanedChunkRows(const std::string& chunk_hash) {
        return store_->DeleteOrphanedChunkRows(chunk_hash);
    }
    // Stored chunks that no chunks row lists and that were last modified before cutoff (so
    // an upload placing its chunks is never among them).
    util::Result<std::vector<ChunkFile>> StrayChunkFiles(std::chrono::system_clock::time_point cutoff);

private:
    Backend& backend_;
    std::shared_ptr<AdminStore> store_;
    Clock now_;
};

}  // namespace storage
