// Deleting files. The database change commits first; only then are the content files it
// released removed, so a failed delete leaves everything readable.
#include <unistd.h>

#include <cerrno>
#include <set>

#include "crypto/hash.h"
#include "log/log.h"
#include "storage/fs.h"
#include "storage/storage.h"

namespace storage {
namespace {

// Removes a content file; an absent file is fine, other failures are logged.
void remove_content(const std::string& dir, const std::string& name, std::string_view what) {
    if (!crypto::is_lower_hex(name, 64)) return;
    std::string path = fs::join(dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        logx::logf("Warning: failed to delete {} file {}: {}", what, name,
                   fs::errno_error("remove", path, errno).message());
}

}  // namespace

util::Status Backend::DeleteUserFile(const std::string& file_hash, const std::string& owner_pubkey) {
    return deleteFile(file_hash, &owner_pubkey);
}

util::Status Backend::AdminDeleteFile(const std::string& file_hash) {
    return deleteFile(file_hash, nullptr);
}

util::Status Backend::deleteFile(const std::string& file_hash, const std::string* owner_pubkey) {
    RowWrite write(rows_, file_hash);
    auto m = GetFileMetadata(file_hash);
    if (!m) return m.error();
    if (!*m) return util::Error("file not found");
    const FileMetadata& meta = **m;
    if (owner_pubkey && meta.OwnerPubkey != *owner_pubkey)
        return util::Error("permission denied: not file owner");

    std::lock_guard lock(content_mu_);
    auto tx = db_->begin(DB::Mode::immediate);
    if (!tx) return util::wrap("failed to begin transaction", tx.error());

    std::vector<std::string> released_chunks;
    const bool is_torrent = meta.StorageType == kStorageTorrent;
    const bool is_blob = meta.StorageType == kStorageBlob;
    if (is_torrent) {
        auto rows = tx->query("SELECT chunk_hash FROM chunks WHERE file_hash = ? ORDER BY chunk_index",
                              file_hash);
        if (!rows) return util::wrap("failed to get chunk hashes",
                                     util::wrap("failed to query chunks", rows.error()));
        std::set<std::string> seen;
        for (const auto& r : *rows) {
            std::string h = r.text(0);
            if (!seen.insert(h).second) continue;
            auto others = tx->query_row(
                "SELECT COUNT(*) FROM chunks WHERE chunk_hash = ? AND file_hash <> ?", h, file_hash);
            if (!others) return util::wrap("failed to get chunk hashes", others.error());
            if (*others && (*others)->int64(0) == 0) released_chunks.push_back(std::move(h));
        }
        if (auto s = tx->exec("DELETE FROM chunks WHERE file_hash = ?", file_hash); !s)
            return util::wrap("failed to delete chunk metadata", s.error());
    } else if (is_blob) {
        if (auto s = tx->exec("DELETE FROM blobs WHERE hash = ?", file_hash); !s)
            return util::wrap("failed to delete blob metadata", s.error());
    }
    if (!owner_pubkey)
        if (auto s = tx->exec("DELETE FROM content_reports WHERE file_hash = ?", file_hash); !s)
            return util::wrap("failed to delete content reports", s.error());
    if (auto s = tx->exec("DELETE FROM files WHERE hash = ?", file_hash); !s)
        return util::wrap("failed to delete file metadata", s.error());
    if (auto s = tx->commit(); !s) return util::wrap("failed to commit transaction", s.error());

    for (const auto& h : released_chunks) remove_content(chunkDir_, h, "chunk");
    if (is_blob) remove_content(blobDir_, file_hash, "blob");
    return util::OK();
}

util::Result<bool> Backend::RemoveChunkIfUnreferenced(const std::string& chunk_hash) {
    if (!crypto::is_lower_hex(chunk_hash, 64)) return false;
    std::lock_guard lock(content_mu_);
    auto row = db_->query_row("SELECT COUNT(*) FROM chunks WHERE chunk_hash = ?", chunk_hash);
    if (!row) return util::wrap("failed to check chunk references", row.error());
    if (*row && (*row)->int64(0) > 0) return false;
    std::string path = fs::join(chunkDir_, chunk_hash);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return fs::errno_error("remove", path, errno);
    }
    return true;
}

}  // namespace storage
