// Content reports: created by users, listed and closed by administrators.
#include "storage/admin_index.h"
#include "storage/db.h"

namespace storage {
namespace {

// scan_report reads these columns by position, so a change in their number or order must be made
// there too, and in the count that Reports checks. The LEFT JOIN keeps a report listed after its
// file row is gone.
constexpr const char* kReportColumns =
    "SELECT cr.id, cr.file_hash, cr.reporter_pubkey, cr.reason, cr.status, cr.created_at, "
    "f.original_name, f.size, f.owner_pubkey FROM content_reports cr LEFT JOIN files f ON cr.file_hash = f.hash";

// A NULL status reads as pending.
ContentReportRow scan_report(const Row& r) {
    return {r.int64(0), r.text(1), r.text(2), r.text(3), r.is_null(4) ? std::string(kReportPending) : r.text(4),
            r.time(5),  r.text(6), r.int64(7), r.text(8)};
}

}  // namespace

// Returns created with the new id, or one of two refusals with id 0. A reporter can have one
// pending report per file; once it is closed, the same reporter may report that file again.
util::Result<AdminIndex::NewReport> AdminIndex::CreateReport(const std::string& file_hash,
                                                             const std::string& reporter_pubkey,
                                                             const std::string& reason) {
    // The file test and the one-open-report test run in the insert itself, so two reports
    // sent at once cannot both pass them.
    auto tx = db_->begin(DB::Mode::immediate);
    if (!tx) return util::wrap("failed to create report", tx.error());
    // The placeholders are bound in order: four for the new row, one for the file test, two for
    // the open-report test. That is why file_hash is passed three times.
    auto added = tx->changes(
        "INSERT INTO content_reports (file_hash, reporter_pubkey, reason, status, created_at) "
        "SELECT ?, ?, ?, 'pending', ? WHERE EXISTS(SELECT 1 FROM files WHERE hash = ?) "
        "AND NOT EXISTS(SELECT 1 FROM content_reports WHERE file_hash = ? AND reporter_pubkey = ? "
        "AND status = 'pending')",
        file_hash, reporter_pubkey, reason, format_time(now_()), file_hash, file_hash, reporter_pubkey);
    if (!added) return util::wrap("failed to create report", added.error());
    // No row was added, so one of the two tests failed. Asking for the file again tells which; the
    // immediate transaction holds the write lock, so the answer cannot have changed since the
    // insert.
    if (*added == 0) {
        auto file = tx->query_row("SELECT EXISTS(SELECT 1 FROM files WHERE hash = ?)", file_hash);
        if (!file) return util::wrap("failed to create report", file.error());
        const bool exists = *file && (*file)->int64(0) != 0;
        return NewReport{exists ? ReportOutcome::already_open : ReportOutcome::file_not_found, 0};
    }
    // Read inside the transaction, before another insert on this connection could replace the
    // value.
    auto id = tx->query_row("SELECT last_insert_rowid()");
    if (!id || !*id) return util::wrap("failed to create report", id ? util::Error("no row id") : id.error());
    const int64_t report_id = (*id)->int64(0);
    if (auto s = tx->commit(); !s) return util::wrap("failed to create report", s.error());
    return NewReport{ReportOutcome::created, report_id};
}

// An empty status lists reports of every status. The id breaks ties between equal creation times,
// so that rows keep a fixed order from one page to the next.
util::Result<std::vector<ContentReportRow>> AdminIndex::Reports(Page page, const std::string& status) {
    auto rows = db_->query(std::string(kReportColumns) +
                               " WHERE 1=1 AND (? = '' OR cr.status = ?) ORDER BY cr.created_at DESC, cr.id DESC "
                               "LIMIT ? OFFSET ?",
                           status, status, page.limit, page.offset);
    if (!rows) return util::Error("Failed to query reports");
    std::vector<ContentReportRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
        if (r.size() != 9) return util::Error("Failed to scan report");
        out.push_back(scan_report(r));
    }
    return out;
}

// An unknown id is a success holding an empty optional, which callers can tell from a failed
// query.
util::Result<std::optional<ContentReportRow>> AdminIndex::GetReport(int64_t id) {
    auto row = db_->query_row(std::string(kReportColumns) + " WHERE cr.id = ?", id);
    if (!row) return util::wrap("failed to get report", row.error());
    if (!*row) return std::optional<ContentReportRow>{};
    return std::optional(scan_report(**row));
}

// Closes a pending report and writes its audit row in the same transaction, so a failure to log
// also leaves the report open.
util::Result<bool> AdminIndex::CloseReport(int64_t id, std::string_view status, const AdminActionEntry& audit) {
    auto tx = db_->begin(DB::Mode::immediate);
    if (!tx) return util::wrap("failed to resolve report", tx.error());
    auto changed = tx->changes("UPDATE content_reports SET status = ? WHERE id = ? AND status = 'pending'", status, id);
    if (!changed) return util::wrap("failed to resolve report", changed.error());
    // The id is unknown or the report is already closed. If two administrators close one report,
    // the second gets false and no second audit row is written.
    if (*changed == 0) return false;
    if (auto s = logAction(*tx, audit, format_time(now_())); !s) return util::wrap("failed to resolve report", s.error());
    if (auto s = tx->commit(); !s) return util::wrap("failed to resolve report", s.error());
    return true;
}

}  // namespace storage
