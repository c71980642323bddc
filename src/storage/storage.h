// The storage backend: the file index and the content store. Files are named by the
// lower-case hex SHA-256 of their content and kept either whole ("blob") or cut into
// fixed-size chunks ("torrent", chunks named by their own hash).
//
// Content invariants, kept here and nowhere else: published content always matches its name
// (it is staged, made durable and only then published); content is published before the index
// row that references it commits, and removed only after the index change that released it has
// committed, and a chunk only when no file references it any more.
//
// When other processes share the index, the change that releases content does not remove it:
// the index records it as pending removal in the same transaction, and the sweeper of any
// process removes it once the grace period has passed and nothing references it again. A
// store holds the pending removal of content before publishing it, so content a sweep has
// decided to remove is published again rather than relied on.
#pragma once

#include <atomic>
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

#include "storage/access_counts.h"
#include "storage/content_store.h"
#include "storage/file_index.h"
#include "storage/holds.h"
#include "storage/session_store.h"
#include "util/reader.h"
#include "util/result.h"

namespace config {
struct Config;
}

namespace storage {

class IoPool;

class DB;
class AdminStore;
class SweptContentStore;
class TranscodingIndex;

struct BlobData {
    std::unique_ptr<ContentSource> reader;
    BlobInfo info;
};

// Files rows as lookups last read them, by file hash, bounded to capacity entries. Exact as
// long as every write to the files table erases its row's entry once the write has ended
// (committed or not): a fill whose database read may have overlapped an erase is dropped.
//
// A cache that is not live finds and keeps nothing: a process whose index other processes
// change turns it on only while their changes reach it.
//
// Each thread also keeps copies of the rows it read (a few hundred at most), valid while no
// erase or switch has happened since: a hot row is then read without the lock or a reference
// count that the loops share.
class FileRowCache {
public:
    explicit FileRowCache(std::size_t capacity, bool live = true);
    FileRowCache(const FileRowCache&) = delete;
    FileRowCache& operator=(const FileRowCache&) = delete;

    // Taken before the database read whose row is then handed to put().
    uint64_t ticket() const;
    void put(uint64_t ticket, const FileMetadata& row);
    // Rows are shared and never changed in place; a later put or erase replaces the pointer.
    std::shared_ptr<const FileMetadata> get(const std::string& file_hash) const;
    // The blobs row of the same hash, kept under the same rule (a blob row is written only
    // with a files row of its hash); its access count is the one read at the fill.
    void put_blob(uint64_t ticket, const BlobInfo& blob);
    std::shared_ptr<const BlobInfo> blob(const std::string& file_hash) const;
    void erase(const std::string& file_hash);
    // Empties the cache and drops the fills in flight either way.
    void set_live(bool live);
    bool live() const;
    std::size_t size() const;

private:
    struct ThreadCopies;
    // The calling thread's copies, emptied when they belong to another cache or an erase has
    // happened since they were made.
    ThreadCopies& copies() const;

    const std::size_t capacity_;
    const uint64_t id_;  // tells this cache's copies from those of a cache made before
    // Guards rows_ and blobs_, and orders the writes of erasures_ and live_; the innermost
    // lock: nothing else is taken while it is held.
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const FileMetadata>> rows_;
    std::unordered_map<std::string, std::shared_ptr<const BlobInfo>> blobs_;
    // erase() and set_live() calls so far; a ticket is its value at the time.
    std::atomic<uint64_t> erasures_{0};
    std::atomic<bool> live_;
};

class Backend {
public:
    // The backend over a content store and a file index. db, when given, is the database the
    // index and the session store live in; it is closed with the backend. admin holds the
    // administration tables; without it they are those of db. io runs the work done ahead of
    // its callers (the content store's pool, when it has one); without it the backend makes
    // its own.
    static std::shared_ptr<Backend> make(std::unique_ptr<ContentStore> content, std::unique_ptr<FileIndex> index,
                                         std::shared_ptr<SessionStore> sessions, int64_t chunk_size,
                                         std::shared_ptr<DB> db = nullptr, std::shared_ptr<AdminStore> admin = nullptr,
                                         std::shared_ptr<IoPool> io = nullptr);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Sees every byte of a stored stream once and in order, on a thread of its own while the
    // store hashes and writes; its last call has returned when the store returns.
    using ContentObserver = std::function<void(std::string_view data)>;

