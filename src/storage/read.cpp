// Reading records and content, the access rule and the info-hash lookups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/hash.h"
#include "log/log.h"
#include "storage/fs.h"
#include "storage/storage.h"

namespace storage {
namespace {

constexpr const char* kFileColumns =
    "hash, original_name, size, chunk_count, content_type, storage_type, owner_pubkey, "
    "access_level, created_at, access_count, last_access";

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

// Content files are named by a hash; any other name cannot exist and must not reach a path.
bool is_content_name(const std::string& hash) { return crypto::is_lower_hex(hash, 64); }

}  // namespace

// ---- FileReader ----

util::Result<std::optional<std::unique_ptr<FileReader>>> FileReader::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::unique_ptr<FileReader>>{};
        return fs::errno_error("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fs::errno_error("stat", path, err);
    }
    return std::optional(std::unique_ptr<FileReader>(new FileReader(fd, static_cast<int64_t>(st.st_size))));
}

FileReader::~FileReader() { ::close(fd_); }

util::Result<std::size_t> FileReader::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return fs::errno_error("read", "blob", errno);
    }
}

// ---- records ----

util::Result<std::optional<FileMetadata>> Backend::GetFileMetadata(const std::string& file_hash) {
    const uint64_t ticket = rows_.ticket();
    auto row = db_->query_row(std::string("SELECT ") + kFileColumns + " FROM files WHERE hash = ?",
                              file_hash);
    if (!row) return util::wrap("failed to get file metadata", row.error());
    if (!*row) return std::optional<FileMetadata>{};
    FileMetadata m = scan_file(**row);
    rows_.put(ticket, m);
    return std::optional(std::move(m));
}

