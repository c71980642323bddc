// Candidate queries of the administrative clean-ups. Each reads its whole candidate list
// before the caller deletes anything, so no deletion runs while a query's rows are open.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "crypto/hash.h"
#include "storage/admin_index.h"
#include "storage/db.h"
#include "storage/fs.h"

namespace storage {

// Lists files created strictly before cutoff, oldest first.
util::Result<std::vector<OldFileCandidate>> AdminIndex::OldFiles(TimePoint cutoff) {
    auto rows = db_->query("SELECT hash, original_name, size FROM files WHERE created_at < ? ORDER BY created_at ASC",
                           format_time(cutoff));
    if (!rows) return util::wrap("failed to query old files", rows.error());
    std::vector<OldFileCandidate> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back({r.text(0), r.text(1), r.int64(2)});
    return out;
}

// A user qualifies with a last login before cutoff, no files and no ban. A NULL last_login never
// compares as less, so such a user is not listed.
util::Result<std::vector<InactiveUserCandidate>> AdminIndex::InactiveUsers(TimePoint cutoff) {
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

// Removes the user and their sessions in one transaction, so neither goes without the other. False
// means that the user no longer met the conditions, or was already gone, and nothing was changed.
util::Result<bool> AdminIndex::DeleteInactiveUser(const std::string& pubkey, TimePoint cutoff) {
    auto tx = db_->begin(DB::Mode::immediate);
    if (!tx) return util::wrap("failed to delete user", tx.error());
    // The conditions are tested again: the user may have logged in or been banned since the
    // candidates were read.
    auto removed = tx->changes(
        "DELETE FROM users WHERE pubkey = ? AND last_login < ? AND file_count = 0 "
        "AND NOT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = users.pubkey)",
        pubkey, format_time(cutoff));
    if (!removed) return util::wrap("failed to delete user", removed.error());
    // Returning here leaves the sessions alone: a user who was kept must stay logged in.
    if (*removed == 0) return false;
    if (auto s = tx->exec("DELETE FROM sessions WHERE pubkey = ?", pubkey); !s)
        return util::wrap("failed to delete user sessions", s.error());
    if (auto s = tx->commit(); !s) return util::wrap("failed to delete user", s.error());
    return true;
}

// Finds chunk rows whose file row is gone, one result per chunk hash however many such rows name
// it. A chunk listed by deleted file A and by existing file B is returned too, because A's row
// alone qualifies; a result therefore does not prove that the chunk's content is unused.
util::Result<std::vector<ChunkFile>> AdminIndex::OrphanedChunks() {
    auto rows = db_->query(
        "SELECT c.chunk_hash, MAX(c.size) FROM chunks c LEFT JOIN files f ON c.file_hash = f.hash "
        "WHERE f.hash IS NULL GROUP BY c.chunk_hash");
    if (!rows) return util::wrap("failed to query orphaned chunks", rows.error());
    std::vector<ChunkFile> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back({r.text(0), r.int64(1)});
    return out;
}

// Deletes just the rows whose file is missing and returns how many went. In the example of files A
// and B, A's row is deleted and B's stays, so B can still find its chunk.
util::Result<int64_t> AdminIndex::DeleteOrphanedChunkRows(const std::string& chunk_hash) {
    auto n = db_->changes(
        "DELETE FROM chunks WHERE chunk_hash = ? AND NOT EXISTS(SELECT 1 FROM files WHERE hash = chunks.file_hash)",
        chunk_hash);
    if (!n) return util::wrap("failed to delete orphaned chunk", n.error());
    return *n;
}

util::Result<std::vector<ChunkFile>> AdminIndex::StrayChunkFiles(std::chrono::system_clock::time_point cutoff) {
    // One indexed look-up per chunk keeps memory to the strays, however many chunks there are.
    std::vector<ChunkFile> out;
    // Carries a look-up error out of the callback, which itself can only return whether to go on.
    util::Status failed;
    auto listed = backend_.ForEachStoredChunk([&](const StoredContent& c) {
        // Tested before the query, so a recent chunk costs no look-up. One modified exactly at
        // cutoff counts as recent.
        if (c.modified >= cutoff) return true;
        auto row = db_->query_row("SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = ?)", c.hash);
        if (!row) {
            failed = util::wrap("failed to query chunks", row.error());
            return false;
        }
        // Only a definite 0 makes a chunk a stray; an empty result is not taken as proof.
        if (*row && (*row)->int64(0) == 0) out.push_back({c.hash, c.size});
        return true;
    });
    if (!listed) return util::wrap("failed to list chunk directory", listed.error());
    // A Status tests false when it holds an error, so this is the case of a failed look-up. The
    // strays found so far are then discarded instead of being returned as a full list.
    if (!failed) return failed.error();
    return out;
}

}  // namespace storage
