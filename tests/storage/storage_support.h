// Shared helpers of the storage tests: a temporary directory, in-memory streams with fault
// injection, and a fixture with a backend over a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "fs_fixtures.h"
#include "http/http.h"
#include "http_fakes.h"
#include "storage/sqlite/db.h"
#include "storage/storage.h"

namespace storage_test {

using testsupport::list_dir;
using testsupport::pattern;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

using StringReader = testsupport::FailingBody;  // fails with "boom"

std::string slurp(http::BodyReader& r);

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override { open(4); }
    void open(int64_t chunk_size, const config::Config& cfg = config::Config{});

    int64_t count(const std::string& sql);
    storage::FileMetadata store(const std::string& data, bool blob = false, const std::string& owner = "owner",
                                const std::string& name = "f.bin", const std::string& access = "public");

    TempDir dir_;
    std::string db_path_ = dir_.sub("db/meta.db");
    std::string chunk_dir_ = dir_.sub("chunks");
    std::string blob_dir_ = dir_.sub("blobs");
    std::shared_ptr<storage::Backend> backend_;
};

}  // namespace storage_test
