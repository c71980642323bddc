// The file index in the metadata database.
#include <set>

#include "storage/file_index.h"
#include "storage/sqlite/db.h"

namespace storage {
namespace {

// Release times to the millisecond, so that a grace period of a second or two means what it
// says; they compare as text with the second-precision default of older rows.
constexpr const char* kNowMs = "strftime('%Y-%m-%d %H:%M:%f', 'now')";

// scan_file reads these columns by position, 0 for hash up to 10 for last_access, so a change in
// the order or number of names here needs the same change there.
constexpr const char* kFileColumns =
    "hash, original_name, size, chunk_count, content_type, storage_type, owner_pubkey, "
    "access_level, created_at, access_count, last_access";

// Expects a row selected with kFileColumns. A NULL storage_type reads as torrent and a NULL
// access_level as public, the same default the queries apply with COALESCE; a NULL last_access
// becomes the epoch.
FileMetadata scan_file(const Row& r) {
    return FileMetadata{
        .Hash = r.text(0),
        .OriginalName = r.text(1),
        .Size = r.int64(2),
        .ChunkCount = static_cast<int>(r.int64(3)),
        .ContentType = r.text(4),
        .StorageType = r.is_null(5) ? std::string(kStorageTorrent) : r.text(5),
        .OwnerPubkey = r.text(6),
        .AccessLevel = r.is_null(7) ? std::string(kAccessPublic) : r.text(7),
        .CreatedAt = r.time(8),
        .AccessCount = r.int64(9),
        .LastAccess = r.time(10),
    };
}

// Run by save_torrent before each write, so the table may be absent until a first torrent is
// saved; load_torrent allows for that. The primary key on file_hash is what lets INSERT OR REPLACE
// keep one row per file.
constexpr std::string_view kCreateTorrents =
    "CREATE TABLE IF NOT EXISTS torrents ("
    "file_hash TEXT PRIMARY KEY, "
    "info_hash TEXT NOT NULL, "
    "torrent_data BLOB NOT NULL, "
    "magnet TEXT NOT NULL, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

// The access rule of Backend::CheckFileAccess as a filter on files rows; binds the requester
// twice.
constexpr const char* kReadableBy =
    " WHERE COALESCE(access_level, 'public') = 'public' OR (? <> '' AND owner_pubkey = ? AND "
    "access_level IN ('private', 'followers'))";

// Stored content, one row per hash, for totals that count bytes once however many own them.
constexpr std::string_view kContent =
    "(SELECT hash, MIN(size) AS size, MIN(storage_type) AS storage_type FROM files GROUP BY hash)";

// Stores who holds which content. The files table has a row per hash and owner, while blobs and
// chunks describe the content itself once per hash, however many owners share it. Content that
// lost its last reference can wait in pending_removals until sweep_removals takes it. Methods that
// check first and then write within one transaction use immediate mode, so no other writer can get
// between the check and the write, and each early return before commit rolls back what was done so
// far.
class SqliteFileIndex final : public FileIndex {
public:
    explicit SqliteFileIndex(std::shared_ptr<DB> db) : db_(std::move(db)) {}

