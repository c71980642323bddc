// Storing content: one pass over the input, hashing the whole file and each chunk as the
// bytes go to temporary files beside their final place. A chunked store runs the whole-file
// hash, the chunk stage and the caller's observer as stages of one fan-out. A store that holds
// staged chunks in memory gets each chunk published as soon as it is complete, a few at once,
// so that an upload holds only those in memory.
#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "storage/io_pool.h"
#include "storage/storage.h"
#include "storage/store_fanout.h"

namespace storage {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

struct PendingChunk {
    std::unique_ptr<StagedContent> content;
    std::string hash;
    int64_t size = 0;
};

// The chunk stage of a store: hashes each chunk as its bytes are staged.
class ChunkWriter {
public:
    // Called with each chunk once its bytes are complete; it may take the staged content.
    using Closed = std::function<util::Status(PendingChunk& chunk)>;

    ChunkWriter(ContentStore& store, int64_t chunk_size, Closed closed)
        : store_(store), chunk_size_(chunk_size), hasher_(crypto::Hasher::Kind::sha256), closed_(std::move(closed)) {}

    util::Status write(std::string_view data) {
        while (!data.empty()) {
            if (!current_) {
                auto t = store_.stage(ContentKind::chunk);
                if (!t) return util::wrap("failed to create temp file", t.error());
                current_ = std::move(*t);
            }
            auto room = static_cast<std::size_t>(chunk_size_ - current_size_);
            std::string_view part = data.substr(0, room);
            hasher_.update(part);
            if (auto s = current_->write(part); !s)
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
        chunks_.push_back({std::move(current_), std::move(hash), current_size_});
        current_size_ = 0;
        return closed_ ? closed_(chunks_.back()) : util::OK();
    }

    ContentStore& store_;
    int64_t chunk_size_;
    crypto::Hasher hasher_;
    std::unique_ptr<StagedContent> current_;
    int64_t current_size_ = 0;
    std::vector<PendingChunk> chunks_;
    Closed closed_;
};

// Bytes of chunks one upload may have in flight to a store that publishes ahead.
constexpr int64_t kAheadBytes = 8 << 20;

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

std::optional<FileMetadata> Backend::existing(const std::string& file_hash) {
    auto m = GetFileMetadata(file_hash);
    if (!m) return std::nullopt;
    return std::move(*m);
}

util::Result<std::optional<FileMetadata>> Backend::RecordOwnership(const std::string& file_hash,
                                                                   const std::string& owner_pubkey,
                                                                   const std::string& file_name,
                                                                   const std::string& access_level) {
    // Most stores bring new content: only a hit needs the lock.
    if (!existing(file_hash)) return std::optional<FileMetadata>{};
    FileMetadata record = new_record(file_hash, file_name, 0, 0, {}, {}, owner_pubkey, access_level);
    RowWrite write(rows_, file_hash);
    std::lock_guard lock(content_mu_);
    auto added = index_->AddRecord(record);
    if (!added) {
        if (added.error().code() == util::Errc::not_found) return std::optional<FileMetadata>{};
        return added.error();
    }
    return std::optional(std::move(*added));
}

util::Result<FileMetadata> Backend::insertRecord(const FileMetadata& m, std::span<const ChunkInfo> chunks) {
    RowWrite write(rows_, m.Hash);
    // A concurrent store of the same content may have committed since the caller looked.
    auto add = [&]() -> std::optional<util::Result<FileMetadata>> {
        auto r = index_->AddRecord(m);
        if (!r && r.error().code() == util::Errc::not_found) return std::nullopt;
        return r;
    };
    if (existing(m.Hash))
        if (auto added = add()) return std::move(*added);
    if (auto s = index_->Insert(m, chunks); !s) {
        if (s.error().code() == util::Errc::exists)
            if (auto added = add(); added && *added) return std::move(**added);
        dropUnreferenced(m, chunks);
        return s.error();
    }
    return m;
}

void Backend::dropUnreferenced(const FileMetadata& m, std::span<const ChunkInfo> chunks) {
    // Content published for a record that never committed; the content lock is held, so no
    // other store can be between publishing the same content and committing its record.
    if (m.StorageType == kStorageBlob) {
        auto blob = index_->Blob(m.Hash);
        if (blob && !*blob) release(ContentKind::blob, m.Hash);
        return;
    }
    for (const auto& c : chunks) {
        if (unsettled(c.ChunkHash)) continue;
        auto referenced = index_->ChunkReferenced(c.ChunkHash);
        if (referenced && !*referenced) release(ContentKind::chunk, c.ChunkHash);
    }
}

// Chunks of one upload published while it still streams, a bounded number at once. Each is
// marked unsettled before its publish starts, so that no removal in this process takes it
// while the upload has not committed its record; when the upload gives up, what it published
// and nothing else references is removed.
class Backend::AheadPublisher {
public:
    AheadPublisher(Backend& b, std::size_t limit) : b_(b), group_(IoPool::shared(), limit) {}
    AheadPublisher(const AheadPublisher&) = delete;
    AheadPublisher& operator=(const AheadPublisher&) = delete;
    ~AheadPublisher() {
        (void)group_.wait();
        std::lock_guard lock(b_.content_mu_);
        for (const auto& h : held_)
            if (auto it = b_.unsettled_.find(h); it != b_.unsettled_.end() && --it->second == 0) b_.unsettled_.erase(it);
        if (settled_) return;
        for (const auto& h : held_) {
            if (b_.unsettled(h)) continue;
            auto referenced = b_.index_->ChunkReferenced(h);
            if (referenced && !*referenced) b_.release(ContentKind::chunk, h);
        }
    }

