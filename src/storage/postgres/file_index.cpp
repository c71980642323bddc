// The file index in PostgreSQL: the same rows and invariants as the SQLite index. A delete
// locks the file's row and counts the other references of each chunk in its transaction.
#include <cstdint>

#include "storage/file_index.h"
#include "storage/postgres/index.h"
#include "storage/postgres/pool.h"

namespace storage {
namespace {

// The order is fixed by scan_file, which reads by position. The names carry no table alias, so the
// list serves both plain SELECTs on files and the RETURNING clause in add_record; in a join, a
// name such as hash could be ambiguous. A null storage type, owner or access level is read as
// 'torrent', '' or 'public'.
constexpr const char* kFileColumns =
    "hash, original_name, size, chunk_count, content_type, COALESCE(storage_type, 'torrent'), "
    "COALESCE(owner_pubkey, ''), COALESCE(access_level, 'public'), "
    "(EXTRACT(EPOCH FROM created_at) * 1000000)::BIGINT, COALESCE(access_count, 0), "
    "(EXTRACT(EPOCH FROM last_access) * 1000000)::BIGINT";

// Columns 8 and 10 arrive as whole microseconds since the epoch and are turned into times by
// pg_time. A column inserted into kFileColumns shifts the indexes after it here.
FileMetadata scan_file(const pqxx::row& r) {
    return FileMetadata{
        .Hash = pg_text(r[0]),
        .OriginalName = pg_text(r[1]),
        .Size = pg_num(r[2]),
        .ChunkCount = static_cast<int>(pg_num(r[3])),
        .ContentType = pg_text(r[4]),
        .StorageType = pg_text(r[5]),
        .OwnerPubkey = pg_text(r[6]),
        .AccessLevel = pg_text(r[7]),
        .CreatedAt = pg_time(pg_num(r[8])),
        .AccessCount = pg_num(r[9]),
        .LastAccess = pg_time(pg_num(r[10])),
    };
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned char: where char is signed, a byte of 0x80 or more would
    // give a negative index. 0xAF gives 10 and 15, thus "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    // OR with 0x20 folds upper-case letters to lower case: 'F' becomes 'f' and gives 15. Digits
    // are not validated; the input comes from the server's encode(..., 'hex') in load_torrent.
    auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    out.reserve(hex.size() / 2);
    // "4f" gives 4 << 4 | 15 = 79. The bound i + 1 < size keeps each pair inside the string, so a
    // lone last digit is dropped and an empty string gives an empty result.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(val(hex[i]) << 4 | val(hex[i + 1]));
    return out;
}

// What a requester may read: public files, and its own private and followers files.
constexpr const char* kReadableBy =
    " WHERE COALESCE(access_level, 'public') = 'public' OR ($1 <> '' AND owner_pubkey = $1 AND "
    "access_level IN ('private', 'followers'))";

// The files table has a row per owner of a content, while the blobs and chunks rows belong to the
// hash and are shared by those owners. insert makes the first record, add_record further ones, and
// remove takes the shared rows away with the last. Content to be erased later is queued in
// pending_removals: remove and release_if_unreferenced add to the queue, the hold methods
// postpone, insert cancels, and sweep_removals carries the removal out.
class PgFileIndex final : public FileIndex {
public:
    explicit PgFileIndex(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

    bool shared() const override { return true; }

    // Stores the first record of a content together with its blob row or chunk rows. When the
    // content is already there, the early return rolls the transaction back, the unpend included;
    // a further owner is added with add_record.
    util::Status insert(const FileMetadata& f, std::span<const ChunkInfo> chunks) override {
        auto r = pool_->run<bool>("failed to insert file metadata", [&](pqxx::connection& c) -> util::Result<bool> {
            pqxx::work w(c);
            // First, so that a sweep holding one of these removals is waited for.
            unpend(w, f, chunks);
            // Two first stores of the same content meet on the blob row or on their chunk
            // references' key; the loser finds the winner's record.
            if (!w.exec_params("SELECT 1 FROM files WHERE hash = $1 LIMIT 1", f.Hash).empty())
                return util::Error(util::Errc::exists, "file already stored");
            if (f.StorageType == kStorageBlob)
                w.exec_params("INSERT INTO blobs (hash, size, mime_type) VALUES ($1, $2, $3)", f.Hash, f.Size,
                              f.ContentType);
            insert_record(w, f);
            // Offsets are the running sum of the sizes: chunks of 4, 4 and 2 bytes get 0, 4 and 8.
            // Index and offset come from the position in the span and not from the ChunkInfo's own
            // fields, so the caller has to pass the chunks in file order.
            int64_t offset = 0;
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                w.exec_params(
                    "INSERT INTO chunks (file_hash, chunk_index, chunk_hash, size, \"offset\") VALUES ($1, $2, $3, $4, "
                    "$5)",
                    f.Hash, static_cast<int64_t>(i), chunks[i].ChunkHash, chunks[i].Size, offset);
                offset += chunks[i].Size;
            }
            w.commit();
            return true;
        });
        if (!r) return r.error();
        return util::ok();
    }