    // Stores content that no one holds yet, together with its first owner's record. If any record
    // has the hash, whoever owns it, the result is Errc::exists and nothing is written; a further
    // owner is added through add_record. The content row, the owner record and the chunk rows
    // commit together or not at all.
    util::Status insert(const FileMetadata& f, std::span<const ChunkInfo> chunks) override {
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to begin transaction", tx.error());
        auto known = tx->query_row("SELECT EXISTS(SELECT 1 FROM files WHERE hash = ?)", f.Hash);
        if (!known) return util::wrap("failed to insert file metadata", known.error());
        if (*known && (*known)->int64(0) != 0) return util::Error(util::Errc::exists, "file already stored");
        const bool blob = f.StorageType == kStorageBlob;
        // The content is about to be referenced again, so its waiting removals go in the same
        // transaction; if a later step fails, the rollback brings them back.
        if (auto s = unpend(*tx, f, chunks); !s) return util::wrap("failed to insert file metadata", s.error());
        if (blob)
            if (auto s = tx->exec("INSERT INTO blobs (hash, size, mime_type) VALUES (?, ?, ?)", f.Hash, f.Size,
                                  f.ContentType);
                !s)
                return util::wrap("failed to insert blob metadata", s.error());
        if (auto s = insert_record(*tx, f); !s) return util::wrap("failed to insert file metadata", s.error());
        // Offsets are running sums of the sizes before each chunk: sizes 4, 4 and 2 give offsets
        // 0, 4 and 8. The index is the position in the span, so the caller must pass the chunks in
        // file order.
        int64_t offset = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            auto s =
                tx->exec("INSERT INTO chunks (file_hash, chunk_index, chunk_hash, size, offset) VALUES (?, ?, ?, ?, ?)",
                         f.Hash, i, chunks[i].ChunkHash, chunks[i].Size, offset);
            if (!s) return util::wrap("failed to insert chunk metadata", s.error());
            offset += chunks[i].Size;
        }
        if (auto s = tx->commit(); !s) return util::wrap("failed to commit transaction", s.error());
        return util::ok();
    }

    // Gives another owner a record of content that is already stored. If the owner has one, it is
    // returned as it stands, and the name and access level in f are ignored. Otherwise only the
    // name, owner and access level come from f.
    util::Result<FileMetadata> add_record(const FileMetadata& f) override {
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to begin transaction", tx.error());
        auto mine =
            tx->query_row(std::string("SELECT ") + kFileColumns + " FROM files WHERE hash = ? AND owner_pubkey = ?",
                          f.Hash, f.OwnerPubkey);
        if (!mine) return util::wrap("failed to get file metadata", mine.error());
        if (*mine) return scan_file(**mine);
        // Size, chunk count, types and info_hash are copied from the record with the lowest rowid,
        // so f cannot disagree with the stored content. When no record has the hash, the SELECT
        // yields nothing, zero rows change, and that is reported as not_found.
        auto n = tx->changes(
            "INSERT INTO files (hash, original_name, size, chunk_count, content_type, storage_type, owner_pubkey, "
            "access_level, info_hash) "
            "SELECT hash, ?, size, chunk_count, content_type, storage_type, ?, ?, info_hash FROM files WHERE hash = ? "
            "ORDER BY rowid LIMIT 1",
            f.OriginalName, f.OwnerPubkey, f.AccessLevel, f.Hash);
        if (!n) return util::wrap("failed to insert file metadata", n.error());
        if (*n == 0) return util::Error(util::Errc::not_found, "file not found");
        // Read back rather than built from f, because the copied columns and the database
        // defaults, such as created_at, are known only after the insert.
        auto row =
            tx->query_row(std::string("SELECT ") + kFileColumns + " FROM files WHERE hash = ? AND owner_pubkey = ?",
                          f.Hash, f.OwnerPubkey);
        if (!row || !*row)
            return util::wrap("failed to get file metadata", row ? util::Error("row vanished") : row.error());
        if (auto s = tx->commit(); !s) return util::wrap("failed to commit transaction", s.error());
        return scan_file(**row);
    }

