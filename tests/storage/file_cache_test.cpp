/*
 * Checks that a cached file row never outlives a write to that row, first through the backend and
 * then on the cache alone. The backend tests fill the cache with an access check, write, and look
 * at the cache before checking access again. The cache tests cover the ticket that ties a fill to
 * the moment its lookup began, and the limit on size.
 */
#include <gtest/gtest.h>

#include <functional>

#include "storage_support.h"

namespace storage_test {
namespace {

// Which reads the cache may answer is checked beside the access rule in store_test.cpp.
TEST_F(BackendTest, EveryWriteToAFileRowErasesItsCachedRow) {
    using Write = std::function<util::Status(storage::Backend&, const std::string& hash)>;
    struct Case {
        const char* name;
        Write write;
        bool allowed_after;
    } cases[] = {
        {"made private", [](auto& b, auto& h) { return b.UpdateFileAccess(h, "alice", "private"); }, false},
        {"made followers", [](auto& b, auto& h) { return b.UpdateFileAccess(h, "alice", "followers"); }, false},
        {"deleted by owner", [](auto& b, auto& h) { return b.DeleteUserFile(h, "alice"); }, false},
        {"deleted by admin", [](auto& b, auto& h) { return b.AdminDeleteFile(h); }, false},
        {"info hash set", [](auto& b, auto& h) { return b.UpdateFileInfoHash(h, std::string(40, 'a')); }, true},
    };
    for (bool blob : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (blob ? " (blob)" : " (chunked)"));
            // The content differs for each case and storage form, so no case reuses a file that an
            // earlier one deleted or restricted.
            auto m = store(std::string(c.name) + (blob ? "b" : "c"), blob, "alice");
            // This check is what fills the cache; without it the null expected after the write
            // would prove nothing.
            ASSERT_TRUE(*backend_->CheckFileAccess(m.Hash, ""));
            ASSERT_NE(backend_->cached_readable_file(m.Hash, ""), nullptr);
            ASSERT_TRUE(c.write(*backend_, m.Hash).ok());
            // Must come before the next CheckFileAccess, which caches the row again when it is
            // still readable, as after "info hash set".
            EXPECT_EQ(backend_->cached_readable_file(m.Hash, ""), nullptr);
            EXPECT_EQ(*backend_->CheckFileAccess(m.Hash, ""), c.allowed_after);
            EXPECT_EQ(backend_->cached_readable_file(m.Hash, "") != nullptr, c.allowed_after);
        }
    }
}

TEST_F(BackendTest, FailedWriteStillErasesTheCachedRow) {
    auto m = store("data", false, "alice");
    ASSERT_TRUE(*backend_->CheckFileAccess(m.Hash, ""));
    // The trigger aborts each delete from files, so AdminDeleteFile fails while the row stays.
    // Losing the cached copy then costs only another lookup, and the file is still readable.
    ASSERT_TRUE(backend_->GetDB()
                    ->exec("CREATE TRIGGER no_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'x'); END")
                    .ok());
    ASSERT_FALSE(backend_->AdminDeleteFile(m.Hash).ok());
    EXPECT_EQ(backend_->cached_readable_file(m.Hash, ""), nullptr);
    EXPECT_TRUE(*backend_->CheckFileAccess(m.Hash, ""));
}

storage::FileMetadata row(const std::string& hash) {
    storage::FileMetadata m;
    m.Hash = hash;
    m.AccessLevel = storage::kAccessPublic;
    return m;
}

// A lookup that read the old row before a write committed must not cache it after the
// write's erase.
TEST(FileRowCache, FillOverlappingAnEraseIsDropped) {
    storage::FileRowCache cache(8);
    // Taken before the erase, this ticket is stale by the time of the put, so that row is dropped.
    // A ticket taken after the erase is accepted for the same key.
    const auto before = cache.ticket();
    cache.erase("h");
    cache.put(before, row("h"));
    EXPECT_EQ(cache.get("h"), nullptr);
    cache.put(cache.ticket(), row("h"));
    EXPECT_NE(cache.get("h"), nullptr);
}

TEST(FileRowCache, StaysWithinItsCapacity) {
    storage::FileRowCache cache(3);
    for (int i = 0; i < 10; ++i) {
        cache.put(cache.ticket(), row("h" + std::to_string(i)));
        EXPECT_LE(cache.size(), 3u);
    }
    // The newest row survives eviction; which older ones remain is left open.
    EXPECT_NE(cache.get("h9"), nullptr);
}

}  // namespace
}  // namespace storage_test
