/*
 * Writes files under a temporary name and gives them their final one by rename, along with the
 * directory helpers this needs. A TempFile collects bytes in an aligned buffer, writes full
 * buffers past the page cache, and on finish() writes the rest and closes. sync_data() and place()
 * both call finish() first, so either may follow the last write directly. Until place() succeeds
 * the object owns the file on disk, and destroying it removes the file.
 */
#include "storage/local/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "crypto/hash.h"

namespace storage::fs {
namespace {

// Direct writes go out from a buffer of this alignment, whole buffers at a time.
constexpr std::size_t kDirectAlign = 4096;
// 1 MiB, that is 256 blocks of kDirectAlign. It must stay a multiple of the alignment:
// aligned_alloc asks for that, and a full buffer then leaves no unaligned tail.
constexpr std::size_t kDirectBuffer = 1 << 20;

}  // namespace

util::Error errno_error(std::string_view op, const std::string& path, int err) {
    std::string m(op);
    m += ' ';
    m += path;
    m += ": ";
    m += std::strerror(err);
    return util::Error(std::move(m));
}

// Creates missing parents first, by recursion: for "a/b/c" with only "a" present, "a/b" is made
// and then "a/b/c".
util::Status make_dirs(const std::string& path) {
    if (path.empty()) return util::ok();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return util::ok();
        return errno_error("mkdir", path, ENOTDIR);
    }
    std::string parent = parent_dir(path);
    if (parent != path && parent != "." && parent != "/")
        if (auto s = make_dirs(parent); !s) return s;
    // EEXIST counts as success, since another thread or process may have created the directory
    // after the stat above.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno_error("mkdir", path, errno);
    return util::ok();
}

// Trailing slashes are ignored: "/data/blobs/" gives "/data", "/data" gives "/", and "blobs" gives
// ".". "/" is its own parent, which ends the recursion in make_dirs().
std::string parent_dir(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
    std::string p = dir;
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
}

void remove_temp_files(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.starts_with(kTempPrefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// A rename changes the directory, not the file, so the new names last through a crash only once
// the directory itself is flushed.
util::Status sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error("open", dir, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return errno_error("sync", dir, err);
    return util::ok();
}

util::Status for_each_content_file(const std::string& dir, const std::function<bool(const StoredContent&)>& f) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return errno_error("open", dir, errno);
    while (dirent* e = ::readdir(listing)) {
        std::string name = e->d_name;
        // Passes over temporary files and the entries "." and "..", so only published content is
        // reported.
        if (!is_content_name(name)) continue;
        struct stat st {};
        // An entry removed since it was listed fails here and is skipped, so a concurrent removal
        // doesn't end the walk.
        if (::fstatat(::dirfd(listing), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!f({std::move(name), static_cast<int64_t>(st.st_size),
                std::chrono::system_clock::from_time_t(st.st_mtime)}))
            break;
    }
    ::closedir(listing);
    return util::ok();
}

namespace {

// Aligned buffers for direct writes, kept for the next file: a new buffer's pages cost a
// fault and a clearing each on first touch, which is what the direct writes avoid.
class DirectBuffers {
public:
    // May return null when memory is short; create() then goes on with ordinary writes. The
    // allocation is made outside the lock.
    char* take() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                char* b = free_.back();
                free_.pop_back();
                return b;
            }
        }
        return static_cast<char*>(std::aligned_alloc(kDirectAlign, kDirectBuffer));
    }
    void give(char* b) {
        if (b == nullptr) return;
        {
            std::lock_guard lock(mu_);
            if (free_.size() < kKept) {
                free_.push_back(b);
                return;
            }
        }
        std::free(b);
    }

private:
    // At most 16 idle buffers of 1 MiB, so 16 MiB, are held back; any beyond that are freed.
    static constexpr std::size_t kKept = 16;
    std::mutex mu_;
    std::vector<char*> free_;
};

DirectBuffers& direct_buffers() {
    static DirectBuffers* pool = new DirectBuffers;  // lives as long as the process
    return *pool;
}

}  // namespace

util::Result<TempFile> TempFile::create(const std::string& dir, int mode) {
    for (int attempt = 0;; ++attempt) {
        std::string path = join(dir, std::string(kTempPrefix) + crypto::to_hex(crypto::random_bytes(8)));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            TempFile f(dir, std::move(path), fd);
            // Written direct, the bytes skip the page cache: no page to find, clear and charge
            // per 4 KiB, and a large upload does not push out what downloads read. A file
            // system without O_DIRECT takes the writes through the cache.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) f.direct_ = direct_buffers().take();
            if (f.direct_ == nullptr) (void)f.stop_direct();
            return f;
        }
        // Only a name collision is retried, with a fresh random name, ten tries in all (attempts 0
        // to 9).
        if (errno != EEXIST || attempt > 8) return errno_error("open", path, errno);
    }
}