    // Removes one owner's record, or every record of the hash when owner is null. The content's
    // own rows go only with the last record, and the result then lists the chunks or the blob
    // whose bytes are no longer needed. This method does not delete the bytes themselves: the
    // caller gets the list, and with Release::deferred the same items are also queued for
    // sweep_removals.
    util::Result<ReleasedContent> remove(const std::string& file_hash, const std::string* owner, bool drop_reports,
                                         Release release) override {
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to begin transaction", tx.error());
        // GROUP BY makes an unknown hash return no row; without it the aggregate would return a
        // row of NULLs and not_found could not be told apart. The SUM counts the records that
        // belong to owner, so 0 means that others hold the file but this owner does not.
        auto row = tx->query_row("SELECT storage_type, SUM(owner_pubkey = ?) FROM files WHERE hash = ? GROUP BY hash",
                                 owner ? *owner : std::string(), file_hash);
        if (!row) return util::wrap("failed to get file metadata", row.error());
        if (!*row) return util::Error(util::Errc::not_found, "file not found");
        if (owner && (*row)->int64(1) == 0)
            return util::Error(util::Errc::not_owner, "permission denied: not file owner");
        const std::string type = (*row)->is_null(0) ? std::string(kStorageTorrent) : (*row)->text(0);

        ReleasedContent released;
        if (owner) {
            if (auto s = tx->exec("DELETE FROM files WHERE hash = ? AND owner_pubkey = ?", file_hash, *owner); !s)
                return util::wrap("failed to delete file metadata", s.error());
            // While another owner still has a record, the content must stay: only this owner's row
            // is deleted, and released goes back with nothing listed. Reports on the content are
            // kept too, even with drop_reports set.
            auto left = tx->query_row("SELECT EXISTS(SELECT 1 FROM files WHERE hash = ?)", file_hash);
            if (!left) return util::wrap("failed to delete file metadata", left.error());
            if (*left && (*left)->int64(0) != 0) {
                if (auto s = tx->commit(); !s) return util::wrap("failed to commit transaction", s.error());
                return released;
            }
        }
        released.last = true;
        if (type == kStorageTorrent) {
            auto rows = tx->query("SELECT chunk_hash FROM chunks WHERE file_hash = ? ORDER BY chunk_index", file_hash);
            if (!rows)
                return util::wrap("failed to get chunk hashes", util::wrap("failed to query chunks", rows.error()));
            // A chunk can occur several times in one file and also in other files. Take a file
            // with chunks x, y, x while another file holds y: the second x is skipped by seen, y
            // is counted elsewhere and stays, and only x is released. A chunk listed twice would
            // be handed out for removal twice.
            std::set<std::string> seen;
            for (const auto& r : *rows) {
                std::string h = r.text(0);
                if (!seen.insert(h).second) continue;
                auto others =
                    tx->query_row("SELECT COUNT(*) FROM chunks WHERE chunk_hash = ? AND file_hash <> ?", h, file_hash);
                if (!others) return util::wrap("failed to get chunk hashes", others.error());
                if (*others && (*others)->int64(0) == 0) released.chunks.push_back(std::move(h));
            }
            // The rows go only after the loop above, which gets the chunk hashes from them.
            if (auto s = tx->exec("DELETE FROM chunks WHERE file_hash = ?", file_hash); !s)
                return util::wrap("failed to delete chunk metadata", s.error());
        } else if (type == kStorageBlob) {
            if (auto s = tx->exec("DELETE FROM blobs WHERE hash = ?", file_hash); !s)
                return util::wrap("failed to delete blob metadata", s.error());
            released.blob = true;
        }
        if (drop_reports || !owner)
            if (auto s = tx->exec("DELETE FROM content_reports WHERE file_hash = ?", file_hash); !s)
                return util::wrap("failed to delete content reports", s.error());
        // With an owner given, the last record is already gone and this deletes nothing; with a
        // null owner it is the statement that removes the records.
        if (auto s = tx->exec("DELETE FROM files WHERE hash = ?", file_hash); !s)
            return util::wrap("failed to delete file metadata", s.error());
        // The queue entries commit together with the deletion of the references, so there is no
        // moment at which content is unreferenced but not queued. If an entry exists already, its
        // time is set to now and its grace period starts over.
        if (release == Release::deferred) {
            auto pend = [&](ContentKind kind, const std::string& hash) {
                return tx->exec(std::string("INSERT INTO pending_removals (kind, hash, released_at) VALUES (?, ?, ") +
                                    kNowMs +
                                    ") ON CONFLICT (kind, hash) DO UPDATE SET released_at = excluded.released_at",
                                removal_kind_name(kind), hash);
            };
            for (const auto& h : released.chunks)
                if (auto s = pend(ContentKind::chunk, h); !s) return util::wrap("failed to record removal", s.error());
            if (released.blob)
                if (auto s = pend(ContentKind::blob, file_hash); !s)
                    return util::wrap("failed to record removal", s.error());
        }
        if (auto s = tx->commit(); !s) return util::wrap("failed to commit transaction", s.error());
        return released;
    }

