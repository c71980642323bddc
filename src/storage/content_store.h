// Where stored bytes live. Content is named by the lower-case hex SHA-256 of its bytes and is
// never changed once published: it is written under a staging name, made durable, then
// published under its hash. Backend is the only caller; it decides when content may be
// published and removed (see storage.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/reader.h"
#include "util/result.h"

namespace storage {

// Whole files below the chunking threshold, and the chunks of larger files.
enum class ContentKind { blob, chunk };

// Stored content opened for reading. Reads are positioned, so one source may serve several
// ranges at once.
class ContentSource : public util::Reader {
public:
    int64_t size() const { return size_; }
    // Up to n bytes from offset; 0 at or past the end.
    virtual util::Result<std::size_t> read_at(char* buf, std::size_t n, int64_t offset) = 0;
    // A local file descriptor holding exactly these bytes, for sendfile(2); -1 when the store
    // has none (the bytes are then read with read_at). Owned by the source.
    virtual int native_fd() const { return -1; }
    // Where bytes from offset on lie in a local file, for sendfile(2): the descriptor, the
    // offset in that file and how many of the length bytes asked for follow there; fd -1 when
    // they are not in a local file (read them with read_at). May block while a store fetches
    // them; the descriptor stays valid until the next call on the source.
    struct LocalSpan {
        int fd = -1;
        int64_t offset = 0;
        int64_t length = 0;
    };
    virtual util::Result<LocalSpan> local_span(int64_t offset, int64_t length) {
        if (native_fd() < 0 || offset >= size_) return LocalSpan{};
        return LocalSpan{native_fd(), offset, std::min(length, size_ - offset)};
    }
    // The reader is about to read length bytes from offset: a store that fetches bytes over
    // the network fetches that range ahead of the reads, and no more.
    virtual void will_read(int64_t offset, int64_t length) {
        (void)offset;
        (void)length;
    }

    // Reads sequentially from the start.
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        auto r = read_at(buf, n, pos_);
        if (r) pos_ += static_cast<int64_t>(*r);
        return r;
    }

protected:
    explicit ContentSource(int64_t size) : size_(size) {}

private:
    int64_t size_;
    int64_t pos_ = 0;
};

// Published content as a listing shows it.
struct StoredContent {
    std::string hash;
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
};

// Content being written. Destroying it before it is published discards it.
class StagedContent {
public:
    virtual ~StagedContent() = default;
    virtual util::Status write(std::string_view data) = 0;
    // No more bytes follow.
    virtual util::Status finish() = 0;
};

class ContentStore {
public:
    virtual ~ContentStore() = default;

    virtual util::Result<std::unique_ptr<StagedContent>> stage(ContentKind kind) = 0;
    // How many chunks of one upload may be published at once while the upload still streams,
    // each as soon as its bytes are complete: for a store that holds staged content in memory.
    // 0: the chunks of an upload are made durable together and published once it has ended.
    virtual std::size_t publish_ahead() const { return 0; }
    // Reads cross the network: a reader gains from saying what it will read (will_read) and
    // from opening what it reads next ahead of time.
    virtual bool remote() const { return false; }
    // Makes the finished staged content's bytes durable: once it is published and
    // sync_published() has returned, a crash cannot lose or tear them. The staged name itself
    // need not survive a crash (start-up removes staging). One call covers many pieces.
    virtual util::Status make_durable(ContentKind kind, std::span<StagedContent* const> staged) = 0;
    // Publishes durable staged content under its hash. Content already published under that
    // hash is kept and the staged copy dropped: published bytes always match their name.
    virtual util::Status publish(StagedContent& staged, const std::string& hash) = 0;
    // Makes the names given by publish() durable.
    virtual util::Status sync_published(ContentKind kind) = 0;

    // Published content; std::nullopt when there is none under that hash.
    virtual util::Result<std::optional<std::unique_ptr<ContentSource>>> open(ContentKind kind,
                                                                             const std::string& hash) = 0;
    // Published content whose size the caller knows from its record: a store may skip looking
    // it up, and a read of content that is not there then fails.
    virtual util::Result<std::optional<std::unique_ptr<ContentSource>>> open_sized(ContentKind kind,
                                                                                   const std::string& hash,
                                                                                   int64_t size) {
        (void)size;
        return open(kind, hash);
    }
    // Published content this process can read without waiting on the network (a local copy of
    // remote content); std::nullopt when opening it would wait. Never blocks for long.
    virtual std::optional<std::unique_ptr<ContentSource>> open_local(ContentKind kind, const std::string& hash) {
        (void)kind;
        (void)hash;
        return std::nullopt;
    }
    virtual util::Result<bool> exists(ContentKind kind, const std::string& hash) = 0;
    // true when content was there and is gone.
    virtual util::Result<bool> remove(ContentKind kind, const std::string& hash) = 0;
    // Calls f for each published content of the kind, in no set order, until f returns false.
    virtual util::Status for_each(ContentKind kind, const std::function<bool(const StoredContent&)>& f) = 0;
};

// Content in the two directories of the local file system, files named by their hash; staged
// content is a ".tmp-" file beside its final place, left-overs of a crash are removed on open.
util::Result<std::unique_ptr<ContentStore>> new_local_content_store(const std::string& blob_dir,
                                                                    const std::string& chunk_dir);

// A file outside the content store (a transcoded copy, a thumbnail) opened as a source;
// std::nullopt when there is no such file.
util::Result<std::optional<std::unique_ptr<ContentSource>>> open_local_file(const std::string& path);

// A source over an open local file of size bytes; it closes fd. name is for error texts.
std::unique_ptr<ContentSource> local_file_source(int fd, int64_t size, std::string name);

// Content names are lower-case hex SHA-256; nothing else may become a name in a store.
bool is_content_name(std::string_view hash);

}  // namespace storage
