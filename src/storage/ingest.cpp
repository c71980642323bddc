#include "storage/ingest.h"

#include <algorithm>

#include "storage/io_pool.h"

namespace storage {
namespace {

// Bytes of chunks one upload may have in flight to a store that publishes ahead.
constexpr int64_t kAheadBytes = 8 << 20;
// Chunk flushes of one upload waiting on the disk at once, all issued after its last chunk:
// the chunks' bytes are on the disk already (written direct, or their writeback started as
// each was finished), so what is left is each file's metadata, which concurrent flushes share
// in the file system's journal commits and the disk's cache flushes. Flushing each chunk as it
// completes costs a journal commit and a cache flush per chunk instead.
constexpr std::size_t kFlushesInFlight = 16;

}  // namespace

FileMetadata new_record(std::string hash, const Ingest::NewFile& f, int64_t size, int chunk_count,
                        std::string_view storage_type) {
    auto now = std::chrono::system_clock::now();
    return FileMetadata{
        .Hash = std::move(hash),
        .OriginalName = f.name,
        .Size = size,
        .ChunkCount = chunk_count,
        .ContentType = f.content_type,
        .StorageType = std::string(storage_type),
        .OwnerPubkey = f.owner,
        .AccessLevel = f.access,
        .CreatedAt = now,
        .AccessCount = 0,
        .LastAccess = now,
    };
}

// Chunks of one upload published while it still streams, a bounded number at once. Each is
// marked unsettled before its publish starts, so that no removal in this process takes it
// while the upload has not committed its record; when the upload gives up, what it published
// and nothing else references is removed.
class Backend::AheadPublisher {
public:
    AheadPublisher(Backend& b, std::size_t limit) : b_(b), group_(*b.io_, limit) {}
    AheadPublisher(const AheadPublisher&) = delete;
    AheadPublisher& operator=(const AheadPublisher&) = delete;
    ~AheadPublisher() {
        (void)group_.wait();
        std::lock_guard lock(b_.content_mu_);
        for (const auto& h : held_)
            if (auto it = b_.unsettled_.find(h); it != b_.unsettled_.end() && --it->second == 0)
                b_.unsettled_.erase(it);
        if (settled_) return;
        for (const auto& h : held_) {
            if (b_.unsettled(h)) continue;
            auto referenced = b_.index_->chunk_referenced(h);
            if (referenced && !*referenced) b_.release(ContentKind::chunk, h);
        }
    }

