// File-system helpers of the content store: directories, temporary files that become content
// files only when complete, and errors from errno.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "storage/content_store.h"
#include "util/result.h"

namespace storage::fs {

inline constexpr std::string_view kTempPrefix = ".tmp-";

util::Error errno_error(std::string_view op, const std::string& path, int err);

// mkdir -p with mode 0755 for every directory it creates.
util::Status make_dirs(const std::string& path);
std::string parent_dir(const std::string& path);  // "." for a bare file name
std::string join(const std::string& dir, std::string_view name);
// Removes the ".tmp-" files a crashed or killed store left behind.
void remove_temp_files(const std::string& dir);
util::Status sync_dir(const std::string& dir);
// Calls f for each regular file of dir named as content, until f returns false.
util::Status for_each_content_file(const std::string& dir, const std::function<bool(const StoredContent&)>& f);

// A file being written under a ".tmp-<random>" name in its final directory. Destroying it
// before place() removes it. Its bytes go to the disk with O_DIRECT, from an aligned buffer of
// its own, where the file system allows it; otherwise through the page cache.
class TempFile {
public:
    static util::Result<TempFile> create(const std::string& dir, int mode);
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&& o) noexcept;
    ~TempFile();

    util::Status write(const char* data, std::size_t n);
    // Starts writing the file's bytes to disk without waiting for them and closes it; it keeps
    // its temporary name. sync_data() must run before place().
    util::Status finish();
    // Waits until the file's bytes are on disk (fdatasync); only this file is flushed.
    util::Status sync_data();
    // Moves the finished file to dir/name, or drops it when dir/name already exists (a content
    // file's bytes are fixed by its name). Sync the directory afterwards.
    util::Status place(std::string_view name);
    const std::string& path() const { return path_; }

private:
    TempFile(std::string dir, std::string path, int fd) : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
    void discard();
    util::Status put(const char* data, std::size_t n);
    // Writes what the direct buffer holds; all of it but a last partial block goes direct.
    util::Status write_buffer();
    // Clears O_DIRECT; false when it was not set or could not be cleared.
    bool stop_direct();

    std::string dir_;
    std::string path_;
    int fd_ = -1;
    // Set while the file is written with O_DIRECT: the bytes not yet written, filled_ of them.
    char* direct_ = nullptr;
    std::size_t filled_ = 0;
};

}  // namespace storage::fs
