// The clean-up operations and their endpoint. Each reads all its candidates first, then
// deletes them one by one through the store's safe paths; a candidate whose deletion fails
// is skipped and not counted, and what was deleted before a failure stays deleted.
#include "admin/admin.h"
#include "admin/admin_json.h"
#include "admin/admin_parse.h"
#include "http/json_response.h"
#include "log/log.h"

#include <algorithm>

namespace admin {

Cleaner::Cleaner(storage::AdminIndex& index, FileIndex& files, Clock now)
    : index_(index), files_(files),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

namespace {

// An empty list is written as null.
json::Value list_or_null(std::vector<std::string> items) {
    if (items.empty()) return nullptr;
    return json::Value(std::move(items));
}

}  // namespace

util::Result<json::Value> Cleaner::CleanupOldFiles(std::chrono::nanoseconds age) {
    const auto cutoff = now_() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
    auto candidates = index_.old_files(cutoff);
    if (!candidates) return candidates.error();
    int64_t count = 0, total = 0;
    std::vector<std::string> names;
    for (const auto& f : *candidates) {
        if (!files_.AdminDeleteFile(f.Hash)) continue;
        ++count;
        total += f.Size;
        names.push_back(f.Name + " (" + f.Hash.substr(0, 8) + ")");
    }
    return json::Value{{"deleted_count", count}, {"total_size", total}, {"files", list_or_null(std::move(names))}};
}

util::Result<json::Value> Cleaner::CleanupOrphanedChunks() {
    auto orphans = index_.orphaned_chunks();
    if (!orphans) return orphans.error();
    auto strays = index_.stray_chunk_files(now_() - kStrayChunkAge);
    if (!strays) return strays.error();

    int64_t count = 0, freed = 0, stray_count = 0;
    std::vector<std::string> removed;
    auto remove_file = [&](const storage::ChunkFile& c) {
        auto gone = files_.remove_chunk_if_unreferenced(c.Hash);
        if (!gone) logx::logf("Warning: failed to delete chunk file {}: {}", c.Hash, gone.error().message());
        return gone && *gone;
    };
    // Rows first: a chunk file goes only once no row lists it, and a live file that shares
    // the chunk keeps both its rows and the file.
    for (const auto& c : *orphans) {
        auto rows = index_.delete_orphaned_chunk_rows(c.Hash);
        if (!rows) continue;
        ++count;
        removed.push_back(c.Hash.substr(0, 8));
        if (remove_file(c)) freed += c.Size;
    }
    for (const auto& c : *strays) {
        if (!remove_file(c)) continue;
        ++stray_count;
        freed += c.Size;
    }
    return json::Value{{"deleted_count", count},
                       {"chunks", list_or_null(std::move(removed))},
                       {"stray_files", stray_count},
                       {"bytes_freed", freed}};
}

util::Result<json::Value> Cleaner::CleanupInactiveUsers(int64_t days) {
    // Past this the cut-off is earlier than any login; the bound keeps the time arithmetic exact.
    constexpr int64_t kMaxDays = 1000000;
    const auto cutoff = now_() - std::chrono::hours(24) * std::min(days, kMaxDays);
    auto candidates = index_.inactive_users(cutoff);
    if (!candidates) return candidates.error();
    int64_t count = 0;
    std::vector<std::string> names;
    for (const auto& u : *candidates) {
        auto gone = index_.delete_inactive_user(u.Pubkey, cutoff);
        if (!gone || !*gone) continue;
        ++count;
        names.push_back(u.DisplayName.empty() ? u.Pubkey.substr(0, 8) + "..." : u.DisplayName);
    }
    return json::Value{{"deleted_count", count}, {"users", list_or_null(std::move(names))}};
}

void AdminHandlers::cleanup(http::ResponseWriter& w, http::Request& req, const std::string& admin) {
    auto body = decode_object_body(req);
    if (!body) return http::plain_error(w, "Invalid request body", 400);
    auto operation = text_member(*body, "operation");
    auto max_age = text_member(*body, "max_age");
    if (!operation || !max_age) return http::plain_error(w, "Invalid request body", 400);

    std::optional<std::chrono::nanoseconds> age;
    if (*operation == "old_files") {
        age = parse_max_age(*max_age);
        if (!age) return http::plain_error(w, "Invalid max_age format", 400);
    } else if (*operation != "orphaned_chunks" && *operation != "inactive_users") {
        return http::plain_error(w, "Invalid cleanup operation", 400);
    }

    // One clean-up at a time, across every process sharing the metadata database: a second
    // one is refused rather than queued.
    auto running = index_.try_lock_cleanups();
    if (!running) return http::plain_error(w, "Cleanup failed: " + running.error().message(), 500);
    if (!*running) return http::plain_error(w, "Cleanup already running", 409);
    util::Result<json::Value> result = util::Error("");
    if (*operation == "old_files")
        result = cleanups_.CleanupOldFiles(*age);
    else if (*operation == "orphaned_chunks")
        result = cleanups_.CleanupOrphanedChunks();
    else
        result = cleanups_.CleanupInactiveUsers(parse_inactive_days(*max_age));
    running->reset();
    if (!result) return http::plain_error(w, "Cleanup failed: " + result.error().message(), 500);

    (void)auth_.LogAdminAction(admin, "cleanup", *operation, "Executed cleanup operation: " + *operation);
    http::write_json(w, 200, json::Value{{"operation", *operation}, {"result", std::move(*result)}, {"success", true}});
}

}  // namespace admin