    // Called on the chunk stage's thread; waits while the upload has its limit in flight.
    util::Status publish(std::unique_ptr<StagedContent> content, const std::string& hash) {
        {
            std::lock_guard lock(b_.content_mu_);
            ++b_.unsettled_[hash];
        }
        held_.push_back(hash);
        std::shared_ptr<StagedContent> staged(std::move(content));
        return group_.run([this, staged, hash] {
            if (auto s = b_.publish(ContentKind::chunk, *staged, hash); !s)
                return util::Status(util::wrap("failed to write chunk " + hash, s.error()));
            return util::ok();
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

Ingest::Ingest(Backend& backend, Shape shape, int64_t threshold)
    : b_(backend), shape_(shape), blob_only_(shape == Shape::blob), threshold_(threshold) {
    if (shape_ == Shape::automatic && threshold_ <= 0) shape_ = Shape::chunks;
    const std::size_t ahead = std::min<std::size_t>(
        b_.content_->publish_ahead(), static_cast<std::size_t>(std::max<int64_t>(1, kAheadBytes / b_.chunk_size_)));
    if (ahead > 0) ahead_ = std::make_unique<Backend::AheadPublisher>(b_, ahead);
}

Ingest::~Ingest() = default;

util::Status Ingest::write(std::string_view data) {
    if (auto s = hash(data); !s) return s;
    return stage(data);
}

util::Status Ingest::stage(std::string_view data) {
    total_ += static_cast<int64_t>(data.size());
    switch (shape_) {
        case Shape::blob:
            if (!current_)
                if (auto s = start_blob(); !s) return s;
            if (auto s = current_->write(data); !s) return util::wrap("failed to copy blob", s.error());
            return util::ok();
        case Shape::automatic:
            if (total_ < threshold_) {
                head_.append(data);
                return util::ok();
            }
            // Past the threshold: chunks, starting with what was held.
            shape_ = Shape::chunks;
            if (!head_.empty()) {
                std::string held = std::move(head_);
                head_ = std::string();
                if (auto s = write_chunks(held); !s) return s;
            }
            return write_chunks(data);
        case Shape::chunks:
            return write_chunks(data);
    }
    return util::ok();
}

util::Status Ingest::hash(std::string_view data) {
    if (blob_only_) return util::ok();  // a blob's name is the caller's whole-file hash
    while (!data.empty()) {
        std::string_view part = data.substr(0, static_cast<std::size_t>(b_.chunk_size_ - hashed_size_));
        hasher_.update(part);
        data.remove_prefix(part.size());
        hashed_size_ += static_cast<int64_t>(part.size());
        if (hashed_size_ == b_.chunk_size_)
            if (auto s = close_hashed(); !s) return s;
    }
    return util::ok();
}

util::Status Ingest::start_blob() {
    auto t = b_.content_->stage(ContentKind::blob);
    if (!t) return util::wrap("failed to create temp file", t.error());
    current_ = std::move(*t);
    return util::ok();
}

util::Status Ingest::write_chunks(std::string_view data) {
    while (!data.empty()) {
        if (!current_) {
            auto t = b_.content_->stage(ContentKind::chunk);
            if (!t) return util::wrap("failed to create temp file", t.error());
            current_ = std::move(*t);
        }
        std::string_view part = data.substr(0, static_cast<std::size_t>(b_.chunk_size_ - current_size_));
        if (auto s = current_->write(part); !s) return util::wrap("failed to copy file", s.error());
        data.remove_prefix(part.size());
        current_size_ += static_cast<int64_t>(part.size());
        if (current_size_ == b_.chunk_size_)
            if (auto s = close_staged(); !s) return s;
    }
    return util::ok();
}

Ingest::Chunk& Ingest::chunk(std::size_t i) {
    std::lock_guard lock(mu_);
    while (chunks_.size() <= i) chunks_.emplace_back();
    return chunks_[i];
}

util::Status Ingest::close_staged() {
    const std::size_t i = staged_++;
    Chunk& c = chunk(i);
    if (auto s = current_->finish(); !s) return util::wrap("failed to write chunk " + std::to_string(i), s.error());
    c.content = std::move(current_);
    c.size = std::exchange(current_size_, 0);
    return half_done(i);
}

util::Status Ingest::close_hashed() {
    const std::size_t i = hashed_++;
    chunk(i).hash = hasher_.final_hex();
    hashed_size_ = 0;
    return half_done(i);
}

util::Status Ingest::half_done(std::size_t i) {
    Chunk* c;
    {
        std::lock_guard lock(mu_);
        c = &chunks_[i];
        if (++c->halves < 2) return util::ok();
    }
    std::lock_guard order(complete_mu_);
    if (ahead_) return ahead_->publish(std::move(c->content), c->hash);
    // A chunk already stored is not flushed; commit checks that it is still there.
    auto present = b_.content_->exists(ContentKind::chunk, c->hash);
    c->present = present && *present;
    return util::ok();
}

util::Status Ingest::flush_chunks() {
    TaskGroup flushes(*b_.io_, kFlushesInFlight);
    for (Chunk& c : chunks_) {
        if (!c.content || c.present) continue;
        auto s = flushes.run([this, staged = c.content.get(), name = c.hash] {
            StagedContent* const one[] = {staged};
            if (auto f = b_.content_->make_durable(ContentKind::chunk, one); !f)
                return util::Status(util::wrap("failed to write chunk " + name, f.error()));
            return util::ok();
        });
        if (!s) break;
    }
    return flushes.wait();
}

util::Result<FileMetadata> Ingest::commit(const std::string& file_hash, const NewFile& file) {
    stored_before_ = false;
    if (shape_ == Shape::automatic) {
        // The stream ended below the threshold: one whole file.
        shape_ = Shape::blob;
        if (auto s = start_blob(); !s) return s.error();
        if (auto s = current_->write(head_); !s) return util::wrap("failed to copy blob", s.error());
        head_ = std::string();
    }
    if (shape_ == Shape::blob) return commit_blob(file_hash, file);
    return commit_chunks(file_hash, file);
}

util::Result<FileMetadata> Ingest::commit_blob(const std::string& file_hash, const NewFile& file) {
    if (!current_)
        if (auto s = start_blob(); !s) return s.error();
    StagedContent& staged = *current_;
    if (!durable_) {
        if (auto s = staged.finish(); !s) return util::wrap("failed to write blob file", s.error());
        StagedContent* const one[] = {&staged};
        if (auto s = b_.content_->make_durable(ContentKind::blob, one); !s)
            return util::wrap("failed to write blob file", s.error());
        durable_ = true;
    }
    // Content already stored gets the uploader's own record, with their name and access.
    auto joined = b_.record_ownership(file_hash, file.owner, file.name, file.access);
    if (!joined) return joined.error();
    if (*joined) {
        stored_before_ = true;
        return std::move(**joined);
    }

    std::lock_guard lock(b_.content_mu_);
    FileMetadata record = new_record(file_hash, file, total_, 1, kStorageBlob);
    if (auto s = b_.publish(ContentKind::blob, staged, file_hash); !s)
        return util::wrap("failed to write blob file", s.error());
    if (auto s = b_.content_->sync_published(ContentKind::blob); !s) {
        b_.drop_unreferenced(record, {});
        return util::wrap("failed to write blob file", s.error());
    }
    return b_.insert_record(record, {});
}

util::Status Ingest::publish_chunk(Chunk& c) {
    if (!c.present) return b_.publish(ContentKind::chunk, *c.content, c.hash);
    if (b_.defer_removal_)
        if (auto s = b_.index_->hold_removal(ContentKind::chunk, c.hash); !s) return s;
    auto still = b_.content_->exists(ContentKind::chunk, c.hash);
    if (!still) return still.error();
    if (*still) return util::ok();  // the staged copy goes with the Ingest
    StagedContent* const one[] = {c.content.get()};
    if (auto s = b_.content_->make_durable(ContentKind::chunk, one); !s) return s;
    return b_.content_->publish(*c.content, c.hash);
}

util::Result<FileMetadata> Ingest::commit_chunks(const std::string& file_hash, const NewFile& file) {
    // The last, shorter chunk; nothing when the commit is tried again.
    if (hashed_size_ > 0)
        if (auto s = close_hashed(); !s) return s.error();
    if (current_)
        if (auto s = close_staged(); !s) return s.error();
    if (ahead_)
        if (auto s = ahead_->wait(); !s) return s.error();
    if (!ahead_ && !durable_) {
        if (auto s = flush_chunks(); !s) return s.error();
        durable_ = true;
    }

    auto joined = b_.record_ownership(file_hash, file.owner, file.name, file.access);
    if (!joined) return joined.error();
    if (*joined) {
        stored_before_ = true;
        if (ahead_) ahead_->settle();  // the same bytes make the same chunks
        return std::move(**joined);
    }
    std::vector<ChunkInfo> refs;
    refs.reserve(chunks_.size());
    int64_t offset = 0;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        refs.push_back({file_hash, static_cast<int>(i), chunks_[i].hash, chunks_[i].size, offset});
        offset += chunks_[i].size;
    }
    FileMetadata record = new_record(file_hash, file, total_, static_cast<int>(chunks_.size()), kStorageTorrent);
    std::lock_guard lock(b_.content_mu_);
    for (std::size_t i = 0; i < chunks_.size(); ++i)
        if (chunks_[i].content)
            if (auto s = publish_chunk(chunks_[i]); !s) {
                b_.drop_unreferenced(record, std::span(refs).first(i));
                return util::wrap("failed to write chunk " + chunks_[i].hash, s.error());
            }
    if (!chunks_.empty())
        if (auto s = b_.content_->sync_published(ContentKind::chunk); !s) {
            b_.drop_unreferenced(record, refs);
            return util::wrap("failed to write chunk " + chunks_.back().hash, s.error());
        }
    auto inserted = b_.insert_record(record, refs);
    if (inserted && ahead_) ahead_->settle();
    return inserted;
}

}  // namespace storage
