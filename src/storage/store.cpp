// Storing content: one pass over the input, hashing the whole file and each chunk as the
// bytes go to temporary files beside their final place. A chunked store runs the whole-file
// hash, the chunk stage and the caller's observer as stages of one fan-out.
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "storage/fs.h"
#include "storage/storage.h"
#include "storage/store_fanout.h"

namespace storage {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

struct PendingChunk {
    fs::TempFile file;
    std::string hash;
    int64_t size = 0;
};

// The chunk stage of a store: hashes each chunk as its bytes go to a temporary file.
class ChunkWriter {
public:
    ChunkWriter(const std::string& dir, int64_t chunk_size)
        : dir_(dir), chunk_size_(chunk_size), hasher_(crypto::Hasher::Kind::sha256) {}

    util::Status write(std::string_view data) {
        while (!data.empty()) {
            if (!current_) {
                auto t = fs::TempFile::create(dir_, 0644);
                if (!t) return util::wrap("failed to create temp file", t.error());
                current_.emplace(std::move(*t));
            }
            auto room = static_cast<std::size_t>(chunk_size_ - current_size_);
            std::string_view part = data.substr(0, room);
            hasher_.update(part);
            if (auto s = current_->write(part.data(), part.size()); !s)
                return util::wrap("failed to copy file", s.error());
            data.remove_prefix(part.size());
            current_size_ += static_cast<int64_t>(part.size());
            if (current_size_ == chunk_size_)
                if (auto s = close_chunk(); !s) return s;
        }
        return util::OK();
    }
    // Closes the last, shorter chunk.
    util::Status finish() { return current_ ? close_chunk() : util::OK(); }
    std::vector<PendingChunk>& chunks() { return chunks_; }

private:
    util::Status close_chunk() {
        std::string hash = hasher_.final_hex();
        if (auto s = current_->finish(); !s) return util::wrap("failed to write chunk " + hash, s.error());
        chunks_.push_back({std::move(*current_), std::move(hash), current_size_});
        current_.reset();
        current_size_ = 0;
        return util::OK();
    }

    const std::string& dir_;
    int64_t chunk_size_;
    crypto::Hasher hasher_;
    std::optional<fs::TempFile> current_;
    int64_t current_size_ = 0;
    std::vector<PendingChunk> chunks_;
};

bool is_unique_violation(const util::Error& e) { return e.contains("UNIQUE constraint failed"); }

FileMetadata new_record(std::string hash, const std::string& name, int64_t size, int chunk_count,
                        const std::string& content_type, std::string_view storage_type,
                        const std::string& owner, const std::string& access) {
    auto now = std::chrono::system_clock::now();
    return FileMetadata{
        .Hash = std::move(hash),
        .OriginalName = name,
        .Size = size,
        .ChunkCount = chunk_count,
        .ContentType = content_type,
        .StorageType = std::string(storage_type),
        .OwnerPubkey = owner,
        .AccessLevel = access,
        .CreatedAt = now,
        .AccessCount = 0,
        .LastAccess = now,
    };
}

}  // namespace

util::Result<std::optional<FileMetadata>> Backend::existing(const std::string& file_hash) {
    auto m = GetFileMetadata(file_hash);
    if (!m) return std::optional<FileMetadata>{};
    return std::move(*m);
}

