// Shared helpers of the storage tests: a temporary directory, in-memory streams with fault
// injection, and a fixture with a backend over a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/http.h"
#include "storage/storage.h"

namespace storage_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Serves data in reads of at most step bytes; fails with "boom" once fail_at bytes are out.
class StringReader : public http::BodyReader {
public:
    explicit StringReader(std::string data, std::size_t step = SIZE_MAX,
                          std::size_t fail_at = SIZE_MAX)
        : data_(std::move(data)), step_(step), fail_at_(fail_at) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t step_;
    std::size_t fail_at_;
};

std::string pattern(std::size_t n, unsigned seed = 1);  // deterministic pseudo-random bytes
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::vector<std::string> list_dir(const std::string& dir);  // names, sorted, without . and ..
std::string slurp(http::BodyReader& r);

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override { open(4); }
    void open(int64_t chunk_size, const config::Config& cfg = config::Config{});

    int64_t count(const std::string& sql);
    storage::FileMetadata store(const std::string& data, bool blob = false,
                                const std::string& owner = "owner", const std::string& name = "f.bin",
                                const std::string& access = "public");

    TempDir dir_;
    std::string db_path_ = dir_.sub("db/meta.db");
    std::string chunk_dir_ = dir_.sub("chunks");
    std::string blob_dir_ = dir_.sub("blobs");
    std::shared_ptr<storage::Backend> backend_;
};

}  // namespace storage_test
