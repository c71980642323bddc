// The local copy of remote content.
//
// A piece of content (a chunk, or a blob up to max_piece) is copied whole on its first read:
// fetched from the remote store into a ".tmp-" file of the cache folder while it is hashed,
// and used only once its SHA-256 matches its name; it then gets its name by rename, so a name
// in the folder only ever holds a whole copy. Concurrent opens of a piece that is not there
// share one fetch. The index (by kind and hash: size, recency) is in memory and bounded by
// max_bytes; the least recently opened copies are removed to make room. A copy that is removed
// while a reader has it open stays readable through that reader's descriptor.
//
// Start-up removes ".tmp-" files and indexes the copies there, oldest first by modification
// time. Copies are not flushed to disk when they are made, so after a crash one may be torn:
// each copy found at start-up is hashed once before its first use, and dropped when it does
// not match.
//
// Lock: mu_ guards the index, the LRU list, the fills in progress and the counters; file
// system calls under it are single opens, renames and unlinks, never reads or writes of
// content. A Fill's own mutex is taken with mu_ released.
#include "storage/cache/content_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crypto/hash.h"
#include "storage/local/fs.h"

namespace storage {
namespace {

using Opened = std::optional<std::unique_ptr<ContentSource>>;

// Bytes fetched from the remote store per read while a piece is copied.
constexpr std::size_t kFetchSlice = 4 << 20;

const char* kind_dir(ContentKind kind) { return kind == ContentKind::blob ? "blobs" : "chunks"; }

std::string key_of(ContentKind kind, const std::string& hash) { return (kind == ContentKind::blob ? "b" : "c") + hash; }

// One fetch of a piece in progress, which other opens of the piece wait for.
struct Fill {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<util::Error> error;
};

// Writes all of data to fd.
util::Status write_all(int fd, const char* data, std::size_t n, const std::string& path) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fs::errno_error("write", path, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return util::ok();
}

// Whether the first size bytes of fd hash to hash and the file has no more.
util::Result<bool> matches(int fd, int64_t size, const std::string& hash, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fs::errno_error("stat", path, errno);
    if (st.st_size != size) return false;
    crypto::Hasher h(crypto::Hasher::Kind::sha256);
    std::string buf(std::min<std::size_t>(kFetchSlice, static_cast<std::size_t>(std::max<int64_t>(size, 1))), '\0');
    for (int64_t at = 0; at < size;) {
        const ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fs::errno_error("read", path, errno);
        }
        if (r == 0) return false;
        h.update(buf.data(), static_cast<std::size_t>(r));
        at += r;
    }
    return h.final_hex() == hash;
}

class ContentCache final : public CachedContentStore {
public:
    ContentCache(std::unique_ptr<ContentStore> remote, ContentCacheOptions options)
        : remote_(std::move(remote)), options_(std::move(options)) {}

    // Indexes what an earlier run left, oldest first, removing what does not fit.
    util::Status load() {
        std::vector<std::pair<ContentKind, StoredContent>> found;
        for (ContentKind kind : {ContentKind::chunk, ContentKind::blob}) {
            const std::string d = dir(kind);
            if (auto s = fs::make_dirs(d); !s) return util::wrap("failed to create cache directory", s.error());
            fs::remove_temp_files(d);
            auto listed = fs::for_each_content_file(d, [&](const StoredContent& c) {
                found.emplace_back(kind, c);
                return true;
            });
            if (!listed) return listed.error();
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.second.modified < b.second.modified; });
        std::lock_guard lock(mu_);
        for (const auto& [kind, c] : found) add_locked(kind, c.hash, c.size, false);
        evict_locked(0);
        return util::ok();
    }

    ContentCacheStats stats() const override {
        std::lock_guard lock(mu_);
        ContentCacheStats s = stats_;
        s.entries = static_cast<int64_t>(entries_.size());
        s.bytes = bytes_;
        return s;
    }

    util::Result<std::unique_ptr<StagedContent>> stage(ContentKind kind) override { return remote_->stage(kind); }
    std::size_t publish_ahead() const override { return remote_->publish_ahead(); }
    bool remote() const override { return true; }
    util::Status make_durable(ContentKind kind, std::span<StagedContent* const> staged) override {
        return remote_->make_durable(kind, staged);
    }
    util::Status publish(StagedContent& staged, const std::string& hash) override {
        return remote_->publish(staged, hash);
    }
    util::Status sync_published(ContentKind kind) override { return remote_->sync_published(kind); }
    util::Result<bool> exists(ContentKind kind, const std::string& hash) override {
        return remote_->exists(kind, hash);
    }
    util::Status for_each(ContentKind kind, const std::function<bool(const StoredContent&)>& f) override {
        return remote_->for_each(kind, f);
    }
    util::Result<int> sweep_staging(std::chrono::system_clock::time_point now) override {
        auto* swept = dynamic_cast<SweptContentStore*>(remote_.get());
        return swept ? swept->sweep_staging(now) : 0;
    }