    // The row lock on a record of the content orders this against a delete of that record: a
    // delete that committed first leaves nothing to lock, one that comes later sees this record.
    util::Result<FileMetadata> add_record(const FileMetadata& f) override {
        return pool_->run<
            FileMetadata>("failed to insert file metadata", [&](pqxx::connection& c) -> util::Result<FileMetadata> {
            pqxx::work w(c);
            // An owner who already has a record gets it back as it is: the name and access level
            // in f are ignored, and a repeated call changes nothing.
            auto mine = w.exec_params(
                std::string("SELECT ") + kFileColumns + " FROM files WHERE hash = $1 AND owner_pubkey = $2", f.Hash,
                f.OwnerPubkey);
            if (!mine.empty()) return scan_file(mine[0]);
            // What describes the bytes is copied from the oldest record and not taken from f, so
            // that the records of one hash agree; the name, owner and access level are f's. KEY
            // SHARE locks are compatible with one another, so this lock does not keep two owners
            // from being added at once.
            auto content = w.exec_params(
                "SELECT size, chunk_count, content_type, storage_type, info_hash FROM files "
                "WHERE hash = $1 ORDER BY created_at LIMIT 1 FOR KEY SHARE",
                f.Hash);
            if (content.empty()) return util::Error(util::Errc::not_found, "file not found");
            // Null columns of the source are bound as empty optionals, so a null stays null in the
            // new record instead of turning into an empty string.
            auto row = w.exec_params(
                "INSERT INTO files (hash, original_name, size, chunk_count, content_type, storage_type, owner_pubkey, "
                "access_level, info_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (hash, owner_pubkey) "
                "DO NOTHING RETURNING " +
                    std::string(kFileColumns),
                f.Hash, f.OriginalName, content[0][0].as<int64_t>(), content[0][1].as<int64_t>(),
                content[0][2].is_null() ? std::optional<std::string>{} : std::optional(pg_text(content[0][2])),
                content[0][3].is_null() ? std::optional<std::string>{} : std::optional(pg_text(content[0][3])),
                f.OwnerPubkey, f.AccessLevel,
                content[0][4].is_null() ? std::optional<std::string>{} : std::optional(pg_text(content[0][4])));
            if (row.empty()) {
                // The owner's own store of the same bytes committed in between.
                auto again = w.exec_params(
                    std::string("SELECT ") + kFileColumns + " FROM files WHERE hash = $1 AND owner_pubkey = $2", f.Hash,
                    f.OwnerPubkey);
                if (again.empty()) return util::Error(util::Errc::not_found, "file not found");
                return scan_file(again[0]);
            }
            FileMetadata out = scan_file(row[0]);
            w.commit();
            return out;
        });
    }

