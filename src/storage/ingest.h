// One store of content in progress, fed buffer by buffer: the bytes are staged under the
// content store's staging area as they arrive (whole, or cut into chunks each hashed as its
// last byte arrives) and published by rename only once the caller knows the whole-file hash.
// Each finished chunk that is new is flushed at once, several at a time; a chunk already
// stored is not flushed. Destroying an Ingest that did not commit removes its staging, and
// whatever it published ahead that nothing else references.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "storage/file_index.h"
#include "storage/storage.h"
#include "util/result.h"

namespace storage {

class TaskGroup;

class Ingest {
public:
    // automatic: whole below the threshold, chunks from there on; the others whatever the size.
    enum class Shape { automatic, chunks, blob };

    struct NewFile {
        std::string name;
        std::string content_type;
        std::string owner;
        std::string access;
    };

    // threshold is used by Shape::automatic only; it bounds the bytes held in memory until
    // the shape is known.
    Ingest(Backend& backend, Shape shape, int64_t threshold = 0);
    ~Ingest();
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    // The next bytes of the content, in order, from one thread at a time.
    util::Status write(std::string_view data);
    // After the last write: waits for the flushes, publishes the content under its hash and
    // inserts its record, unless the same content has a record already, which is returned.
    // The answer may be sent once this has returned: the content and its row are durable.
    // When it returned a record stored before, it may be called again (that record may have
    // been deleted since): the staged bytes are kept until the Ingest goes.
    util::Result<FileMetadata> commit(const std::string& file_hash, const NewFile& file);

    // Meaningful after commit: whether the content was stored whole.
    bool whole() const { return shape_ == Shape::blob; }
    int64_t size() const { return total_; }
    // Meaningful after commit: the content had a record already, which commit returned.
    bool stored_before() const { return storedBefore_; }

private:
    struct Chunk {
        std::unique_ptr<StagedContent> content;
        std::string hash;
        int64_t size = 0;
        bool present = false;  // stored before: staged but not flushed
    };

    util::Status write_chunks(std::string_view data);
    util::Status close_chunk();
    util::Status start_blob();
    util::Result<FileMetadata> commit_blob(const std::string& file_hash, const NewFile& file);
    util::Result<FileMetadata> commit_chunks(const std::string& file_hash, const NewFile& file);
    // With the content lock held: the chunk under its hash, flushed first when it was taken
    // for present and another store has removed it since.
    util::Status publish_chunk(Chunk& c);

    Backend& b_;
    Shape shape_;
    const int64_t threshold_;
    int64_t total_ = 0;
    bool storedBefore_ = false;
    bool durable_ = false;  // the staged blob is finished and flushed
    std::string head_;  // Shape::automatic until the threshold is passed
    std::unique_ptr<StagedContent> current_;
    crypto::Hasher hasher_{crypto::Hasher::Kind::sha256};  // of the current chunk
    int64_t current_size_ = 0;
    std::vector<Chunk> chunks_;
    std::unique_ptr<Backend::AheadPublisher> ahead_;
    // Declared last: its flushes end before the chunks they write go.
    std::unique_ptr<TaskGroup> flushes_;
};

}  // namespace storage
