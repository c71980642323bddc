// The file index: which files exist, who owns them, which content each one references, and
// the torrents made of them. A file is one record per (content hash, owner): every uploader of
// the same bytes has a name, access level, dates and list entry of their own, while chunks,
// blob, torrent and info hash belong to the content and are shared by its records. Content is
// released when its last record goes. Backend is the one writer of files rows (it keeps its row cache
// exact and orders index changes against content changes); read-only callers reach the index
// through Backend as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/content_store.h"
#include "util/result.h"

namespace storage {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kStorageBlob = "blob";
inline constexpr std::string_view kStorageTorrent = "torrent";
inline constexpr std::string_view kAccessPublic = "public";
inline constexpr std::string_view kAccessPrivate = "private";
inline constexpr std::string_view kAccessFollowers = "followers";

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
    int64_t AccessCount = 0;  // downloads written so far
};

// A torrent made of a stored file: its info hash, bencoded metainfo and magnet link.
struct TorrentRecord {
    std::string InfoHash;
    std::string Data;
    std::string Magnet;
};

// What a delete released: content no other file references any more, to remove once the
// delete has committed.
struct ReleasedContent {
    std::vector<std::string> chunks;
    bool blob = false;
    bool last = false;  // the file has no record left (what was derived from it goes too)
};

// What becomes of the content a delete released.
enum class Release {
    immediate,  // the caller removes it once the delete has committed
    // Recorded as pending removal in the delete's transaction; the sweeper removes it once the
    // grace period has passed and nothing references it again.
    deferred,
};

// The kind as pending removals name it: "blob" or "chunk".
inline const char* removal_kind_name(ContentKind k) { return k == ContentKind::blob ? "blob" : "chunk"; }

// One pass of SweepRemovals: pending rows taken, and content removed among them.
struct SweepCount {
    int taken = 0;
    int removed = 0;
};

// Downloads of one blob since the last write of its counters.
struct BlobAccessCount {
    std::string hash;
    int64_t count = 0;
};

struct Page {
    int64_t limit = -1;  // < 0: no limit
    int64_t offset = 0;
};

// One page of an owner's public records, newest first (ties broken by hash, descending).
struct OwnerPage {
    int64_t limit = 100;
    std::optional<int64_t> since, until;  // Unix seconds, both inclusive
    // The hash of the last record of the page before; empty: from the newest. A hash that is
    // not one of the owner's public records gives an empty page.
    std::string after;
};

struct OwnerStats {
    int64_t bytes = 0;
    int files = 0;
};

struct IndexTotals {
    int64_t files = 0, bytes = 0;
    int64_t blob_files = 0, blob_bytes = 0;
    int64_t chunked_files = 0, chunked_bytes = 0;
    int64_t chunks = 0;
    int64_t users = 0;
};

class FileIndex {
public:
    virtual ~FileIndex() = default;

    // Other processes write this index too: rows read from it may change at any moment, so
    // none may be kept in memory.
    virtual bool shared() const { return false; }

    // New content with its first record and its chunk references (in order; offsets follow
    // from the sizes) or, for a blob, its blob row, in one transaction. Errc::exists when the
    // hash already has a record. An insert that references content removes its pending removal
    // in the insert's transaction.
    virtual util::Status insert(const FileMetadata& file, std::span<const ChunkInfo> chunks) = 0;
    // The record of record.OwnerPubkey (with its name and access level) for content
    // that already has a record, in one transaction ordered against deletes: the content's
    // own fields (size, chunks, storage type, info hash) come from the records there. The
    // owner's record when they have one already (unchanged); Errc::not_found when the content
    // has no record any more.
    virtual util::Result<FileMetadata> add_record(const FileMetadata& record) = 0;
    // Removes owner's record, or with no owner every record of the content. Errc::not_found
    // when the content has no record, Errc::not_owner when owner has none of its records.
    // Content (and, when drop_reports or with no owner, its content reports) is released only
    // when its last record goes.
    virtual util::Result<ReleasedContent> remove(const std::string& file_hash, const std::string* owner,
                                                 bool drop_reports, Release release = Release::immediate) = 0;

