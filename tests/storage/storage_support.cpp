#include "storage_support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace storage_test {

// A read error ends the loop just like end of input, so callers detect a failure by comparing the
// returned bytes.
std::string slurp(http::BodyReader& r) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = r.read(buf, sizeof buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

void BackendTest::open(int64_t chunk_size, const config::Config& cfg) {
    // Drops the fixture's old backend before another one opens the same database and directories.
    backend_.reset();
    auto b = storage::NewBackend(db_path_, chunk_dir_, blob_dir_, chunk_size, cfg);
    ASSERT_TRUE(b.ok()) << b.error().message();
    backend_ = *b;
}

int64_t BackendTest::count(const std::string& sql) {
    auto row = backend_->GetDB()->query_row(sql);
    EXPECT_TRUE(row.ok() && row->has_value()) << (row.ok() ? "no row" : row.error().message());
    // No real COUNT gives -1, so a failed query cannot pass for zero.
    return row.ok() && row->has_value() ? (*row)->int64(0) : -1;
}

storage::FileMetadata BackendTest::store(const std::string& data, bool blob, const std::string& owner,
                                         const std::string& name, const std::string& access) {
    StringReader r(data);
    auto m = blob ? backend_->StoreBlobAsFileWithOwner(r, name, "application/octet-stream", owner, access)
                  : backend_->StoreFileWithOwner(r, name, "application/octet-stream", owner, access);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : storage::FileMetadata{};
}

}  // namespace storage_test