    // A null owner deletes the content for everyone; otherwise that owner's record goes, and the
    // shared rows follow if it was the last one. The result tells the caller which case it was:
    // last is set when no record remains, and chunks and blob then name the content that nothing
    // refers to any more.
    util::Result<ReleasedContent> remove(const std::string& file_hash, const std::string* owner, bool drop_reports,
                                         Release release) override {
        return pool_->run<ReleasedContent>(
            "failed to delete file", [&](pqxx::connection& c) -> util::Result<ReleasedContent> {
                pqxx::work w(c);
                // The records of all owners are locked, not just the caller's, so two owners
                // deleting the same content run one after the other and the later one finds itself
                // the last. Without this each could still see the other's record, and neither
                // would release the content.
                auto rows = w.exec_params(
                    "SELECT owner_pubkey, COALESCE(storage_type, 'torrent') FROM files "
                    "WHERE hash = $1 FOR UPDATE",
                    file_hash);
                if (rows.empty()) return util::Error(util::Errc::not_found, "file not found");
                bool mine = false;
                // An owner without a record of its own gets not_owner, since the content does
                // exist; not_found is kept for a hash with no record at all.
                for (const auto& r : rows) mine = mine || (owner && pg_text(r[0]) == *owner);
                if (owner && !mine) return util::Error(util::Errc::not_owner, "permission denied: not file owner");
                // One row's type stands for all of them, because add_record copies the storage
                // type from an existing record.
                const std::string type = pg_text(rows[0][1]);
                ReleasedContent released;
                if (owner) {
                    w.exec_params("DELETE FROM files WHERE hash = $1 AND owner_pubkey = $2", file_hash, *owner);
                    // Records added since the lock was taken wait on it and are seen here.
                    if (!w.exec_params("SELECT 1 FROM files WHERE hash = $1 LIMIT 1", file_hash).empty()) {
                        w.commit();
                        return released;
                    }
                }
                released.last = true;
                if (type == kStorageTorrent) {
                    // This has to run before the DELETE of the rows it reads. With chunks a, b, a
                    // in this file and b also in another one, DISTINCT and NOT EXISTS leave a
                    // alone; b stays for the other file.
                    auto chunks = w.exec_params(
                        "SELECT DISTINCT c.chunk_hash FROM chunks c WHERE c.file_hash = $1 AND NOT EXISTS "
                        "(SELECT 1 FROM chunks o WHERE o.chunk_hash = c.chunk_hash AND o.file_hash <> $1) "
                        "ORDER BY c.chunk_hash",
                        file_hash);
                    for (const auto& r : chunks) released.chunks.push_back(pg_text(r[0]));
                    w.exec_params("DELETE FROM chunks WHERE file_hash = $1", file_hash);
                } else if (type == kStorageBlob) {
                    w.exec_params("DELETE FROM blobs WHERE hash = $1", file_hash);
                    released.blob = true;
                }
                // While other records remain the code has already returned above, so reports
                // outlive the departure of one owner. A delete without an owner drops them
                // whatever drop_reports says.
                if (drop_reports || !owner)
                    w.exec_params("DELETE FROM content_reports WHERE file_hash = $1", file_hash);
                // Without an owner this removes the rows of all owners. With one, that row has
                // already gone and nothing is left to match.
                w.exec_params("DELETE FROM files WHERE hash = $1", file_hash);
                // The queue rows commit together with the delete, so a process that dies right
                // afterwards leaves a record of what is still to be erased. A hash already queued
                // takes the released_at of the new row, which restarts its grace period. When the
                // release is not deferred, the returned value is the only trace of the released
                // content.
                if (release == Release::deferred) {
                    const char* pend =
                        "INSERT INTO pending_removals (kind, hash) VALUES ($1, $2) ON CONFLICT (kind, hash) "
                        "DO UPDATE SET released_at = EXCLUDED.released_at";
                    for (const auto& h : released.chunks) w.exec_params(pend, removal_kind_name(ContentKind::chunk), h);
                    if (released.blob) w.exec_params(pend, removal_kind_name(ContentKind::blob), file_hash);
                }
                w.commit();
                return released;
            });
    }

    util::Result<std::optional<FileMetadata>> lookup(const std::string& file_hash) override {
        return pool_->read<std::optional<FileMetadata>>("failed to get file metadata", [&](pqxx::nontransaction& n) {
            // True sorts first in descending order, so a public record is preferred, and among
            // equals the oldest. With a private record from January and a public one from March,
            // the March record is returned.
            auto r = n.exec_params(std::string("SELECT ") + kFileColumns +
                                       " FROM files WHERE hash = $1 "
                                       "ORDER BY COALESCE(access_level, 'public') = 'public' DESC, created_at LIMIT 1",
                                   file_hash);
            return r.empty() ? std::optional<FileMetadata>{} : std::optional(scan_file(r[0]));
        });
    }