    // Pending removal for content that nothing references (published for a record that never
    // committed, or found stray); true when it is pending now.
    virtual util::Result<bool> release_if_unreferenced(ContentKind kind, const std::string& hash) = 0;
    // Called before content that may already be in the store is relied on by a new reference:
    // its pending removal, if any, starts its grace period again. A sweep holding that removal
    // is waited for, and has removed the content by the time this returns, so the caller then
    // publishes content that is missing; content that is there stays for another grace period.
    virtual util::Status hold_removal(ContentKind kind, const std::string& hash) = 0;
    // HoldRemoval of each, in as few round trips as the index can.
    virtual util::Status hold_removals(ContentKind kind, std::span<const std::string> hashes) {
        for (const auto& h : hashes)
            if (auto s = hold_removal(kind, h); !s) return s;
        return util::ok();
    }
    // Takes up to limit pending removals released at least grace ago that no other sweep
    // holds. Under each one's row lock, content that nothing references is handed to remove,
    // and the row is deleted only once remove succeeded; content referenced again loses its
    // row and stays. Rows whose remove failed stay for a later sweep.
    using RemoveFn = std::function<util::Status(ContentKind kind, const std::string& hash)>;
    virtual util::Result<SweepCount> sweep_removals(std::chrono::seconds grace, int limit, const RemoveFn& remove) = 0;
    // Whether content has a pending removal.
    virtual util::Result<bool> removal_pending(ContentKind kind, const std::string& hash) = 0;

    // The record that stands for the content: its oldest public record, else its oldest.
    // Access is public when any owner made it public.
    virtual util::Result<std::optional<FileMetadata>> lookup(const std::string& file_hash) = 0;
    // owner's own record of the content.
    virtual util::Result<std::optional<FileMetadata>> lookup_record(const std::string& file_hash,
                                                                    const std::string& owner) = 0;
    virtual util::Result<std::vector<ChunkInfo>> Chunks(const std::string& file_hash) = 0;
    virtual util::Result<std::optional<BlobInfo>> blob(const std::string& file_hash) = 0;
    // Newest first; owner empty: every record.
    virtual util::Result<std::vector<FileMetadata>> list(const std::string& owner, Page page) = 0;
    virtual util::Result<int64_t> count(const std::string& owner) = 0;
    virtual util::Result<std::vector<FileMetadata>> list_public_of(const std::string& owner, const OwnerPage& page) = 0;
    // Newest first: the files requester may read (public ones, and the requester's own private
    // and followers-only ones; public only for an empty requester), and how many there are.
    virtual util::Result<std::vector<FileMetadata>> list_readable(const std::string& requester, Page page) = 0;
    virtual util::Result<int64_t> count_readable(const std::string& requester) = 0;
    virtual util::Result<OwnerStats> stats_of(const std::string& owner) = 0;
    virtual util::Result<IndexTotals> totals() = 0;
    virtual util::Result<bool> chunk_referenced(const std::string& chunk_hash) = 0;

    // Changes owner's record only. Errc::not_found, Errc::not_owner.
    virtual util::Status set_access(const std::string& file_hash, const std::string& owner,
                                    const std::string& access_level) = 0;
    // Adds each count to its blob's access counter and marks it accessed now, in one
    // transaction; hashes without a blob row are skipped.
    virtual util::Status add_blob_accesses(std::span<const BlobAccessCount> counts) = 0;

    virtual util::Status set_info_hash(const std::string& file_hash, const std::string& info_hash) = 0;
    // The file whose torrent has this info hash.
    virtual util::Result<std::optional<std::string>> file_by_info_hash(const std::string& info_hash) = 0;
    virtual util::Result<std::vector<std::string>> InfoHashes() = 0;
    // Replaces an earlier torrent of the same file.
    virtual util::Status save_torrent(const std::string& file_hash, const TorrentRecord& t) = 0;
    virtual util::Result<std::optional<TorrentRecord>> load_torrent(const std::string& file_hash) = 0;
};

class DB;
// The index in the metadata database, which must hold the current schema.
std::unique_ptr<FileIndex> new_sqlite_file_index(std::shared_ptr<DB> db);

}  // namespace storage