    util::Result<int> renew_staging() override {
        auto* swept = dynamic_cast<SweptContentStore*>(remote_.get());
        return swept ? swept->renew_staging() : 0;
    }

    util::Result<int> remove_derived(const std::string& file_hash) override {
        auto* swept = dynamic_cast<SweptContentStore*>(remote_.get());
        return swept ? swept->remove_derived(file_hash) : 0;
    }
    util::Status for_each_derived(const DerivedFn& f) override {
        auto* swept = dynamic_cast<SweptContentStore*>(remote_.get());
        return swept ? swept->for_each_derived(f) : util::ok();
    }

    util::Result<bool> remove(ContentKind kind, const std::string& hash) override {
        {
            std::lock_guard lock(mu_);
            drop_locked(key_of(kind, hash));
        }
        return remote_->remove(kind, hash);
    }

    std::optional<std::unique_ptr<ContentSource>> open_local(ContentKind kind, const std::string& hash) override {
        if (!is_content_name(hash)) return std::nullopt;
        std::lock_guard lock(mu_);
        return hit_locked(kind, hash);
    }

    util::Result<Opened> open(ContentKind kind, const std::string& hash) override {
        if (!is_content_name(hash)) return Opened{};
        {
            std::lock_guard lock(mu_);
            if (auto hit = hit_locked(kind, hash)) return Opened(std::move(*hit));
        }
        // Only an open without a size asks the remote store for it.
        auto source = remote_->open(kind, hash);
        if (!source || !*source) return source;
        const int64_t size = (**source)->size();
        if (!copied(size)) return source;
        return get(kind, hash, size, std::move(**source));
    }

    util::Result<Opened> open_sized(ContentKind kind, const std::string& hash, int64_t size) override {
        if (!is_content_name(hash)) return Opened{};
        if (!copied(size)) return remote_->open_sized(kind, hash, size);
        return get(kind, hash, size, nullptr);
    }

private:
    struct Entry {
        int64_t size = 0;
        bool checked = false;  // made by this run, or hashed since start-up
        std::list<std::string>::iterator recent;
    };

    bool copied(int64_t size) const { return size >= 0 && size <= options_.max_piece && size <= options_.max_bytes; }
    std::string dir(ContentKind kind) const { return fs::join(options_.dir, kind_dir(kind)); }
    std::string path(ContentKind kind, const std::string& hash) const { return fs::join(dir(kind), hash); }

    // The checked copy opened, made the most recent; std::nullopt when there is none.
    std::optional<std::unique_ptr<ContentSource>> hit_locked(ContentKind kind, const std::string& hash) {
        auto it = entries_.find(key_of(kind, hash));
        if (it == entries_.end() || !it->second.checked) return std::nullopt;
        const int fd = ::open(path(kind, hash).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Removed behind the cache's back: forgotten, fetched again.
            drop_locked(it->first);
            return std::nullopt;
        }
        recent_.splice(recent_.begin(), recent_, it->second.recent);
        ++stats_.hits;
        return local_file_source(fd, it->second.size, hash);
    }

    void add_locked(ContentKind kind, const std::string& hash, int64_t size, bool checked) {
        const std::string key = key_of(kind, hash);
        drop_locked(key);
        recent_.push_front(key);
        entries_.emplace(key, Entry{size, checked, recent_.begin()});
        bytes_ += size;
    }

    // Forgets the copy and removes its file.
    void drop_locked(const std::string& key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        const ContentKind kind = key[0] == 'b' ? ContentKind::blob : ContentKind::chunk;
        ::unlink(path(kind, key.substr(1)).c_str());
        bytes_ -= it->second.size;
        recent_.erase(it->second.recent);
        entries_.erase(it);
    }

    // Removes the least recent copies until room more bytes fit.
    void evict_locked(int64_t room) {
        while (!recent_.empty() && bytes_ + room > options_.max_bytes) {
            drop_locked(recent_.back());
            ++stats_.evictions;
        }
    }

    // The piece from its copy, made first when there is none; one fetch for concurrent opens.
    util::Result<Opened> get(ContentKind kind, const std::string& hash, int64_t size,
                             std::unique_ptr<ContentSource> source) {
        const std::string key = key_of(kind, hash);
        std::shared_ptr<Fill> fill;
        {
            std::unique_lock lock(mu_);
            if (auto hit = hit_locked(kind, hash)) return Opened(std::move(*hit));
            if (auto it = fills_.find(key); it != fills_.end()) {
                auto other = it->second;
                ++stats_.shared;
                lock.unlock();
                {
                    std::unique_lock wait(other->mu);
                    other->cv.wait(wait, [&] { return other->done; });
                }
                lock.lock();
                if (auto hit = hit_locked(kind, hash)) return Opened(std::move(*hit));
                if (other->error) return *other->error;
                // The copy did not stay (evicted at once): this open fetches its own.
                lock.unlock();
                return fetch(kind, hash, size, std::move(source), false);
            }
            fill = std::make_shared<Fill>();
            fills_.emplace(key, fill);
        }
        auto got = make_copy(kind, hash, size, std::move(source));
        {
            std::lock_guard lock(mu_);
            fills_.erase(key);
        }
        {
            std::lock_guard lock(fill->mu);
            fill->done = true;
            if (!got) fill->error = got.error();
        }
        fill->cv.notify_all();
        return got;
    }