util::Result<std::vector<ChunkInfo>> Backend::GetFileChunks(const std::string& file_hash) {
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

util::Result<std::vector<std::string>> Backend::GetChunkHashes(const std::string& file_hash) {
    auto rows = db_->query("SELECT chunk_hash FROM chunks WHERE file_hash = ? ORDER BY chunk_index",
                           file_hash);
    if (!rows) return util::wrap("failed to query chunks", rows.error());
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(r.text(0));
    return out;
}

util::Result<std::optional<std::string>> Backend::GetChunkData(const std::string& chunk_hash) {
    return ReadChunkRange(chunk_hash, 0, -1);
}

util::Result<std::optional<std::string>> Backend::ReadChunkRange(const std::string& chunk_hash,
                                                                 int64_t offset, int64_t length) {
    if (!is_content_name(chunk_hash)) return std::optional<std::string>{};
    auto fail = [&](util::Error e) { return util::wrap("failed to read chunk " + chunk_hash, std::move(e)); };
    auto reader = FileReader::open(fs::join(chunkDir_, chunk_hash));
    if (!reader) return fail(reader.error());
    if (!*reader) return std::optional<std::string>{};
    FileReader& f = ***reader;
    if (offset < 0) offset = 0;
    int64_t avail = std::max<int64_t>(0, f.size() - offset);
    int64_t want = length < 0 ? avail : std::min(length, avail);
    std::string data(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t r = ::pread(f.fd(), data.data() + got, data.size() - got,
                            static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(fs::errno_error("read", chunk_hash, errno));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    data.resize(got);
    return std::optional(std::move(data));
}

util::Result<std::optional<std::unique_ptr<FileReader>>> Backend::OpenChunk(const std::string& chunk_hash) {
    if (!is_content_name(chunk_hash)) return std::optional<std::unique_ptr<FileReader>>{};
    auto reader = FileReader::open(fs::join(chunkDir_, chunk_hash));
    if (!reader) return util::wrap("failed to read chunk " + chunk_hash, reader.error());
    return std::move(*reader);
}

util::Result<std::optional<BlobData>> Backend::OpenBlob(const std::string& file_hash) {
    auto row = db_->query_row("SELECT hash, size, created_at, mime_type FROM blobs WHERE hash = ?",
                              file_hash);
    if (!row) return util::wrap("failed to get blob metadata", row.error());
    if (!*row || !is_content_name(file_hash)) return std::optional<BlobData>{};
    const Row& r = **row;
    BlobInfo info{r.text(0), r.int64(1), r.time(2), r.text(3)};

    auto reader = FileReader::open(fs::join(blobDir_, file_hash));
    if (!reader) return util::wrap("failed to open blob file", reader.error());
    if (!*reader) return std::optional<BlobData>{};
    return std::optional(BlobData{std::move(**reader), std::move(info)});
}

util::Result<std::optional<BlobData>> Backend::GetBlobData(const std::string& file_hash) {
    auto blob = OpenBlob(file_hash);
    if (!blob || !*blob) return blob;

    auto s = db_->exec(
        "UPDATE blobs SET access_count = access_count + 1, last_access = CURRENT_TIMESTAMP "
        "WHERE hash = ?",
        file_hash);
    if (!s)
        logx::printf("Warning: failed to update blob access stats for {}: {}", file_hash,
                     s.error().message());
    return blob;
}

util::Result<std::vector<FileMetadata>> Backend::GetUserFiles(const std::string& owner_pubkey) {
    auto rows = db_->query(std::string("SELECT ") + kFileColumns +
                               " FROM files WHERE owner_pubkey = ? ORDER BY created_at DESC",
                           owner_pubkey);
    if (!rows) return util::wrap("failed to query user files", rows.error());
    std::vector<FileMetadata> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(scan_file(r));
    return out;
}

util::Result<Backend::UserStats> Backend::GetUserStats(const std::string& owner_pubkey) {
    auto row = db_->query_row("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM files WHERE owner_pubkey = ?",
                              owner_pubkey);
    if (!row) return util::wrap("failed to get user stats", row.error());
    if (!*row) return UserStats{};
    return UserStats{(*row)->int64(0), static_cast<int>((*row)->int64(1))};
}

// ---- access ----

namespace {

bool may_read(const FileMetadata& m, const std::string& requester_pubkey) {
    const std::string& level = m.AccessLevel;
    if (level == kAccessPublic) return true;
    if (level == kAccessPrivate || level == kAccessFollowers)
        return !requester_pubkey.empty() && requester_pubkey == m.OwnerPubkey;
    return false;
}

}  // namespace

util::Result<bool> Backend::CheckFileAccess(const std::string& file_hash,
                                            const std::string& requester_pubkey) {
    auto m = GetFileMetadata(file_hash);
    if (!m) return m.error();  // already "failed to get file metadata: ..."
    if (!*m) return false;
    return may_read(**m, requester_pubkey);
}

std::shared_ptr<const FileMetadata> Backend::CachedReadableFile(const std::string& file_hash,
                                                                const std::string& requester_pubkey) const {
    auto m = rows_.get(file_hash);
    if (!m || !may_read(*m, requester_pubkey)) return nullptr;
    return m;
}

util::Status Backend::UpdateFileAccess(const std::string& file_hash, const std::string& owner_pubkey,
                                       const std::string& access_level) {
    RowWrite write(rows_, file_hash);
    auto m = GetFileMetadata(file_hash);
    if (!m) return m.error();
    if (!*m) return util::Error("file not found");
    if ((*m)->OwnerPubkey != owner_pubkey) return util::Error("permission denied: not file owner");
    if (auto s = db_->exec("UPDATE files SET access_level = ? WHERE hash = ?", access_level, file_hash); !s)
        return util::wrap("failed to update file access level", s.error());
    return util::OK();
}

// ---- info hash ----

util::Result<bool> Backend::FileExistsByInfoHash(const std::string& info_hash) {
    auto row = db_->query_row("SELECT COUNT(*) FROM files WHERE info_hash = ?", info_hash);
    if (!row) return row.error();
    return *row && (*row)->int64(0) > 0;
}

util::Result<std::string> Backend::GetFileHashByInfoHash(const std::string& info_hash) {
    auto row = db_->query_row("SELECT hash FROM files WHERE info_hash = ?", info_hash);
    if (!row) return row.error();
    if (!*row) return util::Error(std::string(kErrNoRows));
    return (*row)->text(0);
}

util::Status Backend::UpdateFileInfoHash(const std::string& file_hash, const std::string& info_hash) {
    RowWrite write(rows_, file_hash);
    if (auto s = db_->exec("UPDATE files SET info_hash = ? WHERE hash = ?", info_hash, file_hash); !s)
        return util::wrap("failed to update info_hash", s.error());
    return util::OK();
}

}  // namespace storage