    util::Result<std::optional<FileMetadata>> lookup_record(const std::string& file_hash,
                                                            const std::string& owner) override {
        return pool_->read<std::optional<FileMetadata>>("failed to get file metadata", [&](pqxx::nontransaction& n) {
            // Unlike lookup, this returns the record of one given owner whatever its access level.
            // It needs no LIMIT, as hash and owner together are unique, which the ON CONFLICT in
            // add_record relies on too.
            auto r = n.exec_params(
                std::string("SELECT ") + kFileColumns + " FROM files WHERE hash = $1 AND owner_pubkey = $2", file_hash,
                owner);
            return r.empty() ? std::optional<FileMetadata>{} : std::optional(scan_file(r[0]));
        });
    }

    util::Result<std::vector<ChunkInfo>> Chunks(const std::string& file_hash) override {
        return pool_->read<std::vector<ChunkInfo>>("failed to query chunks", [&](pqxx::nontransaction& n) {
            // An unknown hash and a file without chunk rows, such as a blob, both give an empty
            // list and no error. A caller that has to tell them apart needs lookup.
            auto rows = n.exec_params(
                "SELECT file_hash, chunk_index, chunk_hash, size, \"offset\" FROM chunks WHERE file_hash = $1 "
                "ORDER BY chunk_index",
                file_hash);
            std::vector<ChunkInfo> out;
            out.reserve(rows.size());
            for (const auto& r : rows)
                out.push_back(
                    {pg_text(r[0]), static_cast<int>(pg_num(r[1])), pg_text(r[2]), pg_num(r[3]), pg_num(r[4])});
            return out;
        });
    }

    util::Result<std::optional<BlobInfo>> blob(const std::string& file_hash) override {
        return pool_->read<std::optional<BlobInfo>>("failed to get blob metadata", [&](pqxx::nontransaction& n) {
            // The access count is the one that add_blob_accesses raises; it is kept per blob,
            // apart from the access_count of the files rows.
            auto r = n.exec_params(
                "SELECT hash, size, (EXTRACT(EPOCH FROM created_at) * 1000000)::BIGINT, COALESCE(mime_type, ''), "
                "COALESCE(access_count, 0) FROM blobs WHERE hash = $1",
                file_hash);
            if (r.empty()) return std::optional<BlobInfo>{};
            return std::optional(BlobInfo{pg_text(r[0][0]), pg_num(r[0][1]), pg_time(pg_num(r[0][2])), pg_text(r[0][3]),
                                          pg_num(r[0][4])});
        });
    }

    util::Result<std::vector<FileMetadata>> list(const std::string& owner, Page page) override {
        return pool_->read<std::vector<FileMetadata>>(
            owner.empty() ? "failed to list files" : "failed to query user files", [&](pqxx::nontransaction& n) {
                const int64_t limit = page.limit < 0 ? INT64_MAX : page.limit;
                // The shared tail uses $1 and $2 in both statements, which is why the owner comes
                // last, as $3. An empty owner lists the records of everyone at any access level;
                // the filter by reader is in list_readable.
                const std::string order = " ORDER BY created_at DESC, hash DESC LIMIT $1 OFFSET $2";
                auto rows = owner.empty() ? n.exec_params(std::string("SELECT ") + kFileColumns + " FROM files" + order,
                                                          limit, page.offset)
                                          : n.exec_params(std::string("SELECT ") + kFileColumns +
                                                              " FROM files WHERE owner_pubkey = $3" + order,
                                                          limit, page.offset, owner);
                std::vector<FileMetadata> out;
                out.reserve(rows.size());
                for (const auto& r : rows) out.push_back(scan_file(r));
                return out;
            });
    }

    util::Result<std::vector<FileMetadata>> list_readable(const std::string& requester, Page page) override {
        return pool_->read<std::vector<FileMetadata>>("failed to list files", [&](pqxx::nontransaction& n) {
            const int64_t limit = page.limit < 0 ? INT64_MAX : page.limit;
            // kReadableBy brings its own WHERE with an OR that is not in brackets, so a further
            // condition appended with AND would bind to the owner half alone. Its test $1 <> ''
            // keeps a requester without a key from matching records whose owner is empty.
            auto rows = n.exec_params(std::string("SELECT ") + kFileColumns + " FROM files" + kReadableBy +
                                          " ORDER BY created_at DESC, hash DESC LIMIT $2 OFFSET $3",
                                      requester, limit, page.offset);
            std::vector<FileMetadata> out;
            out.reserve(rows.size());
            for (const auto& r : rows) out.push_back(scan_file(r));
            return out;
        });
    }