    // Storing, for owner_pubkey with access_level from the first byte. Content already stored
    // gets owner_pubkey's record (RecordOwnership) and is not written again; an owner who
    // has a record of it already gets that record back unchanged.
    util::Result<FileMetadata> StoreFileWithOwner(util::Reader& content, const std::string& file_name,
                                                  const std::string& content_type, const std::string& owner_pubkey,
                                                  const std::string& access_level, const ContentObserver& observe = {});
    util::Result<FileMetadata> StoreBlobAsFileWithOwner(util::Reader& content, const std::string& file_name,
                                                        const std::string& content_type,
                                                        const std::string& owner_pubkey,
                                                        const std::string& access_level);

    // A record of owner_pubkey's, named file_name with access_level, for content already
    // stored, ordered against deletes of its other records: std::nullopt when the content is
    // not stored (any more), and the caller stores the bytes itself. The owner's existing
    // record when there is one.
    util::Result<std::optional<FileMetadata>> record_ownership(const std::string& file_hash,
                                                               const std::string& owner_pubkey,
                                                               const std::string& file_name,
                                                               const std::string& access_level);

    // Reading; a missing row or content is std::nullopt, not an error.
    // The record that stands for the content (see FileIndex::Lookup).
    util::Result<std::optional<FileMetadata>> GetFileMetadata(const std::string& file_hash);
    // The requester's own record of the content when they have one, else the one that stands
    // for it; the caller checks access.
    util::Result<std::optional<FileMetadata>> get_file_record_for(const std::string& file_hash,
                                                                  const std::string& requester_pubkey);
    util::Result<std::vector<ChunkInfo>> GetFileChunks(const std::string& file_hash);
    util::Result<std::vector<std::string>> GetChunkHashes(const std::string& file_hash);
    util::Result<std::optional<std::string>> GetChunkData(const std::string& chunk_hash);
    // Up to length bytes of a chunk from offset (fewer at its end; length < 0: to the end).
    util::Result<std::optional<std::string>> read_chunk_range(const std::string& chunk_hash, int64_t offset,
                                                              int64_t length);
    // A chunk opened for reading, for serving ranges of it without copies.
    util::Result<std::optional<std::unique_ptr<ContentSource>>> open_chunk(const std::string& chunk_hash);
    // Whether a chunk is stored: from a local copy or the file, or for remote content one
    // request that reads none of its bytes. Errors as ReadChunkRange's.
    util::Result<bool> chunk_stored(const std::string& chunk_hash);
    // A chunk of remote content when this process can read it without waiting on the network
    // (a local copy holds it); std::nullopt otherwise, and always for a local store (which
    // OpenChunk opens without waiting).
    std::optional<std::unique_ptr<ContentSource>> open_local_chunk(const std::string& chunk_hash);
    // True when stored bytes travel over the network to be read (an object store): readers of
    // several chunks then use OpenChunkRange rather than one OpenChunk per chunk.
    bool content_is_remote() const { return content_->remote(); }
    struct ChunkRef {
        std::string Hash;
        int64_t Size = 0;
    };
    // Bytes [offset, offset + length) of the file made of these chunks, in order, as one
    // source: it does no I/O until read, then opens and fetches the chunks a few ahead of a
    // sequential reader. A read of a chunk that is missing or shorter than its size fails
    // (the object store is not asked whether a chunk is there before it is read).
    std::unique_ptr<ContentSource> open_chunk_range(std::vector<ChunkRef> chunks, int64_t offset, int64_t length);
    // Counts the access (in memory; the counters are written every few seconds, at
    // FlushAccessCounts and at Close); the caller owns the reader.
    util::Result<std::optional<BlobData>> GetBlobData(const std::string& file_hash);
    // The same without counting, for reads served at volume.
    util::Result<std::optional<BlobData>> open_blob(const std::string& file_hash);
    // OpenBlob from memory, for a reader on a loop: the blob's row as an earlier OpenBlob
    // cached it and its file on local disk, so nothing waits on the database or the network.
    // std::nullopt means "ask OpenBlob" (not cached, no local file, or the open failed).
    std::optional<BlobData> open_cached_blob(const std::string& file_hash);
    util::Status flush_access_counts();
    // Newest first.
    util::Result<std::vector<FileMetadata>> GetUserFiles(const std::string& owner_pubkey, Page page = {});
    util::Result<std::vector<FileMetadata>> list_files(Page page);
    util::Result<std::vector<FileMetadata>> list_public_files_of(const std::string& owner_pubkey,
                                                                 const OwnerPage& page);
    // Newest first, what CheckFileAccess would let the requester read, in one query per page.
    util::Result<std::vector<FileMetadata>> list_readable_files(const std::string& requester_pubkey, Page page);
    util::Result<int64_t> count_readable_files(const std::string& requester_pubkey);
    // Files of an owner; every file for an empty owner.
    util::Result<int64_t> count_files(const std::string& owner_pubkey = {});
    using UserStats = OwnerStats;
    util::Result<UserStats> GetUserStats(const std::string& owner_pubkey);
    util::Result<IndexTotals> get_totals();