    // Several owners may have a record of the hash, so one has to be chosen: public records come
    // first, then the oldest, then the lowest rowid. With a private record from Monday and a
    // public one from Tuesday, the public one is returned. An unknown hash gives an empty
    // optional, not an error.
    util::Result<std::optional<FileMetadata>> lookup(const std::string& file_hash) override {
        auto row =
            db_->query_row(std::string("SELECT ") + kFileColumns +
                               " FROM files WHERE hash = ? "
                               "ORDER BY COALESCE(access_level, 'public') = 'public' DESC, created_at, rowid LIMIT 1",
                           file_hash);
        if (!row) return util::wrap("failed to get file metadata", row.error());
        if (!*row) return std::optional<FileMetadata>{};
        return std::optional(scan_file(**row));
    }

    util::Result<std::optional<FileMetadata>> lookup_record(const std::string& file_hash,
                                                            const std::string& owner) override {
        auto row =
            db_->query_row(std::string("SELECT ") + kFileColumns + " FROM files WHERE hash = ? AND owner_pubkey = ?",
                           file_hash, owner);
        if (!row) return util::wrap("failed to get file metadata", row.error());
        if (!*row) return std::optional<FileMetadata>{};
        return std::optional(scan_file(**row));
    }

    util::Result<std::vector<ChunkInfo>> Chunks(const std::string& file_hash) override {
        auto rows = db_->query(
            "SELECT file_hash, chunk_index, chunk_hash, size, offset FROM chunks WHERE file_hash = ? "
            "ORDER BY chunk_index",
            file_hash);
        if (!rows) return util::wrap("failed to query chunks", rows.error());
        std::vector<ChunkInfo> out;
        out.reserve(rows->size());
        for (const auto& r : *rows)
            out.push_back({r.text(0), static_cast<int>(r.int64(1)), r.text(2), r.int64(3), r.int64(4)});
        return out;
    }

    util::Result<std::optional<BlobInfo>> blob(const std::string& file_hash) override {
        auto row = db_->query_row("SELECT hash, size, created_at, mime_type, access_count FROM blobs WHERE hash = ?",
                                  file_hash);
        if (!row) return util::wrap("failed to get blob metadata", row.error());
        if (!*row) return std::optional<BlobInfo>{};
        const Row& r = **row;
        return std::optional(BlobInfo{r.text(0), r.int64(1), r.time(2), r.text(3), r.int64(4)});
    }

    // An empty owner lists the files of all owners. Ordering by rowid after created_at gives
    // records with the same time a fixed order, so that pages cut by OFFSET do not shuffle them.
    util::Result<std::vector<FileMetadata>> list(const std::string& owner, Page page) override {
        const std::string order = " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?";
        auto rows =
            owner.empty()
                ? db_->query(std::string("SELECT ") + kFileColumns + " FROM files" + order, page.limit, page.offset)
                : db_->query(std::string("SELECT ") + kFileColumns + " FROM files WHERE owner_pubkey = ?" + order,
                             owner, page.limit, page.offset);
        if (!rows)
            return util::wrap(owner.empty() ? "failed to list files" : "failed to query user files", rows.error());
        std::vector<FileMetadata> out;
        out.reserve(rows->size());
        for (const auto& r : *rows) out.push_back(scan_file(r));
        return out;
    }