    util::Result<int64_t> count_readable(const std::string& requester) override {
        return pool_->read<int64_t>("failed to count files", [&](pqxx::nontransaction& n) {
            // Uses the same condition as list_readable, so that the total fits the pages; a change
            // to one has to hold for the other.
            auto r = n.exec_params(std::string("SELECT COUNT(*) FROM files") + kReadableBy, requester);
            return pg_num(r[0][0]);
        });
    }

    // Pages by cursor instead of offset: after is the hash of the last file seen, and the row
    // comparison goes on with older files, or those of the same time with a smaller hash, so files
    // added meanwhile do not shift the page. If after names no public file of this owner, the
    // subquery is null, the comparison is null too, and the page is empty.
    util::Result<std::vector<FileMetadata>> list_public_of(const std::string& owner, const OwnerPage& page) override {
        return pool_->read<std::vector<FileMetadata>>("failed to query user files", [&](pqxx::nontransaction& n) {
            // Both time bounds are whole seconds and inclusive: with until = 100 the test is below
            // 101, so a file created at 100.7 is still listed. A null bound is switched off, and
            // the casts give the server a type for a parameter that may be null.
            auto rows =
                n.exec_params(std::string("SELECT ") + kFileColumns +
                                  " FROM files WHERE owner_pubkey = $1 AND COALESCE(access_level, 'public') = 'public' "
                                  "AND ($2::BIGINT IS NULL OR created_at >= to_timestamp($2::BIGINT)) "
                                  "AND ($3::BIGINT IS NULL OR created_at < to_timestamp($3::BIGINT + 1)) "
                                  "AND ($4 = '' OR (created_at, hash) < "
                                  "(SELECT created_at, hash FROM files WHERE owner_pubkey = $1 AND hash = $4 AND "
                                  "COALESCE(access_level, 'public') = 'public')) "
                                  "ORDER BY created_at DESC, hash DESC LIMIT $5",
                              owner, page.since, page.until, page.after, page.limit);
            std::vector<FileMetadata> out;
            out.reserve(rows.size());
            for (const auto& r : rows) out.push_back(scan_file(r));
            return out;
        });
    }

    util::Result<int64_t> count(const std::string& owner) override {
        return pool_->read<int64_t>("failed to count files", [&](pqxx::nontransaction& n) {
            // Counts records and not contents: with an empty owner, a file held by two owners
            // counts twice.
            auto r = owner.empty() ? n.exec("SELECT COUNT(*) FROM files")
                                   : n.exec_params("SELECT COUNT(*) FROM files WHERE owner_pubkey = $1", owner);
            return pg_num(r[0][0]);
        });
    }

    util::Result<OwnerStats> stats_of(const std::string& owner) override {
        return pool_->read<OwnerStats>("failed to get user stats", [&](pqxx::nontransaction& n) {
            // An owner has one record per hash, so the sum needs no grouping here, unlike in
            // totals. Without files SUM is null, and COALESCE makes it 0.
            auto r = n.exec_params("SELECT COALESCE(SUM(size), 0)::BIGINT, COUNT(*) FROM files WHERE owner_pubkey = $1",
                                   owner);
            return OwnerStats{pg_num(r[0][0]), static_cast<int>(pg_num(r[0][1]))};
        });
    }

    util::Result<IndexTotals> totals() override {
        return pool_->read<IndexTotals>("failed to count files", [&](pqxx::nontransaction& n) {
            // The inner query reduces the owners' records to one row per hash, so shared content
            // counts once: two owners of a 10-byte blob give one file and 10 bytes. Content with a
            // null storage type enters the first two totals but neither split. The chunk figure
            // counts rows, so a chunk used by two files counts twice.
            auto r = n.exec(
                "SELECT COUNT(*), COALESCE(SUM(size), 0)::BIGINT, "
                "COUNT(*) FILTER (WHERE storage_type = 'blob'), "
                "COALESCE(SUM(size) FILTER (WHERE storage_type = 'blob'), 0)::BIGINT, "
                "COUNT(*) FILTER (WHERE storage_type = 'torrent'), "
                "COALESCE(SUM(size) FILTER (WHERE storage_type = 'torrent'), 0)::BIGINT, "
                "(SELECT COUNT(*) FROM chunks), (SELECT COUNT(*) FROM users) FROM "
                "(SELECT hash, MIN(size) AS size, MIN(storage_type) AS storage_type FROM files GROUP BY hash) f");
            const auto& x = r[0];
            return IndexTotals{pg_num(x[0]), pg_num(x[1]), pg_num(x[2]), pg_num(x[3]),
                               pg_num(x[4]), pg_num(x[5]), pg_num(x[6]), pg_num(x[7])};
        });
    }