TempFile::TempFile(TempFile&& o) noexcept
    : dir_(std::move(o.dir_)), path_(std::move(o.path_)), fd_(o.fd_), direct_(o.direct_), filled_(o.filled_) {
    // Leaves the source with nothing to close, unlink or give back, so its destructor has no
    // effect on the file.
    o.fd_ = -1;
    o.path_.clear();
    o.direct_ = nullptr;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        discard();
        dir_ = std::move(o.dir_);
        path_ = std::move(o.path_);
        fd_ = o.fd_;
        direct_ = o.direct_;
        filled_ = o.filled_;
        o.fd_ = -1;
        o.path_.clear();
        o.direct_ = nullptr;
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

// Can be called again without effect, since each resource is marked as gone once released. After
// place() the path is empty, so published content is not unlinked.
void TempFile::discard() {
    direct_buffers().give(std::exchange(direct_, nullptr));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

// True only when this call cleared the flag. put() relies on that: a second EINVAL finds the flag
// gone and is reported instead of retried for ever.
bool TempFile::stop_direct() {
    int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0 && ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0;
}

util::Status TempFile::put(const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // A file system or device that refuses a direct write takes it through the cache.
            if (errno == EINVAL && stop_direct()) continue;
            return errno_error("write", path_, errno);
        }
        // A write may be short. The remainder of a direct one may then be unaligned; if it is
        // refused with EINVAL, it goes through the cache.
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return util::ok();
}

util::Status TempFile::write(const char* data, std::size_t n) {
    if (direct_ == nullptr) return put(data, n);
    while (n > 0) {
        // With 1,000,000 bytes buffered and 100,000 arriving, 48,576 fill the buffer, it is
        // written out, and the other 51,424 start the next one.
        const std::size_t part = std::min(n, kDirectBuffer - filled_);
        std::memcpy(direct_ + filled_, data, part);
        filled_ += part;
        data += part;
        n -= part;
        if (filled_ == kDirectBuffer)
            if (auto s = write_buffer(); !s) return s;
    }
    return util::ok();
}

util::Status TempFile::write_buffer() {
    // Rounds down to whole blocks: of 10,000 bytes, 8,192 go out direct and 1,808 through the
    // cache. A tail occurs only when finish() calls, as write() calls with a full buffer, so no
    // direct write follows the unaligned end.
    const std::size_t aligned = filled_ & ~(kDirectAlign - 1);
    if (auto s = put(direct_, aligned); !s) return s;
    if (aligned < filled_) {
        // The file's last bytes, less than a block: through the cache, flushed with the rest.
        (void)stop_direct();
        if (auto s = put(direct_ + aligned, filled_ - aligned); !s) return s;
    }
    filled_ = 0;
    return util::ok();
}

util::Status TempFile::finish() {
    if (fd_ < 0) return util::ok();
    util::Status written = util::ok();
    if (direct_ != nullptr) {
        written = write_buffer();
        direct_buffers().give(std::exchange(direct_, nullptr));
    }
    // Writeback starts now, while the store goes on hashing and writing the next pieces, so
    // the later sync_data() mostly finds the bytes already on disk. Only a hint: errors are
    // left to sync_data().
    if (written) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Closed even after a failed write, so the descriptor isn't leaked; the write's error is the
    // one returned.
    int crc = ::close(fd_);
    int cerr = errno;
    fd_ = -1;
    if (!written) return written;
    if (crc != 0) return errno_error("close", path_, cerr);
    return util::ok();
}

util::Status TempFile::sync_data() {
    if (auto s = finish(); !s) return s;
    if (path_.empty()) return util::ok();
    // finish() has closed the descriptor, so the file is opened again. fdatasync acts on the
    // file's data, whichever descriptor wrote it.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error("open", path_, errno);
    int rc;
    do rc = ::fdatasync(fd);
    while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0) return errno_error("sync", path_, err);
    return util::ok();
}

util::Status TempFile::place(std::string_view name) {
    if (auto s = finish(); !s) return s;
    std::string target = join(dir_, name);
    struct stat st {};
    // The name is the hash of the content, so a file already there holds the same bytes and the
    // staged copy can go. If two callers both find it absent, the second rename atomically
    // replaces the first with equal content.
    if (::stat(target.c_str(), &st) == 0) {
        discard();
        return util::ok();
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno_error("rename", path_, errno);
    // Gives up ownership: with the path left set, discard() would try to unlink a name that is no
    // longer this object's.
    path_.clear();
    return util::ok();
}

}  // namespace storage::fs