    // Pages by cursor rather than by offset: page.after is the hash of the last file the caller
    // has seen, and the row comparison continues strictly below its created_at and hash. With
    // files b and a from the same second, b comes first and after = b goes on with a. If after
    // names no public file of this owner, the subselect is NULL, the comparison is never true, and
    // the page is empty.
    util::Result<std::vector<FileMetadata>> list_public_of(const std::string& owner, const OwnerPage& page) override {
        // Placeholders are matched by position, so since, until, after and owner are each passed
        // twice, in the order the SQL mentions them. A NULL since or until switches that bound
        // off; both bounds are inclusive and given in Unix seconds.
        auto rows = db_->query(std::string("SELECT ") + kFileColumns +
                                   " FROM files WHERE owner_pubkey = ? AND COALESCE(access_level, 'public') = 'public' "
                                   "AND (? IS NULL OR created_at >= datetime(?, 'unixepoch')) "
                                   "AND (? IS NULL OR created_at <= datetime(?, 'unixepoch')) "
                                   "AND (? = '' OR (created_at, hash) < "
                                   "(SELECT created_at, hash FROM files WHERE owner_pubkey = ? AND hash = ? AND "
                                   "COALESCE(access_level, 'public') = 'public')) "
                                   "ORDER BY created_at DESC, hash DESC LIMIT ?",
                               owner, page.since, page.since, page.until, page.until, page.after, owner, page.after,
                               page.limit);
        if (!rows) return util::wrap("failed to query user files", rows.error());
        std::vector<FileMetadata> out;
        out.reserve(rows->size());
        for (const auto& r : *rows) out.push_back(scan_file(r));
        return out;
    }

    util::Result<int64_t> count(const std::string& owner) override {
        auto row = owner.empty() ? db_->query_row("SELECT COUNT(*) FROM files")
                                 : db_->query_row("SELECT COUNT(*) FROM files WHERE owner_pubkey = ?", owner);
        if (!row) return util::wrap("failed to count files", row.error());
        return *row ? (*row)->int64(0) : 0;
    }

    // An empty requester sees public files only; others also see their own private and followers
    // files. The filter ends in a top-level OR, so a further condition could not simply be added
    // behind it with AND: it would bind to the second half alone.
    util::Result<std::vector<FileMetadata>> list_readable(const std::string& requester, Page page) override {
        auto rows = db_->query(std::string("SELECT ") + kFileColumns + " FROM files" + kReadableBy +
                                   " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
                               requester, requester, page.limit, page.offset);
        if (!rows) return util::wrap("failed to list files", rows.error());
        std::vector<FileMetadata> out;
        out.reserve(rows->size());
        for (const auto& r : *rows) out.push_back(scan_file(r));
        return out;
    }

    // Uses the same filter as list_readable, so the number fits the pages that method returns, as
    // long as no write comes between the two calls.
    util::Result<int64_t> count_readable(const std::string& requester) override {
        auto row = db_->query_row(std::string("SELECT COUNT(*) FROM files") + kReadableBy, requester, requester);
        if (!row) return util::wrap("failed to count files", row.error());
        return *row ? (*row)->int64(0) : 0;
    }

    // SUM over no rows is NULL, which COALESCE turns into 0, so an owner without files gets zeros.
    util::Result<OwnerStats> stats_of(const std::string& owner) override {
        auto row = db_->query_row("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM files WHERE owner_pubkey = ?", owner);
        if (!row) return util::wrap("failed to get user stats", row.error());
        if (!*row) return OwnerStats{};
        return OwnerStats{(*row)->int64(0), static_cast<int>((*row)->int64(1))};
    }

    // Counts over kContent, so a 10-byte file held by two owners adds 1 to the number of files and
    // 10 to the bytes, not 2 and 20. A CASE without ELSE gives NULL, which SUM leaves out; that is
    // how the blob and torrent sizes are separated in one pass.
    util::Result<IndexTotals> totals() override {
        auto row = db_->query_row(
            "SELECT COUNT(*), COALESCE(SUM(size), 0), "
            "COALESCE(SUM(storage_type = 'blob'), 0), COALESCE(SUM(CASE WHEN storage_type = 'blob' THEN size END), 0), "
            "COALESCE(SUM(storage_type = 'torrent'), 0), "
            "COALESCE(SUM(CASE WHEN storage_type = 'torrent' THEN size END), 0), "
            "(SELECT COUNT(*) FROM chunks), (SELECT COUNT(*) FROM users) FROM " +
            std::string(kContent));
        if (!row) return util::wrap("failed to count files", row.error());
        IndexTotals t;
        if (!*row) return t;
        const Row& r = **row;
        // IndexTotals is filled by position, so its fields and the eight selected columns have to
        // stay in the same order.
        t = {r.int64(0), r.int64(1), r.int64(2), r.int64(3), r.int64(4), r.int64(5), r.int64(6), r.int64(7)};
        return t;
    }