    // A copy found at start-up, checked against its name: open, or dropped (std::nullopt).
    util::Result<Opened> check_found(ContentKind kind, const std::string& hash, int64_t size) {
        const std::string key = key_of(kind, hash);
        const std::string p = path(kind, hash);
        {
            std::lock_guard lock(mu_);
            auto it = entries_.find(key);
            if (it == entries_.end()) return Opened{};
            size = it->second.size == size ? size : -1;
        }
        const int fd = size < 0 ? -1 : ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        util::Result<bool> good = fd >= 0 ? matches(fd, size, hash, p) : util::Result<bool>(false);
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (good && *good && it != entries_.end()) {
            it->second.checked = true;
            recent_.splice(recent_.begin(), recent_, it->second.recent);
            ++stats_.hits;
            return Opened(local_file_source(fd, size, hash));
        }
        if (fd >= 0) ::close(fd);
        drop_locked(key);
        return Opened{};
    }

    util::Result<Opened> make_copy(ContentKind kind, const std::string& hash, int64_t size,
                                   std::unique_ptr<ContentSource> source) {
        if (auto found = check_found(kind, hash, size); !found || *found) return found;
        return fetch(kind, hash, size, std::move(source), true);
    }

    // Fetches the piece into a temporary file, checks it and, when keep, names it in the index.
    util::Result<Opened> fetch(ContentKind kind, const std::string& hash, int64_t size,
                               std::unique_ptr<ContentSource> source, bool keep) {
        if (!source) {
            auto opened = remote_->open_sized(kind, hash, size);
            if (!opened || !*opened) return opened;
            source = std::move(**opened);
        }
        const std::string d = dir(kind);
        std::string tmp;
        int fd = -1;
        for (int attempt = 0; fd < 0; ++attempt) {
            tmp = fs::join(d, std::string(fs::kTempPrefix) + crypto::to_hex(crypto::random_bytes(8)));
            fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 && (errno != EEXIST || attempt > 8)) return fs::errno_error("open", tmp, errno);
        }
        auto fail = [&](util::Error e) -> util::Result<Opened> {
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        };
        crypto::Hasher h(crypto::Hasher::Kind::sha256);
        std::string buf(std::min<std::size_t>(kFetchSlice, static_cast<std::size_t>(std::max<int64_t>(size, 1))), '\0');
        for (int64_t at = 0; at < size;) {
            const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - at));
            auto n = source->read_at(buf.data(), want, at);
            if (!n) return fail(n.error());
            if (*n == 0)
                return fail(util::Error(std::string(kind_dir(kind)) + " " + hash + " is shorter than its size"));
            h.update(buf.data(), *n);
            if (auto s = write_all(fd, buf.data(), *n, tmp); !s) return fail(s.error());
            at += static_cast<int64_t>(*n);
        }
        if (h.final_hex() != hash)
            return fail(util::Error(util::Errc::invalid, "stored bytes of " + hash + " do not match their name"));
        std::lock_guard lock(mu_);
        ++stats_.fetches;
        if (keep) {
            drop_locked(key_of(kind, hash));
            evict_locked(size);
            if (::rename(tmp.c_str(), path(kind, hash).c_str()) == 0) {
                add_locked(kind, hash, size, true);
                return Opened(local_file_source(fd, size, hash));
            }
        }
        // Not kept: the descriptor still reads the checked bytes.
        ::unlink(tmp.c_str());
        return Opened(local_file_source(fd, size, hash));
    }

    std::unique_ptr<ContentStore> remote_;
    const ContentCacheOptions options_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;  // by kind letter and hash
    std::list<std::string> recent_;                   // keys, most recently opened first
    std::unordered_map<std::string, std::shared_ptr<Fill>> fills_;
    int64_t bytes_ = 0;
    ContentCacheStats stats_;
};

}  // namespace

util::Result<std::unique_ptr<CachedContentStore>> new_cached_content_store(std::unique_ptr<ContentStore> remote,
                                                                           ContentCacheOptions options) {
    if (options.max_bytes < 0) options.max_bytes = 0;
    auto cache = std::make_unique<ContentCache>(std::move(remote), std::move(options));
    if (auto s = cache->load(); !s) return s.error();
    return std::unique_ptr<CachedContentStore>(std::move(cache));
}

}  // namespace storage
