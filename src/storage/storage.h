// The storage backend: the metadata database and the content store. Files are named by the
// lower-case hex SHA-256 of their content and kept either whole ("blob", in the blob
// directory) or cut into fixed-size chunks ("torrent", chunk files named by their own hash).
//
// Content invariants: a content file's bytes always match its name (files are written under a
// ".tmp-" name, synced and renamed into place); content files are removed only after the
// database change that releases them has committed, and a chunk file only when no files row
// lists it any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "http/http.h"
#include "storage/db.h"
#include "util/result.h"

namespace storage {

inline constexpr std::string_view kStorageBlob = "blob";
inline constexpr std::string_view kStorageTorrent = "torrent";
inline constexpr std::string_view kAccessPublic = "public";
inline constexpr std::string_view kAccessPrivate = "private";
inline constexpr std::string_view kAccessFollowers = "followers";
// Returned by GetFileHashByInfoHash when no row matches.
inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";

struct FileMetadata {
    std::string Hash;
    std::string OriginalName;
    int64_t Size = 0;
    int ChunkCount = 0;
    std::string ContentType;
    std::string StorageType;
    std::string OwnerPubkey;
    std::string AccessLevel;
    TimePoint CreatedAt;
    int64_t AccessCount = 0;
    TimePoint LastAccess;
};

struct ChunkInfo {
    std::string FileHash;
    int ChunkIndex = 0;
    std::string ChunkHash;
    int64_t Size = 0;
    int64_t Offset = 0;
};

struct BlobInfo {
    std::string Hash;
    int64_t Size = 0;
    TimePoint CreatedAt;
    std::string MimeType;
};

// A read-only file as a body stream; closes the file when destroyed.
class FileReader : public http::BodyReader {
public:
    // std::nullopt when the file does not exist.
    static util::Result<std::optional<std::unique_ptr<FileReader>>> open(const std::string& path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    util::Result<std::size_t> read(char* buf, std::size_t n) override;
    int64_t size() const { return size_; }
    int fd() const { return fd_; }

private:
    FileReader(int fd, int64_t size) : fd_(fd), size_(size) {}
    int fd_;
    int64_t size_;
};

struct BlobData {
    std::unique_ptr<FileReader> reader;
    BlobInfo info;
};

// Files rows as lookups last read them, by file hash, bounded to capacity entries. Exact as
// long as every write to the files table erases its row's entry once the write has ended
// (committed or not): a fill whose database read may have overlapped an erase is dropped.
class FileRowCache {
public:
    explicit FileRowCache(std::size_t capacity) : capacity_(capacity) {}
    FileRowCache(const FileRowCache&) = delete;
    FileRowCache& operator=(const FileRowCache&) = delete;

    // Taken before the database read whose row is then handed to put().
    uint64_t ticket() const;
    void put(uint64_t ticket, const FileMetadata& row);
    // Rows are shared and never changed in place; a later put or erase replaces the pointer.
    std::shared_ptr<const FileMetadata> get(const std::string& file_hash) const;
    void erase(const std::string& file_hash);
    std::size_t size() const;

private:
    const std::size_t capacity_;
    // Guards rows_ and erasures_; the innermost lock: nothing else is taken while it is held.
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const FileMetadata>> rows_;
    uint64_t erasures_ = 0;  // erase() calls so far; a ticket is its value at the time
};

class Backend {
public:
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Sees every byte of a stored stream once and in order, on a thread of its own while the
    // store hashes and writes; its last call has returned when the store returns.
    using ContentObserver = std::function<void(std::string_view data)>;

    // Storing. An already stored file hash returns its first record and writes nothing.
    util::Result<FileMetadata> StoreFileWithOwner(http::BodyReader& content,
                                                  const std::string& file_name,
                                                  const std::string& content_type,
                                                  const std::string& owner_pubkey,
                                                  const std::string& access_level,
                                                  const ContentObserver& observe = {});
    util::Result<FileMetadata> StoreBlobAsFileWithOwner(http::BodyReader& content,
                                                        const std::string& file_name,
                                                        const std::string& content_type,
                                                        const std::string& owner_pubkey,
                                                        const std::string& access_level);