util::Result<FileMetadata> Backend::StoreFileWithOwner(http::BodyReader& content,
                                                       const std::string& file_name,
                                                       const std::string& content_type,
                                                       const std::string& owner_pubkey,
                                                       const std::string& access_level,
                                                       const ContentObserver& observe) {
    crypto::Hasher whole(crypto::Hasher::Kind::sha256);
    int64_t total = 0;
    ChunkWriter writer(chunkDir_, chunkSize_);
    std::vector<Fanout::Stage> stages{
        [&](std::string_view b) {
            whole.update(b);
            total += static_cast<int64_t>(b.size());
            return util::OK();
        },
        [&](std::string_view b) { return writer.write(b); },
    };
    if (observe)
        stages.emplace_back([&](std::string_view b) {
            observe(b);
            return util::OK();
        });
    Fanout fanout(std::move(stages));
    auto copied = fanout.run([&](char* buf, std::size_t n) -> util::Result<std::size_t> {
        auto r = content.read(buf, n);
        if (!r) return util::wrap("failed to copy file", r.error());
        return r;
    });
    if (!copied) return copied.error();
    if (auto s = writer.finish(); !s) return s.error();
    // The writer keeps the chunks; their temp files go away with it on every path.
    std::vector<PendingChunk>& chunks = writer.chunks();

    std::string file_hash = whole.final_hex();
    if (auto found = existing(file_hash); found && found->has_value()) return std::move(**found);

    if (!chunks.empty())
        if (auto s = fs::sync_contents(chunkDir_); !s)
            return util::wrap("failed to write chunk " + chunks.back().hash, s.error());
    std::lock_guard lock(content_mu_);
    for (auto& c : chunks)
        if (auto s = c.file.place(c.hash); !s) return util::wrap("failed to write chunk " + c.hash, s.error());
    if (!chunks.empty())
        if (auto s = fs::sync_dir(chunkDir_); !s) return util::wrap("failed to write chunk " + chunks.back().hash, s.error());

    RowWrite write(rows_, file_hash);
    auto tx = db_->begin(DB::Mode::immediate);
    if (!tx) return util::wrap("failed to begin transaction", tx.error());
    // A concurrent store of the same content may have committed since the check above.
    if (auto found = existing(file_hash); found && found->has_value()) return std::move(**found);

    const int chunk_count = static_cast<int>(chunks.size());
    auto ins = tx->exec(
        "INSERT INTO files (hash, original_name, size, chunk_count, content_type, storage_type, "
        "owner_pubkey, access_level) VALUES (?, ?, ?, ?, ?, 'torrent', ?, ?)",
        file_hash, file_name, total, chunk_count, content_type, owner_pubkey, access_level);
    if (!ins) {
        if (is_unique_violation(ins.error())) {
            (void)tx->rollback();
            if (auto found = existing(file_hash); found && found->has_value()) return std::move(**found);
        }
        return util::wrap("failed to insert file metadata", ins.error());
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto s = tx->exec(
            "INSERT INTO chunks (file_hash, chunk_index, chunk_hash, size, offset) "
            "VALUES (?, ?, ?, ?, ?)",
            file_hash, i, chunks[i].hash, chunks[i].size, static_cast<int64_t>(i) * chunkSize_);
        if (!s) return util::wrap("failed to insert chunk metadata", s.error());
    }
    if (auto s = tx->commit(); !s) return util::wrap("failed to commit transaction", s.error());

    return new_record(std::move(file_hash), file_name, total, chunk_count, content_type,
                      kStorageTorrent, owner_pubkey, access_level);
}

util::Result<FileMetadata> Backend::StoreBlobAsFileWithOwner(http::BodyReader& content,
                                                             const std::string& file_name,
                                                             const std::string& content_type,
                                                             const std::string& owner_pubkey,
                                                             const std::string& access_level) {
    auto file = fs::TempFile::create(blobDir_, 0666);
    if (!file) return util::wrap("failed to create temp file", file.error());
    crypto::Hasher whole(crypto::Hasher::Kind::sha256);
    std::vector<char> buf(kBufferSize);
    int64_t total = 0;
    for (;;) {
        auto n = content.read(buf.data(), buf.size());
        if (!n) return util::wrap("failed to copy blob", n.error());
        if (*n == 0) break;
        whole.update(buf.data(), *n);
        total += static_cast<int64_t>(*n);
        if (auto s = file->write(buf.data(), *n); !s) return util::wrap("failed to copy blob", s.error());
    }
    if (auto s = file->finish(); !s) return util::wrap("failed to write blob file", s.error());
    if (auto s = fs::sync_contents(blobDir_); !s) return util::wrap("failed to write blob file", s.error());

    std::string file_hash = whole.final_hex();
    if (auto found = existing(file_hash); found && found->has_value()) return std::move(**found);

    std::lock_guard lock(content_mu_);
    if (auto s = file->place(file_hash); !s) return util::wrap("failed to write blob file", s.error());
    if (auto s = fs::sync_dir(blobDir_); !s) return util::wrap("failed to write blob file", s.error());

    RowWrite write(rows_, file_hash);
    auto tx = db_->begin(DB::Mode::immediate);
    if (!tx) return util::wrap("failed to begin transaction", tx.error());
    if (auto found = existing(file_hash); found && found->has_value()) return std::move(**found);

    auto blob = tx->exec("INSERT INTO blobs (hash, size, mime_type) VALUES (?, ?, ?)", file_hash,
                         total, content_type);
    if (!blob) {
        if (is_unique_violation(blob.error())) {
            (void)tx->rollback();
            if (auto found = existing(file_hash); found && found->has_value()) return std::move(**found);
        }
        return util::wrap("failed to insert blob metadata", blob.error());
    }
    auto ins = tx->exec(
        "INSERT INTO files (hash, original_name, size, chunk_count, content_type, storage_type, "
        "owner_pubkey, access_level) VALUES (?, ?, ?, 1, ?, 'blob', ?, ?)",
        file_hash, file_name, total, content_type, owner_pubkey, access_level);
    if (!ins) {
        if (is_unique_violation(ins.error())) {
            (void)tx->rollback();
            if (auto found = existing(file_hash); found && found->has_value()) return std::move(**found);
        }
        return util::wrap("failed to insert file metadata", ins.error());
    }
    if (auto s = tx->commit(); !s) return util::wrap("failed to commit transaction", s.error());

    return new_record(std::move(file_hash), file_name, total, 1, content_type, kStorageBlob,
                      owner_pubkey, access_level);
}

}  // namespace storage