    // Changing. Errors Errc::not_found ("file not found"), Errc::not_owner
    // ("permission denied: not file owner").
    util::Status DeleteUserFile(const std::string& file_hash, const std::string& owner_pubkey);
    util::Status AdminDeleteFile(const std::string& file_hash);
    util::Status UpdateFileAccess(const std::string& file_hash, const std::string& owner_pubkey,
                                  const std::string& access_level);
    // Anonymous requester: empty key. An unknown hash is not allowed and no error.
    util::Result<bool> CheckFileAccess(const std::string& file_hash, const std::string& requester_pubkey);
    // The file's row from memory when it settles CheckFileAccess as allowed without the
    // index: a row a lookup has cached that is public, or private/followers and owned by
    // the requester. Null means "ask CheckFileAccess", never "denied".
    std::shared_ptr<const FileMetadata> cached_readable_file(const std::string& file_hash,
                                                             const std::string& requester_pubkey) const;

    // When other processes share the index, the files row cache is off until their changes
    // reach this process. publish tells them of a change to a file's row made here; it is
    // called once the change has ended (committed or not), on the thread that made it, and may
    // block for one round trip. RowCacheLive turns the cache on (empty) while their changes
    // arrive and off (dropped) while they may not; ForgetRow drops a row changed elsewhere.
    using RowChanged = std::function<void(const std::string& file_hash)>;
    void share_row_changes(RowChanged publish);
    void row_cache_live(bool live) { rows_.set_live(live); }
    bool row_cache_live() const { return rows_.live(); }
    void forget_row(const std::string& file_hash) { rows_.erase(file_hash); }

    // Torrent records.
    util::Result<bool> FileExistsByInfoHash(const std::string& info_hash);
    util::Result<std::optional<std::string>> GetFileHashByInfoHash(const std::string& info_hash);
    util::Status UpdateFileInfoHash(const std::string& file_hash, const std::string& info_hash);
    util::Result<std::vector<std::string>> get_info_hashes();
    util::Status save_torrent(const std::string& file_hash, const TorrentRecord& t);
    util::Result<std::optional<TorrentRecord>> load_torrent(const std::string& file_hash);