    util::Result<bool> chunk_referenced(const std::string& chunk_hash) override {
        auto row = db_->query_row("SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = ?)", chunk_hash);
        if (!row) return util::wrap("failed to check chunk references", row.error());
        return *row && (*row)->int64(0) != 0;
    }

    // Queues content for removal unless a file uses it, and returns whether it was unreferenced.
    // An entry that is already queued keeps its released_at, so repeated calls do not extend the
    // grace period, unlike a deferred remove. True therefore means queued, perhaps by an earlier
    // call.
    util::Result<bool> release_if_unreferenced(ContentKind kind, const std::string& hash) override {
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to record removal", tx.error());
        auto referenced = is_referenced(*tx, kind, hash);
        if (!referenced) return util::wrap("failed to record removal", referenced.error());
        if (*referenced) return false;
        if (auto s = tx->exec(std::string("INSERT INTO pending_removals (kind, hash, released_at) VALUES (?, ?, ") +
                                  kNowMs + ") ON CONFLICT (kind, hash) DO NOTHING",
                              removal_kind_name(kind), hash);
            !s)
            return util::wrap("failed to record removal", s.error());
        if (auto s = tx->commit(); !s) return util::wrap("failed to record removal", s.error());
        return true;
    }

    // Restarts the grace period of a queued removal by moving its release time to now. Content
    // that is not queued matches no row, which still counts as success.
    util::Status hold_removal(ContentKind kind, const std::string& hash) override {
        if (auto s = db_->exec(
                std::string("UPDATE pending_removals SET released_at = ") + kNowMs + " WHERE kind = ? AND hash = ?",
                removal_kind_name(kind), hash);
            !s)
            return util::wrap("failed to hold removal", s.error());
        return util::ok();
    }

    // The write lock of the transaction stands in for row locks: no refresh or insert can come
    // between the check of a row and the removal of its content.
    util::Result<SweepCount> sweep_removals(std::chrono::seconds grace, int limit, const RemoveFn& remove) override {
        // The lock is held while remove runs for each item, so a remove callback that writes to
        // this database through another connection would wait for a lock that this very call
        // holds.
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to sweep removals", tx.error());
        // The grace period becomes a date modifier: 90 seconds gives "-90 seconds", so only
        // entries released at least that long ago are picked, oldest first and at most limit of
        // them.
        auto rows = tx->query(
            "SELECT kind, hash FROM pending_removals WHERE released_at <= "
            "strftime('%Y-%m-%d %H:%M:%f', 'now', ?) ORDER BY released_at LIMIT ?",
            "-" + std::to_string(grace.count()) + " seconds", limit);
        if (!rows) return util::wrap("failed to sweep removals", rows.error());
        SweepCount n;
        for (const auto& r : *rows) {
            ++n.taken;
            const std::string kind_name = r.text(0), hash = r.text(1);
            const ContentKind kind = kind_name == "blob" ? ContentKind::blob : ContentKind::chunk;
            auto referenced = is_referenced(*tx, kind, hash);
            if (!referenced) return util::wrap("failed to sweep removals", referenced.error());
            // Content that is in use again skips the callback, and just its queue entry is dropped
            // below. It counts as taken but not as removed.
            if (!*referenced) {
                // When the callback fails, the entry stays with its old release time, so a later
                // sweep tries it again; the rest of the batch goes on.
                if (!remove(kind, hash)) continue;
                ++n.removed;
            }
            if (auto s = tx->exec("DELETE FROM pending_removals WHERE kind = ? AND hash = ?", kind_name, hash); !s)
                return util::wrap("failed to sweep removals", s.error());
        }
        // A failure here or earlier in the loop brings back the queue entries, but not the content
        // already removed, so the callback can be called again for a hash it has handled before.
        if (auto s = tx->commit(); !s) return util::wrap("failed to sweep removals", s.error());
        return n;
    }