    // Called on the chunk stage's thread; waits while the upload has its limit in flight.
    util::Status publish(PendingChunk& c) {
        {
            std::lock_guard lock(b_.content_mu_);
            ++b_.unsettled_[c.hash];
        }
        held_.push_back(c.hash);
        std::shared_ptr<StagedContent> staged(std::move(c.content));
        return group_.run([this, staged, hash = c.hash] {
            if (auto s = b_.publish(ContentKind::chunk, *staged, hash); !s)
                return util::Status(util::wrap("failed to write chunk " + hash, s.error()));
            return util::OK();
        });
    }
    util::Status wait() { return group_.wait(); }
    // A committed record references every chunk held: nothing to remove.
    void settle() { settled_ = true; }

private:
    Backend& b_;
    std::vector<std::string> held_;
    bool settled_ = false;
    // Declared last: its tasks end before the rest goes.
    TaskGroup group_;
};

util::Result<FileMetadata> Backend::StoreFileWithOwner(util::Reader& content, const std::string& file_name,
                                                       const std::string& content_type,
                                                       const std::string& owner_pubkey,
                                                       const std::string& access_level,
                                                       const ContentObserver& observe) {
    crypto::Hasher whole(crypto::Hasher::Kind::sha256);
    int64_t total = 0;
    const std::size_t ahead = std::min<std::size_t>(
        content_->publish_ahead(), static_cast<std::size_t>(std::max<int64_t>(1, kAheadBytes / chunkSize_)));
    // Declared before the writer, whose staged chunks it publishes; ends after the record commits.
    std::optional<AheadPublisher> publisher;
    if (ahead > 0) publisher.emplace(*this, ahead);
    ChunkWriter::Closed closed;
    if (publisher) closed = [&](PendingChunk& c) { return publisher->publish(c); };
    ChunkWriter writer(*content_, chunkSize_, std::move(closed));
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
    if (publisher)
        if (auto s = publisher->wait(); !s) return s.error();
    // The writer keeps the chunks; staged content goes away with it on every path.
    std::vector<PendingChunk>& chunks = writer.chunks();

    std::string file_hash = whole.final_hex();
    auto joined = RecordOwnership(file_hash, owner_pubkey, file_name, access_level);
    if (!joined) return joined.error();
    if (*joined) {
        if (publisher) publisher->settle();  // the same bytes make the same chunks
        return std::move(**joined);
    }

    std::vector<StagedContent*> staged;
    for (auto& c : chunks)
        if (c.content) staged.push_back(c.content.get());
    if (!staged.empty())
        if (auto s = content_->make_durable(ContentKind::chunk, staged); !s)
            return util::wrap("failed to write chunk " + chunks.back().hash, s.error());
    std::vector<ChunkInfo> refs;
    refs.reserve(chunks.size());
    int64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        refs.push_back({file_hash, static_cast<int>(i), chunks[i].hash, chunks[i].size, offset});
        offset += chunks[i].size;
    }
    FileMetadata record = new_record(file_hash, file_name, total, static_cast<int>(chunks.size()), content_type,
                                     kStorageTorrent, owner_pubkey, access_level);
    std::lock_guard lock(content_mu_);
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].content)
            if (auto s = publish(ContentKind::chunk, *chunks[i].content, chunks[i].hash); !s) {
                dropUnreferenced(record, std::span(refs).first(i));
                return util::wrap("failed to write chunk " + chunks[i].hash, s.error());
            }
    if (!chunks.empty())
        if (auto s = content_->sync_published(ContentKind::chunk); !s) {
            dropUnreferenced(record, refs);
            return util::wrap("failed to write chunk " + chunks.back().hash, s.error());
        }
    auto inserted = insertRecord(record, refs);
    if (inserted && publisher) publisher->settle();
    return inserted;
}

util::Result<FileMetadata> Backend::StoreBlobAsFileWithOwner(util::Reader& content, const std::string& file_name,
                                                             const std::string& content_type,
                                                             const std::string& owner_pubkey,
                                                             const std::string& access_level) {
    auto file = content_->stage(ContentKind::blob);
    if (!file) return util::wrap("failed to create temp file", file.error());
    StagedContent& staged = **file;
    crypto::Hasher whole(crypto::Hasher::Kind::sha256);
    std::vector<char> buf(kBufferSize);
    int64_t total = 0;
    for (;;) {
        auto n = content.read(buf.data(), buf.size());
        if (!n) return util::wrap("failed to copy blob", n.error());
        if (*n == 0) break;
        whole.update(buf.data(), *n);
        total += static_cast<int64_t>(*n);
        if (auto s = staged.write(std::string_view(buf.data(), *n)); !s) return util::wrap("failed to copy blob", s.error());
    }
    if (auto s = staged.finish(); !s) return util::wrap("failed to write blob file", s.error());
    StagedContent* const one[] = {&staged};
    if (auto s = content_->make_durable(ContentKind::blob, one); !s)
        return util::wrap("failed to write blob file", s.error());

    std::string file_hash = whole.final_hex();
    auto joined = RecordOwnership(file_hash, owner_pubkey, file_name, access_level);
    if (!joined) return joined.error();
    if (*joined) return std::move(**joined);

    std::lock_guard lock(content_mu_);
    FileMetadata record = new_record(file_hash, file_name, total, 1, content_type, kStorageBlob, owner_pubkey, access_level);
    if (auto s = publish(ContentKind::blob, staged, file_hash); !s)
        return util::wrap("failed to write blob file", s.error());
    if (auto s = content_->sync_published(ContentKind::blob); !s) {
        dropUnreferenced(record, {});
        return util::wrap("failed to write blob file", s.error());
    }
    return insertRecord(record, {});
}

}  // namespace storage