    // Reading; a missing row or file is std::nullopt, not an error.
    util::Result<std::optional<FileMetadata>> GetFileMetadata(const std::string& file_hash);
    util::Result<std::vector<ChunkInfo>> GetFileChunks(const std::string& file_hash);
    util::Result<std::vector<std::string>> GetChunkHashes(const std::string& file_hash);
    util::Result<std::optional<std::string>> GetChunkData(const std::string& chunk_hash);
    // Up to length bytes of a chunk from offset (fewer at its end; length < 0: to the end).
    util::Result<std::optional<std::string>> ReadChunkRange(const std::string& chunk_hash,
                                                            int64_t offset, int64_t length);
    // The chunk file opened for reading, for serving ranges of it without copies.
    util::Result<std::optional<std::unique_ptr<FileReader>>> OpenChunk(const std::string& chunk_hash);
    // Counts the access in blobs.access_count; the caller owns the reader.
    util::Result<std::optional<BlobData>> GetBlobData(const std::string& file_hash);
    // The same without counting: no database write, for reads served at volume.
    util::Result<std::optional<BlobData>> OpenBlob(const std::string& file_hash);
    util::Result<std::vector<FileMetadata>> GetUserFiles(const std::string& owner_pubkey);
    struct UserStats {
        int64_t bytes = 0;
        int files = 0;
    };
    util::Result<UserStats> GetUserStats(const std::string& owner_pubkey);

    // Changing. Errors "file not found", "permission denied: not file owner".
    util::Status DeleteUserFile(const std::string& file_hash, const std::string& owner_pubkey);
    util::Status AdminDeleteFile(const std::string& file_hash);
    util::Status UpdateFileAccess(const std::string& file_hash, const std::string& owner_pubkey,
                                  const std::string& access_level);
    // Anonymous requester: empty key. An unknown hash is not allowed and no error.
    util::Result<bool> CheckFileAccess(const std::string& file_hash,
                                       const std::string& requester_pubkey);
    // The file's row from memory when it settles CheckFileAccess as allowed without the
    // database: a row a lookup has cached that is public, or private/followers and owned by
    // the requester. Null means "ask CheckFileAccess", never "denied".
    std::shared_ptr<const FileMetadata> CachedReadableFile(const std::string& file_hash,
                                                   const std::string& requester_pubkey) const;

    util::Result<bool> FileExistsByInfoHash(const std::string& info_hash);
    util::Result<std::string> GetFileHashByInfoHash(const std::string& info_hash);
    util::Status UpdateFileInfoHash(const std::string& file_hash, const std::string& info_hash);

    // Removes a chunk file that no chunks row lists; true when it was removed. For clean-up
    // of orphans: it takes the content lock, so it cannot race a store that is committing.
    util::Result<bool> RemoveChunkIfUnreferenced(const std::string& chunk_hash);

    // Writes to the files table go through the methods above, which keep the row cache exact.
    std::shared_ptr<DB> GetDB() const { return db_; }
    util::Status Close();

    const std::string& chunk_dir() const { return chunkDir_; }
    const std::string& blob_dir() const { return blobDir_; }
    int64_t chunk_size() const { return chunkSize_; }

private:
    friend util::Result<std::shared_ptr<Backend>> NewBackend(const std::string&, const std::string&,
                                                             const std::string&, int64_t,
                                                             const config::Config&);
    Backend(std::shared_ptr<DB> db, std::string chunk_dir, std::string blob_dir, int64_t chunk_size,
            const config::Config& cfg)
        : db_(std::move(db)), chunkDir_(std::move(chunk_dir)), blobDir_(std::move(blob_dir)),
          chunkSize_(chunk_size), config_(cfg) {}

    util::Status deleteFile(const std::string& file_hash, const std::string* owner_pubkey);
    util::Result<std::optional<FileMetadata>> existing(const std::string& file_hash);

    // Erases a file's cached row when it goes out of scope: declared before the write (and
    // before its transaction), so the erase follows the commit or the rollback on every path.
    class RowWrite {
    public:
        RowWrite(FileRowCache& rows, const std::string& file_hash) : rows_(rows), hash_(file_hash) {}
        ~RowWrite() { rows_.erase(hash_); }
        RowWrite(const RowWrite&) = delete;
        RowWrite& operator=(const RowWrite&) = delete;

    private:
        FileRowCache& rows_;
        const std::string& hash_;
    };

    std::shared_ptr<DB> db_;
    std::string chunkDir_;
    std::string blobDir_;
    int64_t chunkSize_;
    config::Config config_;
    // Serializes placing content files plus the commit that references them against the
    // commit of a delete plus the removal of the files it released. Never held while reading
    // an upload stream.
    std::mutex content_mu_;
    // Files rows read by GetFileMetadata; its own lock, taken last (after content_mu_).
    FileRowCache rows_{4096};
};

// Creates the directories (0755) and the database, sets up the schema and runs migrations.
// Errors: "chunk size must be positive: %d", "failed to create chunk directory: %w",
// "failed to create blob directory: %w", "failed to create database directory: %w",
// "failed to open database: %w", "failed to initialize database schema: %w",
// "failed to run migrations: %w". Removes ".tmp-" files left in the content directories.
util::Result<std::shared_ptr<Backend>> NewBackend(const std::string& db_path,
                                                  const std::string& chunk_dir,
                                                  const std::string& blob_dir, int64_t chunk_size,
                                                  const config::Config& cfg);

}  // namespace storage
