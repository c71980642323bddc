// Content as files in two local directories, one file per hash.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/hash.h"
#include "storage/content_store.h"
#include "storage/local/fs.h"

namespace storage {

// 64 lower-case hex digits, the length of a SHA-256 in hex. The name becomes the last part of a
// path, so this check also keeps slashes and dots out of it.
bool is_content_name(std::string_view hash) { return crypto::is_lower_hex(hash, 64); }

namespace {

// Owns its descriptor and closes it on destruction. A file unlinked while a source is open stays
// readable through it, since the descriptor keeps the data alive.
class LocalSource final : public ContentSource {
public:
    LocalSource(int fd, int64_t size, std::string name) : ContentSource(size), fd_(fd), name_(std::move(name)) {}
    ~LocalSource() override { ::close(fd_); }
    LocalSource(const LocalSource&) = delete;
    LocalSource& operator=(const LocalSource&) = delete;

    util::Result<std::size_t> read_at(char* buf, std::size_t n, int64_t offset) override {
        for (;;) {
            // pread takes its own offset and leaves the descriptor's position alone, so reads at
            // different offsets don't disturb each other. The count may be short, and is 0 at the
            // end of the file.
            ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno != EINTR) return fs::errno_error("read", name_, errno);
        }
    }
    int native_fd() const override { return fd_; }

private:
    int fd_;
    std::string name_;
};

util::Result<std::optional<std::unique_ptr<ContentSource>>> open_file(const std::string& path,
                                                                      const std::string& name) {
    using Opened = std::optional<std::unique_ptr<ContentSource>>;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty optional, not an error, so callers can tell absence from a
        // failed open.
        if (errno == ENOENT) return Opened{};
        return fs::errno_error("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return fs::errno_error("stat", path, err);
    }
    return Opened(std::make_unique<LocalSource>(fd, static_cast<int64_t>(st.st_size), name));
}

// The store casts every StagedContent it is handed down to this type, so only content staged by a
// local store may be passed to make_durable() or publish().
class LocalStaged final : public StagedContent {
public:
    explicit LocalStaged(fs::TempFile f) : file(std::move(f)) {}
    util::Status write(std::string_view data) override { return file.write(data.data(), data.size()); }
    util::Status finish() override { return file.finish(); }
    fs::TempFile file;
};

class LocalContentStore final : public ContentStore {
public:
    LocalContentStore(std::string blob_dir, std::string chunk_dir)
        : blob_dir_(std::move(blob_dir)), chunk_dir_(std::move(chunk_dir)) {}

    util::Result<std::unique_ptr<StagedContent>> stage(ContentKind kind) override {
        // Staged in the directory it will be published in, so that publishing is a rename within
        // one directory. The process's umask applies to both modes: with 002 a blob gets 0664 and
        // a chunk 0644; with 022 both get 0644.
        auto t = fs::TempFile::create(dir(kind), kind == ContentKind::blob ? 0666 : 0644);
        if (!t) return t.error();
        return std::unique_ptr<StagedContent>(std::make_unique<LocalStaged>(std::move(*t)));
    }

    // Only the files themselves are flushed, never the rest of the file system; their
    // directory is flushed once, by sync_published(), after they have their names. A flush of
    // the directory per file would be a journal commit per chunk, which every upload of the
    // process waits on in turn.
    util::Status make_durable(ContentKind, std::span<StagedContent* const> staged) override {
        // Stops at the first failure, leaving the later ones unflushed, so after an error none of
        // the batch may be taken for durable.
        for (StagedContent* c : staged)
            if (auto s = static_cast<LocalStaged*>(c)->file.sync_data(); !s) return s;
        return util::ok();
    }

    // Also succeeds when the hash is already stored; the staged copy is then dropped. The new name
    // is sure to survive a crash only after sync_published().
    util::Status publish(StagedContent& staged, const std::string& hash) override {
        if (!is_content_name(hash)) return util::Error(util::Errc::invalid, "invalid content name: " + hash);
        return static_cast<LocalStaged&>(staged).file.place(hash);
    }

    util::Status sync_published(ContentKind kind) override { return fs::sync_dir(dir(kind)); }

    util::Result<std::optional<std::unique_ptr<ContentSource>>> open(ContentKind kind,
                                                                     const std::string& hash) override {
        using Opened = std::optional<std::unique_ptr<ContentSource>>;
        // A malformed name can't have been published, so the lookups answer "not there" for it,
        // while publish() reports it as an error.
        if (!is_content_name(hash)) return Opened{};
        return open_file(fs::join(dir(kind), hash), hash);
    }

    util::Result<bool> exists(ContentKind kind, const std::string& hash) override {
        if (!is_content_name(hash)) return false;
        std::string path = fs::join(dir(kind), hash);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return true;
        if (errno == ENOENT) return false;
        return fs::errno_error("stat", path, errno);
    }

    // True only for the call that took the name away: of two removals of one hash at once, one
    // gets true and the other false.
    util::Result<bool> remove(ContentKind kind, const std::string& hash) override {
        if (!is_content_name(hash)) return false;
        std::string path = fs::join(dir(kind), hash);
        if (::unlink(path.c_str()) == 0) return true;
        if (errno == ENOENT) return false;
        return fs::errno_error("remove", path, errno);
    }

    util::Status for_each(ContentKind kind, const std::function<bool(const StoredContent&)>& f) override {
        return fs::for_each_content_file(dir(kind), f);
    }

private:
    const std::string& dir(ContentKind kind) const { return kind == ContentKind::blob ? blob_dir_ : chunk_dir_; }

    std::string blob_dir_;
    std::string chunk_dir_;
};

}  // namespace

// Takes any path, without the content name check; the path also serves as the name in read errors.
util::Result<std::optional<std::unique_ptr<ContentSource>>> open_local_file(const std::string& path) {
    return open_file(path, path);
}

// The source takes over fd and closes it, so the caller must not. The size is taken as given, not
// checked against the file.
std::unique_ptr<ContentSource> local_file_source(int fd, int64_t size, std::string name) {
    return std::make_unique<LocalSource>(fd, size, std::move(name));
}

util::Result<std::unique_ptr<ContentStore>> new_local_content_store(const std::string& blob_dir,
                                                                    const std::string& chunk_dir) {
    if (auto s = fs::make_dirs(chunk_dir); !s) return util::wrap("failed to create chunk directory", s.error());
    if (auto s = fs::make_dirs(blob_dir); !s) return util::wrap("failed to create blob directory", s.error());
    // Clears staging left behind by an earlier run. It must come before the store hands out staged
    // files, and no other store may be staging in these directories, as its files would go too.
    fs::remove_temp_files(chunk_dir);
    fs::remove_temp_files(blob_dir);
    return std::unique_ptr<ContentStore>(std::make_unique<LocalContentStore>(blob_dir, chunk_dir));
}

}  // namespace storage