    util::Result<bool> removal_pending(ContentKind kind, const std::string& hash) override {
        auto row = db_->query_row("SELECT EXISTS(SELECT 1 FROM pending_removals WHERE kind = ? AND hash = ?)",
                                  removal_kind_name(kind), hash);
        if (!row) return util::wrap("failed to check removals", row.error());
        return *row && (*row)->int64(0) != 0;
    }

    util::Status set_access(const std::string& file_hash, const std::string& owner,
                            const std::string& access_level) override {
        // SQLite counts matched rows even when the value stays the same, so setting the current
        // level again succeeds. Zero means that this owner has no record, and the query below only
        // decides which error to return.
        auto n = db_->changes("UPDATE files SET access_level = ? WHERE hash = ? AND owner_pubkey = ?", access_level,
                              file_hash, owner);
        if (!n) return util::wrap("failed to update file access level", n.error());
        if (*n > 0) return util::ok();
        auto row = db_->query_row("SELECT EXISTS(SELECT 1 FROM files WHERE hash = ?)", file_hash);
        if (!row) return util::wrap("failed to update file access level", row.error());
        if (*row && (*row)->int64(0) != 0)
            return util::Error(util::Errc::not_owner, "permission denied: not file owner");
        return util::Error(util::Errc::not_found, "file not found");
    }

    // Applies a batch of collected counts in one transaction, so either all of them are added or
    // none. A hash whose blob has been removed in the meantime matches no row and is passed over
    // without an error.
    util::Status add_blob_accesses(std::span<const BlobAccessCount> counts) override {
        if (counts.empty()) return util::ok();
        auto tx = db_->begin(DB::Mode::immediate);
        if (!tx) return util::wrap("failed to update blob access stats", tx.error());
        for (const auto& c : counts)
            if (auto s = tx->exec("UPDATE blobs SET access_count = access_count + ?, last_access = CURRENT_TIMESTAMP "
                                  "WHERE hash = ?",
                                  c.count, c.hash);
                !s)
                return util::wrap("failed to update blob access stats", s.error());
        if (auto s = tx->commit(); !s) return util::wrap("failed to update blob access stats", s.error());
        return util::ok();
    }

    // Sets the value on the records of all owners, since it belongs to the content; add_record
    // copies it to owners who join later.
    util::Status set_info_hash(const std::string& file_hash, const std::string& info_hash) override {
        if (auto s = db_->exec("UPDATE files SET info_hash = ? WHERE hash = ?", info_hash, file_hash); !s)
            return util::wrap("failed to update info_hash", s.error());
        return util::ok();
    }

    util::Result<std::optional<std::string>> file_by_info_hash(const std::string& info_hash) override {
        // Owners of the same content share its info hash, so several rows can match; one is
        // enough, as only the file hash is wanted.
        auto row = db_->query_row("SELECT hash FROM files WHERE info_hash = ? LIMIT 1", info_hash);
        if (!row) return util::wrap("failed to look up info hash", row.error());
        if (!*row) return std::optional<std::string>{};
        return std::optional((*row)->text(0));
    }

    util::Result<std::vector<std::string>> InfoHashes() override {
        auto rows = db_->query("SELECT DISTINCT info_hash FROM files WHERE info_hash IS NOT NULL AND info_hash <> ''");
        if (!rows) return util::wrap("failed to list info hashes", rows.error());
        std::vector<std::string> out;
        out.reserve(rows->size());
        for (const auto& r : *rows) out.push_back(r.text(0));
        return out;
    }