    // Removes a chunk that no file references; true when it was removed, or, with a shared
    // index, handed to the sweeper. For clean-up of orphans: it takes the content lock, so it
    // cannot race a store that is committing.
    util::Result<bool> remove_chunk_if_unreferenced(const std::string& chunk_hash);

    // Whether released content waits for the sweeper (other processes share the index).
    bool defers_removal() const { return defer_removal_; }
    // Whether SweepReleasedContent or SweepStaging have anything to do with these stores.
    bool needs_sweeping() const;
    // Removes content released at least grace ago that nothing references again, in batches
    // until none is due; how much content was removed.
    util::Result<int> sweep_released_content(std::chrono::seconds grace);
    // Content published before the given time that no record references (left by a process
    // killed during a delete or a store): removed, or with a shared index handed to the
    // sweeper as pending removal; how much.
    util::Result<int> sweep_unreferenced_content(std::chrono::system_clock::time_point published_before);
    // Removes staging a writer that died left in the content store, when the store can tell;
    // how much was removed.
    util::Result<int> sweep_staging(std::chrono::system_clock::time_point now);

    // Content that sources opened here are reading, and chunks that stores in progress have
    // published, keep their pending removal from becoming due: each call starts its grace
    // period again. The sweeper calls it well within every grace period; how much content
    // it covered.
    util::Result<int> renew_holds();
    // Marks the staging of stores in progress here as live, so that no sweep takes it while
    // they run (see SweptContentStore::renew_staging); called well within the staging grace.
    util::Result<int> renew_staging();

    // Every stored chunk, referenced or not, until f returns false.
    util::Status for_each_stored_chunk(const std::function<bool(const StoredContent&)>& f);

    SessionStore& sessions() { return *sessions_; }
    std::shared_ptr<SessionStore> shared_sessions() const { return sessions_; }
    // The administration tables, beside the file index (see storage/admin_index.h).
    std::shared_ptr<AdminStore> admin_store() const { return admin_; }
    // The process-local SQLite database, for the engine's own tables (storage/sqlite) and for
    // tests that look at rows; other code reaches data through the methods above.
    std::shared_ptr<DB> GetDB() const { return db_; }
    // Where the transcoding status lives when it is not in the local database (a database the
    // processes share); set once, before the backend is used.
    using TranscodingIndexMaker = std::function<std::unique_ptr<TranscodingIndex>()>;
    void set_transcoding_index(TranscodingIndexMaker make) { transcoding_index_ = std::move(make); }
    const TranscodingIndexMaker& transcoding_index() const { return transcoding_index_; }
    util::Status Close();

    int64_t chunk_size() const { return chunk_size_; }

private:
    Backend(std::unique_ptr<ContentStore> content, std::unique_ptr<FileIndex> index,
            std::shared_ptr<SessionStore> sessions, int64_t chunk_size, std::shared_ptr<DB> db,
            std::shared_ptr<AdminStore> admin, std::shared_ptr<IoPool> io)
        : io_(std::move(io)), content_(std::move(content)), index_(std::move(index)), sessions_(std::move(sessions)),
          chunk_size_(chunk_size), db_(std::move(db)), admin_(std::move(admin)),
          accesses_([this](std::span<const BlobAccessCount> c) { return index_->add_blob_accesses(c); },
                    kAccessFlushInterval, kMaxPendingAccesses) {}

    static constexpr std::chrono::milliseconds kAccessFlushInterval{5000};
    static constexpr std::size_t kMaxPendingAccesses = 16384;