    util::Result<bool> chunk_referenced(const std::string& chunk_hash) override {
        return pool_->read<bool>("failed to check chunk references", [&](pqxx::nontransaction& n) {
            return n.exec_params("SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = $1)", chunk_hash)[0][0]
                .as<bool>();
        });
    }

    util::Result<bool> release_if_unreferenced(ContentKind kind, const std::string& hash) override {
        return pool_->run<bool>("failed to record removal", [&](pqxx::connection& c) -> util::Result<bool> {
            pqxx::work w(c);
            // A hash still in use gives false and nothing is queued. Otherwise DO NOTHING leaves
            // an earlier entry with its old released_at, so a repeated call, unlike a deferred
            // remove, does not prolong the grace period; the answer is true either way.
            if (referenced(w, kind, hash)) return false;
            w.exec_params(
                "INSERT INTO pending_removals (kind, hash) VALUES ($1, $2) ON CONFLICT (kind, hash) DO NOTHING",
                removal_kind_name(kind), hash);
            w.commit();
            return true;
        });
    }

    // Waits on the row lock of a sweep that holds the removal; when that sweep commits, the row
    // is gone and nothing is updated.
    util::Status hold_removal(ContentKind kind, const std::string& hash) override {
        // A fresh released_at puts the row out of reach of sweep_removals for another full grace
        // period. This only updates: content that is not queued stays that way.
        return pool_->write("failed to hold removal",
                            "UPDATE pending_removals SET released_at = clock_timestamp() WHERE kind = $1 AND hash = $2",
                            removal_kind_name(kind), hash);
    }

    // Content names are lower-case hex, so the list is written as an array literal.
    util::Status hold_removals(ContentKind kind, std::span<const std::string> hashes) override {
        if (hashes.empty()) return util::ok();
        std::string list = "{";
        for (const auto& h : hashes) {
            // A comma, quote or brace in a name would change the meaning of the array literal, so
            // whatever is not a content name is left out. Two names, shortened to a1 and b2, give
            // {a1,b2}; a size above 1 means that a name already follows the brace. If every name
            // is left out, {} matches no row.
            if (!is_content_name(h)) continue;
            if (list.size() > 1) list += ',';
            list += h;
        }
        list += '}';
        return pool_->write("failed to hold removal",
                            "UPDATE pending_removals SET released_at = clock_timestamp() WHERE kind = $1 AND "
                            "hash = ANY($2::text[])",
                            removal_kind_name(kind), list);
    }

    // Rows are locked as they are taken and stay locked until the commit that follows the
    // removal of their content, so a refresh or an insert of that content waits for it. A row
    // refreshed since the sweep's snapshot is checked again by the lock and skipped.
    util::Result<SweepCount> sweep_removals(std::chrono::seconds grace, int limit, const RemoveFn& remove) override {
        return pool_->run<SweepCount>("failed to sweep removals", [&](pqxx::connection& c) -> util::Result<SweepCount> {
            pqxx::work w(c);
            // Rows are due when released_at lies at least grace seconds back by the database's
            // clock, the one the hold methods write, so differing clocks of the processes do not
            // matter. SKIP LOCKED lets several sweeps run at once on different rows, and limit
            // bounds how many rows one transaction holds.
            auto rows = w.exec_params(
                "SELECT kind, hash FROM pending_removals WHERE released_at <= clock_timestamp() - $1 * interval '1 "
                "second' "
                "ORDER BY released_at LIMIT $2 FOR UPDATE SKIP LOCKED",
                static_cast<int64_t>(grace.count()), limit);
            SweepCount n;
            for (const auto& r : rows) {
                ++n.taken;
                const std::string kind_name = pg_text(r[0]), hash = pg_text(r[1]);
                const ContentKind kind = kind_name == "blob" ? ContentKind::blob : ContentKind::chunk;
                // Content that has gained a reference since it was queued is kept, and just its
                // queue row is dropped. Such a row counts in taken but not in removed.
                if (!referenced(w, kind, hash)) {
                    // A failed removal keeps its row, so a later sweep can try again. The content
                    // is erased before the commit: should the commit fail, the row is back and
                    // remove is called for content already gone, which it has to tolerate.
                    if (!remove(kind, hash)) continue;
                    ++n.removed;
                }
                w.exec_params("DELETE FROM pending_removals WHERE kind = $1 AND hash = $2", kind_name, hash);
            }
            w.commit();
            return n;
        });
    }

