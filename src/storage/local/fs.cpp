#include "storage/local/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/hash.h"

namespace storage::fs {

util::Error errno_error(std::string_view op, const std::string& path, int err) {
    std::string m(op);
    m += ' ';
    m += path;
    m += ": ";
    m += std::strerror(err);
    return util::Error(std::move(m));
}

util::Status make_dirs(const std::string& path) {
    if (path.empty()) return util::OK();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return util::OK();
        return errno_error("mkdir", path, ENOTDIR);
    }
    std::string parent = parent_dir(path);
    if (parent != path && parent != "." && parent != "/")
        if (auto s = make_dirs(parent); !s) return s;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno_error("mkdir", path, errno);
    return util::OK();
}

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

util::Status sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error("open", dir, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return errno_error("sync", dir, err);
    return util::OK();
}

util::Status for_each_content_file(const std::string& dir, const std::function<bool(const StoredContent&)>& f) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return errno_error("open", dir, errno);
    while (dirent* e = ::readdir(listing)) {
        std::string name = e->d_name;
        if (!IsContentName(name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(listing), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!f({std::move(name), static_cast<int64_t>(st.st_size), std::chrono::system_clock::from_time_t(st.st_mtime)}))
            break;
    }
    ::closedir(listing);
    return util::OK();
}

util::Result<TempFile> TempFile::create(const std::string& dir, int mode) {
    for (int attempt = 0;; ++attempt) {
        std::string path = join(dir, std::string(kTempPrefix) + crypto::to_hex(crypto::random_bytes(8)));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return TempFile(dir, std::move(path), fd);
        if (errno != EEXIST || attempt > 8) return errno_error("open", path, errno);
    }
}

TempFile::TempFile(TempFile&& o) noexcept
    : dir_(std::move(o.dir_)), path_(std::move(o.path_)), fd_(o.fd_) {
    o.fd_ = -1;
    o.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        discard();
        dir_ = std::move(o.dir_);
        path_ = std::move(o.path_);
        fd_ = o.fd_;
        o.fd_ = -1;
        o.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

util::Status TempFile::write(const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno_error("write", path_, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return util::OK();
}

util::Status TempFile::finish() {
    if (fd_ < 0) return util::OK();
    // Writeback starts now, while the store goes on hashing and writing the next pieces, so
    // the later sync_data() mostly finds the bytes already on disk. Only a hint: errors are
    // left to sync_data().
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    int crc = ::close(fd_);
    int cerr = errno;
    fd_ = -1;
    if (crc != 0) return errno_error("close", path_, cerr);
    return util::OK();
}

util::Status TempFile::sync_data() {
    if (auto s = finish(); !s) return s;
    if (path_.empty()) return util::OK();
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error("open", path_, errno);
    int rc;
    do rc = ::fdatasync(fd);
    while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0) return errno_error("sync", path_, err);
    return util::OK();
}

util::Status TempFile::place(std::string_view name) {
    if (auto s = finish(); !s) return s;
    std::string target = join(dir_, name);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        discard();
        return util::OK();
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno_error("rename", path_, errno);
    path_.clear();
    return util::OK();
}

}  // namespace storage::fs