    util::Status deleteFile(const std::string& file_hash, const std::string* owner_pubkey);
    std::optional<FileMetadata> existing(const std::string& file_hash);
    // Inserts the record of content already published, with content_mu_ held; when another
    // store's record of the hash is there, a record of m's owner next to it.
    util::Result<FileMetadata> insert_record(const FileMetadata& m, std::span<const ChunkInfo> chunks);
    // Removes the content of a record whose insert failed, where no other record holds it.
    void drop_unreferenced(const FileMetadata& m, std::span<const ChunkInfo> chunks);
    // Publishes staged content under its hash; with a shared index the content's pending
    // removal is held first.
    util::Status publish(ContentKind kind, StagedContent& staged, const std::string& hash);
    // Content released by a failed or deleted record: removed now, or left to the sweeper.
    void release(ContentKind kind, const std::string& hash);
    // Derived files (renditions) of files that have no record, all written before the time.
    util::Result<int> sweep_derived(SweptContentStore& store, std::chrono::system_clock::time_point published_before);
    class AheadPublisher;
    friend class Ingest;
    // Chunks published ahead by stores whose records have not committed (see store.cpp);
    // with content_mu_ held.
    bool unsettled(const std::string& chunk_hash) const { return unsettled_.contains(chunk_hash); }

    // Erases a file's cached row when it goes out of scope: declared before the write, so the
    // erase follows the commit or the rollback on every path. A change that may make a cached
    // row wrong (a delete, access, the info hash) is also told to the processes that share the
    // index, and is declared before any lock so that it is told with none held; a new record
    // never makes another process's cached row let anyone read what they may not, and stays here.
    enum class RowScope { here, everywhere };
    class RowWrite {
    public:
        RowWrite(Backend& backend, const std::string& file_hash, RowScope scope = RowScope::everywhere)
            : backend_(backend), hash_(file_hash), scope_(scope) {}
        ~RowWrite() { backend_.row_written(hash_, scope_); }
        RowWrite(const RowWrite&) = delete;
        RowWrite& operator=(const RowWrite&) = delete;

    private:
        Backend& backend_;
        const std::string& hash_;
        const RowScope scope_;
    };
    void row_written(const std::string& file_hash, RowScope scope);

    // source, holding the given content while it is open when removals are deferred.
    std::unique_ptr<ContentSource> held(ContentKind kind, std::vector<std::string> hashes,
                                        std::unique_ptr<ContentSource> source);

    // Declared first: the sources that hold content go before it.
    ContentHolds holds_;
    std::shared_ptr<IoPool> io_;  // outlives content_, whose work may run on it
    std::unique_ptr<ContentStore> content_;
    std::unique_ptr<FileIndex> index_;
    std::shared_ptr<SessionStore> sessions_;
    int64_t chunk_size_;
    std::shared_ptr<DB> db_;
    std::shared_ptr<AdminStore> admin_;
    const bool defer_removal_ = index_->shared();
    // Serializes publishing content plus the commit that references it against the commit of
    // a delete plus the removal of the content it released. Never held while reading an
    // upload stream.
    std::mutex content_mu_;
    // Chunks published by stores still streaming, with how many stores hold each; guarded by
    // content_mu_. Nothing removes them until those stores commit their records or give up.
    std::unordered_map<std::string, int> unsettled_;
    // Files rows read by GetFileMetadata; its own lock, taken last (after content_mu_). Off
    // when other processes share the index until RowCacheLive turns it on.
    FileRowCache rows_{4096u, !index_->shared()};
    TranscodingIndexMaker transcoding_index_;
    std::mutex publish_mu_;  // guards publish_; taken alone
    std::shared_ptr<const RowChanged> publish_;
    // Declared last: its writer thread uses index_ and ends first.
    AccessCounts accesses_;
};

// The local backend: creates the directories (0755) and the database, sets up the schema and
// runs migrations. Errors: "chunk size must be positive: <n>", "failed to create chunk
// directory: <cause>", "failed to create blob directory: <cause>", "failed to create database
// directory: <cause>", "failed to open database: <cause>", "failed to initialize database schema: <cause>",
// "failed to run migrations: <cause>". Removes staged content left in the content directories.
util::Result<std::shared_ptr<Backend>> NewBackend(const std::string& db_path, const std::string& chunk_dir,
                                                  const std::string& blob_dir, int64_t chunk_size,
                                                  const config::Config& cfg);

}  // namespace storage