    util::Result<bool> removal_pending(ContentKind kind, const std::string& hash) override {
        return pool_->read<bool>("failed to check removals", [&](pqxx::nontransaction& n) {
            // This read takes no row lock, so it does not wait for a sweep that holds the row, and
            // it answers true until that sweep commits.
            return n
                .exec_params("SELECT EXISTS(SELECT 1 FROM pending_removals WHERE kind = $1 AND hash = $2)",
                             removal_kind_name(kind), hash)[0][0]
                .as<bool>();
        });
    }

    util::Status set_access(const std::string& file_hash, const std::string& owner,
                            const std::string& access_level) override {
        auto r = pool_->run<bool>("failed to update file access level", [&](pqxx::connection& c) -> util::Result<bool> {
            pqxx::work w(c);
            auto n = w.exec_params("UPDATE files SET access_level = $1 WHERE hash = $2 AND owner_pubkey = $3",
                                   access_level, file_hash, owner);
            // No changed row means either that the content is unknown or that it belongs to
            // others; the second query tells the two apart for the error. Another owner's record
            // of the same hash keeps its own level in any case.
            if (n.affected_rows() == 0) {
                auto e = w.exec_params("SELECT EXISTS(SELECT 1 FROM files WHERE hash = $1)", file_hash);
                if (e[0][0].as<bool>()) return util::Error(util::Errc::not_owner, "permission denied: not file owner");
                return util::Error(util::Errc::not_found, "file not found");
            }
            w.commit();
            return true;
        });
        if (!r) return r.error();
        return util::ok();
    }

    util::Status add_blob_accesses(std::span<const BlobAccessCount> counts) override {
        if (counts.empty()) return util::ok();
        auto r = pool_->run<bool>("failed to update blob access stats", [&](pqxx::connection& c) -> util::Result<bool> {
            pqxx::work w(c);
            // The counts are added in the database and not written as totals, so those of several
            // processes add up: 10 stored, plus 3 and 4, gives 17. A blob deleted in the meantime
            // matches no row and is passed over without an error.
            for (const auto& a : counts)
                w.exec_params(
                    "UPDATE blobs SET access_count = access_count + $1, last_access = clock_timestamp() "
                    "WHERE hash = $2",
                    a.count, a.hash);
            w.commit();
            return true;
        });
        if (!r) return r.error();
        return util::ok();
    }

    util::Status set_info_hash(const std::string& file_hash, const std::string& info_hash) override {
        // The value is set on every owner's record of the hash, and add_record copies it to later
        // ones, so it does not matter which record is asked.
        return pool_->write("failed to update info_hash", "UPDATE files SET info_hash = $1 WHERE hash = $2", info_hash,
                            file_hash);
    }

    util::Result<std::optional<std::string>> file_by_info_hash(const std::string& info_hash) override {
        return pool_->read<std::optional<std::string>>("failed to look up info hash", [&](pqxx::nontransaction& n) {
            // LIMIT 1 because the records of several owners of one file carry the same info hash
            // and lead to the same file hash.
            auto r = n.exec_params("SELECT hash FROM files WHERE info_hash = $1 LIMIT 1", info_hash);
            return r.empty() ? std::optional<std::string>{} : std::optional(pg_text(r[0][0]));
        });
    }

