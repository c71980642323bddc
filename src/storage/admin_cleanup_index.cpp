// Candidate queries of the administrative clean-ups. Each reads its whole candidate list
// before the caller deletes anything, so no deletion runs while a query's rows are open.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "crypto/hash.h"
#include "storage/admin_index.h"
#include "storage/fs.h"

namespace storage {

util::Result<std::vector<OldFileCandidate>> AdminIndex::OldFiles(TimePoint cutoff) {
    auto rows = db_->query("SELECT hash, original_name, size FROM files WHERE created_at < ? ORDER BY created_at ASC",
                           format_time(cutoff));
    if (!rows) return util::wrap("failed to query old files", rows.error());
    std::vector<OldFileCandidate> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back({r.text(0), r.text(1), r.int64(2)});
    return out;
}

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
    if (*removed == 0) return false;
    if (auto s = tx->exec("DELETE FROM sessions WHERE pubkey = ?", pubkey); !s)
        return util::wrap("failed to delete user sessions", s.error());
    if (auto s = tx->commit(); !s) return util::wrap("failed to delete user", s.error());
    return true;
}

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

util::Result<int64_t> AdminIndex::DeleteOrphanedChunkRows(const std::string& chunk_hash) {
    auto n = db_->changes(
        "DELETE FROM chunks WHERE chunk_hash = ? AND NOT EXISTS(SELECT 1 FROM files WHERE hash = chunks.file_hash)",
        chunk_hash);
    if (!n) return util::wrap("failed to delete orphaned chunk", n.error());
    return *n;
}

util::Result<std::vector<ChunkFile>> AdminIndex::StrayChunkFiles(std::chrono::system_clock::time_point cutoff) {
    const std::string& dir = backend_.chunk_dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return util::wrap("failed to list chunk directory", fs::errno_error("open", dir, errno));
    // One indexed look-up per file keeps memory to the strays, however many chunks there are.
    std::vector<ChunkFile> out;
    const auto cutoff_s = std::chrono::system_clock::to_time_t(cutoff);
    util::Status failed;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!crypto::is_lower_hex(name, 64)) continue;
        struct stat st {};
        if (::stat(fs::join(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtime >= cutoff_s) continue;
        auto listed = db_->query_row("SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = ?)", name);
        if (!listed) {
            failed = util::wrap("failed to query chunks", listed.error());
            break;
        }
        if (*listed && (*listed)->int64(0) == 0) out.push_back({std::move(name), static_cast<int64_t>(st.st_size)});
    }
    ::closedir(d);
    if (!failed) return failed.error();
    return out;
}

}  // namespace storage
