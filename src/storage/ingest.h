// One store of content in progress, fed buffer by buffer: the bytes are staged under the
// content store's staging area as they arrive (whole, or cut into chunks each hashed as its
// last byte arrives) and published by rename only once the caller knows the whole-file hash.
// The new chunks are flushed together, several at a time, once the last one is staged; a chunk
// already stored is not flushed. Destroying an Ingest that did not commit removes its staging, and
// whatever it published ahead that nothing else references.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "storage/file_index.h"
#include "storage/storage.h"
#include "util/result.h"

namespace storage {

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

    // The next bytes of the content, in order, from one thread at a time: hash() and stage()
    // of the same bytes. The two halves may instead run on two threads at once, each seeing
    // every byte in order, so that hashing the chunks and writing them overlap.
    util::Status write(std::string_view data);
    util::Status hash(std::string_view data);
    util::Status stage(std::string_view data);
    // After the last write: flushes the new chunks, publishes the content under its hash and
    // inserts its record, unless the same content has a record already, which is returned.
    // The answer may be sent once this has returned: the content and its row are durable.
    // When it returned a record stored before, it may be called again (that record may have
    // been deleted since): the staged bytes are kept until the Ingest goes.
    util::Result<FileMetadata> commit(const std::string& file_hash, const NewFile& file);

    // Meaningful after commit: whether the content was stored whole.
    bool whole() const { return shape_ == Shape::blob; }
    int64_t size() const { return total_; }
    // Meaningful after commit: the content had a record already, which commit returned.
    bool stored_before() const { return stored_before_; }

private:
    struct Chunk {
        std::unique_ptr<StagedContent> content;
        std::string hash;
        int64_t size = 0;
        bool present = false;  // stored before: staged but not flushed
        int halves = 0;        // of hash and staging, done; at 2 the chunk is complete
    };

    util::Status write_chunks(std::string_view data);
    util::Status close_staged();
    util::Status close_hashed();
    Chunk& chunk(std::size_t i);
    // One half of chunk i is done; the second one publishes it ahead or looks whether it is
    // stored already.
    util::Status half_done(std::size_t i);
    // Flushes every new chunk, several at once; the first failure.
    util::Status flush_chunks();
    util::Status start_blob();
    util::Result<FileMetadata> commit_blob(const std::string& file_hash, const NewFile& file);
    util::Result<FileMetadata> commit_chunks(const std::string& file_hash, const NewFile& file);
    // With the content lock held: the chunk under its hash, flushed first when it was taken
    // for present and another store has removed it since.
    util::Status publish_chunk(Chunk& c);

    Backend& b_;
    Shape shape_;
    const bool blob_only_;
    const int64_t threshold_;
    int64_t total_ = 0;
    bool stored_before_ = false;
    bool durable_ = false;  // the staged blob, or every new chunk, is finished and flushed
    std::string head_;      // Shape::automatic until the threshold is passed
    // The staging half's: the chunk or blob being written.
    std::unique_ptr<StagedContent> current_;
    int64_t current_size_ = 0;
    std::size_t staged_ = 0;  // chunks closed
    // The hashing half's.
    crypto::Hasher hasher_{crypto::Hasher::Kind::sha256};  // of the current chunk
    int64_t hashed_size_ = 0;
    std::size_t hashed_ = 0;  // chunks closed
    // Guards the growth of chunks_ and every Chunk::halves; a deque, so a chunk stays where it
    // is while later ones are added.
    std::mutex mu_;
    std::deque<Chunk> chunks_;
    // Held while a complete chunk is handed on, so that chunks are handed on one at a time.
    std::mutex complete_mu_;
    std::unique_ptr<Backend::AheadPublisher> ahead_;
};

// A new record of file_hash for f's owner, created and last read now.
FileMetadata new_record(std::string hash, const Ingest::NewFile& f, int64_t size, int chunk_count,
                        std::string_view storage_type);

}  // namespace storage