    util::Result<std::vector<std::string>> InfoHashes() override {
        return pool_->read<std::vector<std::string>>("failed to list info hashes", [&](pqxx::nontransaction& n) {
            // DISTINCT returns the info hash of a file with several owners once. Null and empty
            // values are both tested, as either can stand for a record without one.
            auto rows = n.exec("SELECT DISTINCT info_hash FROM files WHERE info_hash IS NOT NULL AND info_hash <> ''");
            std::vector<std::string> out;
            for (const auto& r : rows) out.push_back(pg_text(r[0]));
            return out;
        });
    }

    // The metainfo is binary: it crosses as hex, decoded by the server into BYTEA.
    util::Status save_torrent(const std::string& file_hash, const TorrentRecord& t) override {
        // There is one row per file hash: saving again replaces the info hash, data and magnet
        // link in place.
        return pool_->write(
            "failed to store torrent",
            "INSERT INTO torrents (file_hash, info_hash, torrent_data, magnet) VALUES ($1, $2, decode($3, 'hex'), $4) "
            "ON CONFLICT (file_hash) DO UPDATE SET info_hash = EXCLUDED.info_hash, "
            "torrent_data = EXCLUDED.torrent_data, magnet = EXCLUDED.magnet",
            file_hash, t.InfoHash, to_hex(t.Data), t.Magnet);
    }

    util::Result<std::optional<TorrentRecord>> load_torrent(const std::string& file_hash) override {
        return pool_->read<std::optional<TorrentRecord>>("failed to get torrent", [&](pqxx::nontransaction& n) {
            // The server encodes the bytes as hex and from_hex undoes it, so Data holds the same
            // bytes that save_torrent was given, zero bytes included.
            auto r = n.exec_params(
                "SELECT info_hash, encode(torrent_data, 'hex'), magnet FROM torrents WHERE file_hash = $1", file_hash);
            if (r.empty()) return std::optional<TorrentRecord>{};
            return std::optional(TorrentRecord{pg_text(r[0][0]), from_hex(pg_text(r[0][1])), pg_text(r[0][2])});
        });
    }

private:
    // Sets no info_hash, creation time or access count; these are left to the table's defaults and
    // to later updates such as set_info_hash.
    static void insert_record(pqxx::work& w, const FileMetadata& f) {
        w.exec_params(
            "INSERT INTO files (hash, original_name, size, chunk_count, content_type, storage_type, "
            "owner_pubkey, access_level) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            f.Hash, f.OriginalName, f.Size, f.ChunkCount, f.ContentType, f.StorageType, f.OwnerPubkey, f.AccessLevel);
    }

    // A blob is in use while its blobs row exists, a chunk while a chunks row of any file names
    // it. The caller's transaction is used so that the check sees that transaction's own changes.
    static bool referenced(pqxx::work& w, ContentKind kind, const std::string& hash) {
        return w
            .exec_params(kind == ContentKind::blob ? "SELECT EXISTS(SELECT 1 FROM blobs WHERE hash = $1)"
                                                   : "SELECT EXISTS(SELECT 1 FROM chunks WHERE chunk_hash = $1)",
                         hash)[0][0]
            .as<bool>();
    }

    // Drops the pending removals of the content an insert references, in its transaction.
    static void unpend(pqxx::work& w, const FileMetadata& f, std::span<const ChunkInfo> chunks) {
        // Queue rows are kept per kind: a blob is found by the file's hash, anything else by the
        // hashes of its chunks.
        if (f.StorageType == kStorageBlob) {
            w.exec_params("DELETE FROM pending_removals WHERE kind = 'blob' AND hash = $1", f.Hash);
            return;
        }
        if (chunks.empty()) return;
        std::string hashes;
        // Puts a comma before each hash but the first, and string_to_array splits the text again,
        // so one statement covers all chunks. A hash that occurs twice changes nothing, as ANY
        // only tests membership.
        for (const auto& c : chunks) (hashes += hashes.empty() ? "" : ",") += c.ChunkHash;
        w.exec_params("DELETE FROM pending_removals WHERE kind = 'chunk' AND hash = ANY(string_to_array($1, ','))",
                      hashes);
    }

    std::shared_ptr<PgPool> pool_;
};

}  // namespace

std::unique_ptr<FileIndex> new_pg_file_index(std::shared_ptr<PgPool> pool) {
    return std::make_unique<PgFileIndex>(std::move(pool));
}

}  // namespace storage
