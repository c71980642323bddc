// Content reports: users report a file, administrators list the reports and resolve them by
// dismissing the report or deleting the file.
#include "admin/admin.h"
#include "admin/admin_json.h"
#include "admin/admin_parse.h"
#include "http/api_errors.h"
#include "http/json_response.h"
#include "middleware/auth.h"

namespace admin {
namespace {

// Handles the life of a content report, from a user filing it to an administrator closing it.
// report_file validates the hash and the reason, checks that the user may read the file, and then
// creates the report through the index. reports lists them by page and status. resolve_report
// accepts only a pending report and either dismisses it or deletes the file. The limit here counts
// characters, not bytes, so it is compared with count_characters.
constexpr std::size_t kMaxReasonCharacters = 500;

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    // For two spaces, "spam" and a space, first is 2 and the last kept index is 5, so 5 - 2 + 1 =
    // 4 characters are taken. The early return above guarantees that the second search finds
    // something.
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Validation comes before any storage access, and the access check comes before create_report, so
// a report is created only by a user who may read the file.
void AdminHandlers::report_file(http::ResponseWriter& w, http::Request& req) {
    const std::string user = middleware::GetUser(req);
    if (user.empty()) return http::plain_error(w, "Unauthorized", 401);
    const std::string hash = req.var("hash");
    if (auto s = http::validateFileHash(hash); !s)
        return http::writeErrorResponse(w, http::ErrInvalidFileHash, s.error().message());
    auto body = decode_object_body(req);
    // Stays empty both when the body is not a JSON object and when reason is not text, so one
    // check covers the two. A missing or null reason arrives as "" and is refused further down as
    // required.
    std::optional<std::string> reason;
    if (body) reason = text_member(*body, "reason");
    if (!reason) return http::writeError(w, 400, "Invalid request body", "", "validation_error");
    *reason = trimmed(*reason);
    if (reason->empty()) return http::writeError(w, 400, "Reason is required", "", "validation_error");
    // Measured after trimming, so surrounding blanks do not use up the limit.
    if (count_characters(*reason) > kMaxReasonCharacters)
        return http::writeError(w, 400, "Reason is too long", "reason must be at most 500 characters",
                                "validation_error");

    // A file the caller may not read is reported as absent, as the download would be.
    auto allowed = files_.CheckFileAccess(hash, user);
    // An empty result means the check itself failed, which is a server error; a result holding
    // false means access was denied.
    if (!allowed) return http::writeError(w, 500, "Failed to create report", "", "internal_error");
    if (!*allowed) return http::writeErrorResponse(w, http::ErrFileNotFound, "");
    auto made = index_.create_report(hash, user, *reason);
    if (!made) return http::writeError(w, 500, "Failed to create report", "", "internal_error");
    // Only created leaves the switch and reaches the 201 reply. file_not_found has to be handled
    // even after the access check, since the file can disappear between the two calls.
    switch (made->outcome) {
        case storage::AdminIndex::ReportOutcome::file_not_found:
            return http::writeErrorResponse(w, http::ErrFileNotFound, "");
        case storage::AdminIndex::ReportOutcome::already_open:
            return http::writeError(w, 409, "Report already open", "you already have an open report on this file",
                                    "conflict_error");
        case storage::AdminIndex::ReportOutcome::created:
            break;
    }
    http::write_json(w, 201, json::Value{{"id", made->id}, {"message", "Report submitted"}, {"success", true}});
}

void AdminHandlers::reports(http::ResponseWriter& w, http::Request& req, const std::string& admin) {
    auto rows = index_.reports({parse_limit(req.query_value("limit")), parse_offset(req.query_value("offset"))},
                               req.query_value("status"));
    if (!rows) {
        // Corrupt stored data gets its own plain-text message; other query failures get a JSON
        // object.
        if (rows.error().code() == util::Errc::corrupt) return http::plain_error(w, "Failed to scan report", 500);
        return http::write_json(w, 500, json::Value{{"error", "Failed to query reports"}, {"success", false}});
    }
    (void)auth_.LogAdminAction(admin, "view_reports", "", "Admin viewed content reports");
    // Stays null when no report matches, so the reply is then null and not an empty array.
    json::Value list = nullptr;
    for (const auto& r : *rows)
        list.push_back(json::Value{{"id", r.ID},
                                   {"file_hash", r.FileHash},
                                   {"reporter_pubkey", r.ReporterPubkey},
                                   {"reason", r.Reason},
                                   {"status", r.Status},
                                   {"created_at", format_time(r.CreatedAt)},
                                   {"file_name", r.FileName},
                                   {"file_size", r.FileSize},
                                   {"file_owner", r.file_owner}});
    http::write_json(w, 200, list);
}

// Closes one pending report by the action in the body. The action is checked before the report is
// looked up, so a bad request costs no query. The result of get_report has two levels: a failed
// lookup gives 500, a successful one that found nothing gives 404.
void AdminHandlers::resolve_report(http::ResponseWriter& w, http::Request& req, const std::string& admin) {
    auto id = parse_decimal(req.var("id"));
    if (!id || *id <= 0) return http::plain_error(w, "Invalid report id", 400);
    auto body = decode_object_body(req);
    std::optional<std::string> action;
    if (body) action = text_member(*body, "action");
    if (!action) return http::plain_error(w, "Invalid request body", 400);
    if (*action != "dismiss" && *action != "delete") return http::plain_error(w, "Invalid action", 400);

    auto report = index_.get_report(*id);
    if (!report) return http::plain_error(w, "Failed to resolve report", 500);
    if (!*report) return http::plain_error(w, "Report not found", 404);
    // Stops a report from being resolved twice, and above all keeps a delete from running on
    // behalf of a report that was already dismissed.
    if ((*report)->Status != storage::kReportPending) return http::plain_error(w, "Report already resolved", 409);
    const std::string target = std::to_string(*id);

    if (*action == "delete") {
        // Deleting the file removes its reports with it; the audit rows keep the record.
        auto meta = files_.GetFileMetadata((*report)->FileHash);
        if (!meta) return http::plain_error(w, "Failed to resolve report", 500);
        // When the file still exists, two audit rows are written: delete_file under the file's
        // hash, carrying the report's number and reason, and resolve_report under the report's id.
        // Searching by either target thus finds the deletion.
        if (*meta) {
            if (auto s = files_.AdminDeleteFile((*report)->FileHash); !s)
                return http::plain_error(w, "Failed to delete file", 500);
            (void)auth_.LogAdminAction(admin, "delete_file", (*report)->FileHash,
                                       delete_reason(**meta, "Report " + target + ": " + (*report)->Reason));
            (void)auth_.LogAdminAction(admin, "resolve_report", target,
                                       "Deleted the reported file " + (*report)->FileHash.substr(0, 8));
        } else {
            // The file went already: closing the report is all that is left.
            auto closed = index_.close_report(*id, storage::kReportResolved,
                                              {admin, "resolve_report", target, "Reported file was already gone"});
            if (!closed) return http::plain_error(w, "Failed to resolve report", 500);
            // The status was pending when read above, but another administrator may have closed
            // the report since. A false result from close_report reports that case as the same
            // 409.
            if (!*closed) return http::plain_error(w, "Report already resolved", 409);
        }
    } else {
        // The audit entry is handed over together with the status change, so there is no separate
        // LogAdminAction call on this path.
        auto closed =
            index_.close_report(*id, storage::kReportDismissed, {admin, "resolve_report", target, "Dismissed report"});
        if (!closed) return http::plain_error(w, "Failed to resolve report", 500);
        if (!*closed) return http::plain_error(w, "Report already resolved", 409);
    }
    http::write_json(w, 200,
                     json::Value{{"action", *action}, {"id", *id}, {"message", "Report resolved"}, {"success", true}});
}

}  // namespace admin