    // Saving again replaces the whole row, so created_at then shows the latest save.
    util::Status save_torrent(const std::string& file_hash, const TorrentRecord& t) override {
        if (auto s = db_->exec(kCreateTorrents); !s) return util::wrap("failed to create torrents table", s.error());
        // The metainfo is binary; CAST keeps it a BLOB value rather than text.
        if (auto s = db_->exec("INSERT OR REPLACE INTO torrents (file_hash, info_hash, torrent_data, magnet) "
                               "VALUES (?, ?, CAST(? AS BLOB), ?)",
                               file_hash, t.InfoHash, t.Data, t.Magnet);
            !s)
            return util::wrap("failed to store torrent", s.error());
        return util::ok();
    }

    util::Result<std::optional<TorrentRecord>> load_torrent(const std::string& file_hash) override {
        auto row =
            db_->query_row("SELECT info_hash, torrent_data, magnet FROM torrents WHERE file_hash = ?", file_hash);
        if (!row) {
            // No torrent has been saved in this database yet, which is the same answer as a
            // missing row. Other errors are passed on.
            if (row.error().contains("no such table")) return std::optional<TorrentRecord>{};
            return util::wrap("failed to get torrent", row.error());
        }
        if (!*row) return std::optional<TorrentRecord>{};
        // Value has no alternative for blobs, so the metainfo is carried as the bytes of a
        // std::string.
        return std::optional(TorrentRecord{(*row)->text(0), (*row)->text(1), (*row)->text(2)});
    }

private:
    // Leaves out created_at, info_hash and the access fields, which get their column defaults. It
    // works on the caller's transaction and does not commit.
    static util::Status insert_record(Tx& tx, const FileMetadata& f) {
        return tx.exec(
            "INSERT INTO files (hash, original_name, size, chunk_count, content_type, storage_type, owner_pubkey, "
            "access_level) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            f.Hash, f.OriginalName, f.Size, f.ChunkCount, f.ContentType, f.StorageType, f.OwnerPubkey, f.AccessLevel);
    }

    // A blob is in use while it has a row in blobs, a chunk while any file lists it in chunks.
    // Reading through tx matters: the answer then holds until the caller's own write commits.
    static util::Result<bool> is_referenced(Tx& tx, ContentKind kind, const std::string& hash) {
        auto row = kind == ContentKind::blob
                       ? tx.query_row("SELECT EXISTS(SELECT 1 FROM blobs WHERE hash = ?)", hash)
                       : tx.query_row("SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = ?)", hash);
        if (!row) return row.error();
        return *row && (*row)->int64(0) != 0;
    }

    // Drops the pending removals of the content an insert references. Pending rows are rare
    // here (a single process removes at once), so one look first spares a statement per chunk.
    static util::Status unpend(Tx& tx, const FileMetadata& f, std::span<const ChunkInfo> chunks) {
        auto any = tx.query_row("SELECT EXISTS(SELECT 1 FROM pending_removals)");
        if (!any) return any.error();
        if (!*any || (*any)->int64(0) == 0) return util::ok();
        // Blobs and chunks are queued under different kinds, so a blob file clears just the entry
        // with its own hash, while other files clear one per chunk.
        if (f.StorageType == kStorageBlob)
            return tx.exec("DELETE FROM pending_removals WHERE kind = 'blob' AND hash = ?", f.Hash);
        for (const auto& c : chunks)
            if (auto s = tx.exec("DELETE FROM pending_removals WHERE kind = 'chunk' AND hash = ?", c.ChunkHash); !s)
                return s;
        return util::ok();
    }

    std::shared_ptr<DB> db_;
};

}  // namespace

// The class is local to this file, so callers get it through the FileIndex interface. The index
// shares ownership of db and keeps it alive for as long as it exists itself.
std::unique_ptr<FileIndex> new_sqlite_file_index(std::shared_ptr<DB> db) {
    return std::make_unique<SqliteFileIndex>(std::move(db));
}

}  // namespace storage
