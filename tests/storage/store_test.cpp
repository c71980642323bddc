#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "crypto/hash.h"
#include "storage_support.h"

namespace storage_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Content still being written is recognised by the ".tmp-" name prefix. One such entry left after
// a store has finished means that its cleanup was missed.
bool has_temp_files(const std::string& dir) {
    for (const auto& n : list_dir(dir))
        if (n.starts_with(".tmp-")) return true;
    return false;
}

// One input length and chunk size, with the chunks they must produce. The number of entries in
// want_sizes is also the expected chunk count.
struct ChunkCase {
    const char* name;
    std::size_t size;
    int64_t chunk_size;
    std::size_t step;  // bytes per read of the input
    std::vector<int64_t> want_sizes;
};

class ChunkingTest : public BackendTest, public ::testing::WithParamInterface<ChunkCase> {};

// Stores a generated input, then rebuilds it from the chunk list and compares the two. With 10
// bytes and chunks of 4, the sizes are 4, 4, 2 and the offsets 0, 4, 8.
TEST_P(ChunkingTest, CutsChunksAtMultiplesOfTheChunkSize) {
    const auto& c = GetParam();
    // Replaces the backend with 4-byte chunks that SetUp opened, since the chunk size is fixed
    // when a backend is created.
    open(c.chunk_size);
    const std::string data = pattern(c.size);
    StringReader r(data, c.step);
    auto m = backend_->StoreFileWithOwner(r, "v.mp4", "video/mp4", "alice", "public");
    ASSERT_TRUE(m.ok()) << m.error().message();
    // A file is identified by the SHA-256 of its whole content, in hex, whatever the chunk size.
    EXPECT_EQ(m->Hash, crypto::sha256_hex(data));
    EXPECT_EQ(m->Size, static_cast<int64_t>(c.size));
    EXPECT_EQ(m->ChunkCount, static_cast<int>(c.want_sizes.size()));
    EXPECT_EQ(m->StorageType, "torrent");

    auto chunks = backend_->GetFileChunks(m->Hash);
    ASSERT_TRUE(chunks.ok());
    ASSERT_EQ(chunks->size(), c.want_sizes.size());
    std::string joined;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        const auto& ch = (*chunks)[i];
        EXPECT_EQ(ch.ChunkIndex, static_cast<int>(i));
        EXPECT_EQ(ch.Size, c.want_sizes[i]);
        // Index times chunk size is enough for the offset because only the last chunk may be
        // shorter than the rest.
        EXPECT_EQ(ch.Offset, static_cast<int64_t>(i) * c.chunk_size);
        auto bytes = backend_->GetChunkData(ch.ChunkHash);
        ASSERT_TRUE(bytes.ok() && bytes->has_value());
        // A chunk's name is the hash of its own bytes, so rehashing what was read proves that the
        // right content sits under that name.
        EXPECT_EQ(crypto::sha256_hex(**bytes), ch.ChunkHash);
        joined += **bytes;
    }
    EXPECT_EQ(joined, data);
    auto hashes = backend_->GetChunkHashes(m->Hash);
    ASSERT_TRUE(hashes.ok());
    EXPECT_EQ(hashes->size(), chunks->size());

    // The checks above used the record returned by the store; this one comes back through a lookup
    // and must agree with it.
    auto stored = backend_->GetFileMetadata(m->Hash);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->ChunkCount, m->ChunkCount);
    EXPECT_EQ((*stored)->OwnerPubkey, "alice");
    EXPECT_EQ((*stored)->ContentType, "video/mp4");
    EXPECT_FALSE(has_temp_files(chunk_dir_));
}

constexpr int64_t kMiB = 1 << 20;
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkingTest,
    ::testing::Values(
        ChunkCase{"TenBytesByFour", 10, 4, SIZE_MAX, {4, 4, 2}}, ChunkCase{"ExactMultiple", 8, 4, SIZE_MAX, {4, 4}},
        ChunkCase{"Empty", 0, 4, SIZE_MAX, {}}, ChunkCase{"ShorterThanOneChunk", 3, 4, 1, {3}},
        ChunkCase{"ChunksAcrossReadBuffers", 4 * kMiB + 5, 3 * kMiB / 2, 7777, {3 * kMiB / 2, 3 * kMiB / 2, kMiB + 5}},
        ChunkCase{"ChunkSmallerThanOneRead",
                  3 * kMiB,
                  kMiB / 3 + 1,
                  SIZE_MAX,
                  {kMiB / 3 + 1, kMiB / 3 + 1, kMiB / 3 + 1, kMiB / 3 + 1, kMiB / 3 + 1, kMiB / 3 + 1, kMiB / 3 + 1,
                   kMiB / 3 + 1, 3 * kMiB - 8 * (kMiB / 3 + 1)}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(BackendTest, BlobIsStoredWholeAndCountedInBatches) {
    const std::string data = pattern(5000);
    auto m = store(data, /*blob=*/true, "bob", "pic.png");
    EXPECT_EQ(m.StorageType, "blob");
    EXPECT_EQ(m.ChunkCount, 1);
    EXPECT_EQ(read_file(blob_dir_ + "/" + m.Hash), data);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);

    for (int i = 1; i <= 2; ++i) {
        auto blob = backend_->GetBlobData(m.Hash);
        ASSERT_TRUE(blob.ok() && blob->has_value());
        EXPECT_EQ((*blob)->info.Size, 5000);
        EXPECT_EQ((*blob)->info.MimeType, "application/octet-stream");
        EXPECT_EQ((*blob)->reader->size(), 5000);
        EXPECT_EQ(slurp(*(*blob)->reader), data);
    }
    // Downloads are counted in memory and written later, in one batch.
    EXPECT_EQ(count("SELECT access_count FROM blobs"), 0);
    ASSERT_TRUE(backend_->flush_access_counts());
    EXPECT_EQ(count("SELECT access_count FROM blobs"), 2);
    ASSERT_TRUE(backend_->GetBlobData(m.Hash).ok());
    ASSERT_TRUE(backend_->Close());
    open(4);
    EXPECT_EQ(count("SELECT access_count FROM blobs"), 3) << "counts still in memory are written at close";
    EXPECT_FALSE(has_temp_files(blob_dir_));

    std::filesystem::remove(blob_dir_ + "/" + m.Hash);
    auto gone = backend_->GetBlobData(m.Hash);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    auto unknown = backend_->GetBlobData(std::string(64, 'a'));
    ASSERT_TRUE(unknown.ok());
    EXPECT_FALSE(unknown->has_value());
}

// Three names that are not lowercase 64-digit hex hashes must give an empty result, not an error
// and not a file's content. "../secret" would lead from the chunk directory to a real file, the
// empty string would name the directory itself, and the last has the right length but upper-case
// letters.
TEST_F(BackendTest, ContentNamesThatAreNotHashesReachNoPath) {
    write_file(dir_.sub("secret"), "top secret");
    for (const std::string& name : std::vector<std::string>{"../secret", "", std::string(64, 'A')}) {
        auto c = backend_->GetChunkData(name);
        ASSERT_TRUE(c.ok());
        EXPECT_FALSE(c->has_value()) << name;
    }
}

class DuplicateTest : public BackendTest, public ::testing::WithParamInterface<bool> {};

// A second uploader of the same bytes gets a record of their own (name, access) over the
// content stored once; each delete removes only its caller's record, and the content goes
// with the last one.
TEST_P(DuplicateTest, EachUploaderOwnsTheirCopyOfSharedContent) {
    const bool blob = GetParam();
    const std::string data = "0123456789";
    auto first = store(data, blob, "alice", "a.txt", "public");
    const int64_t chunks = count("SELECT COUNT(*) FROM chunks");
    const int64_t blobs = count("SELECT COUNT(*) FROM blobs");
    auto second = store(data, blob, "bob", "b.txt", "private");
    EXPECT_EQ(second.Hash, first.Hash);
    EXPECT_EQ(second.OwnerPubkey, "bob");
    EXPECT_EQ(second.OriginalName, "b.txt");
    EXPECT_EQ(second.AccessLevel, "private");
    EXPECT_EQ(second.Size, first.Size);
    auto again = store(data, blob, "bob", "renamed.txt", "public");
    EXPECT_EQ(again.OriginalName, "b.txt") << "an owner's repeated upload keeps their record";
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blobs"), blobs);
    EXPECT_FALSE(has_temp_files(chunk_dir_));
    EXPECT_FALSE(has_temp_files(blob_dir_));
    EXPECT_EQ(backend_->GetUserFiles("bob")->size(), 1u);

    ASSERT_TRUE(backend_->DeleteUserFile(first.Hash, "alice"));
    EXPECT_FALSE(*backend_->CheckFileAccess(first.Hash, "")) << "bob's record is private";
    EXPECT_TRUE(*backend_->CheckFileAccess(first.Hash, "bob"));
    std::string back;
    auto chunk_list = backend_->GetFileChunks(first.Hash);
    ASSERT_TRUE(chunk_list);
    for (const auto& c : *chunk_list) back += backend_->GetChunkData(c.ChunkHash)->value_or("");
    if (blob) back = slurp(*(*backend_->open_blob(first.Hash))->reader);
    EXPECT_EQ(back, data);
    ASSERT_TRUE(backend_->DeleteUserFile(first.Hash, "bob"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(list_dir(blob ? blob_dir_ : chunk_dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, DuplicateTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Blob" : "Chunked"; });

// A store whose input breaks off at fail_at, with the complete error text it must return. With
// 4-byte chunks, 6 falls inside the second chunk and 8 exactly on its end.
struct FailCase {
    const char* name;
    bool blob;
    std::size_t fail_at;
    const char* want;
};

class FailedStoreTest : public BackendTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedStoreTest, LeavesNoRowsAndNoFiles) {
    const auto& c = GetParam();
    // Reads of 3 bytes do not line up with chunks of 4, so a chunk has to be put together from
    // several reads before the fault comes.
    StringReader r(pattern(11), 3, c.fail_at);
    auto m = c.blob ? backend_->StoreBlobAsFileWithOwner(r, "x", "t", "o", "public")
                    : backend_->StoreFileWithOwner(r, "x", "t", "o", "public");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
    // Both directories must be completely empty. This covers finished chunks that came before the
    // fault as well as temporary files.
    EXPECT_EQ(list_dir(chunk_dir_), std::vector<std::string>{});
    EXPECT_EQ(list_dir(blob_dir_), std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedStoreTest,
                         ::testing::Values(FailCase{"ChunkedAtStart", false, 0, "failed to copy file: boom"},
                                           FailCase{"ChunkedMidChunk", false, 6, "failed to copy file: boom"},
                                           FailCase{"ChunkedAtChunkEnd", false, 8, "failed to copy file: boom"},
                                           FailCase{"BlobAtStart", true, 0, "failed to copy blob: boom"},
                                           FailCase{"BlobMidway", true, 7, "failed to copy blob: boom"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The observer runs on a thread of its own; many short reads wrap the store's buffers many
// times over.
TEST_F(BackendTest, ObserverSeesEveryByteInOrder) {
    open(64 * 1024);
    const std::string data = pattern(1 << 20, 5);
    StringReader r(data, 1000);
    std::string seen;
    auto m = backend_->StoreFileWithOwner(r, "x", "t", "o", "public", [&](std::string_view b) { seen.append(b); });
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(seen.size(), data.size());
    EXPECT_EQ(crypto::sha256_hex(seen), m->Hash);
}

// A chunk write that fails while the reader is far ahead must stop the reader and the other
// stages, and leave no chunk file and no row. Chunk files here may not grow past 16 KiB.
TEST_F(BackendTest, FailedChunkWriteMidStreamLeavesNoRowsAndNoFiles) {
    open(64 * 1024);
    StringReader r(pattern(1 << 20), 4096);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto m = backend_->StoreFileWithOwner(r, "x", "t", "o", "public", [](std::string_view) {});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(m.ok());
    // Refused as the bytes were copied, or, for bytes a local file holds back to write them
    // direct in whole blocks, as the chunk was finished.
    const std::string& why = m.error().message();
    EXPECT_TRUE(why.starts_with("failed to copy file: ") || why.starts_with("failed to write chunk 0: ")) << why;
    EXPECT_TRUE(why.ends_with("File too large")) << why;
    EXPECT_EQ(list_dir(chunk_dir_), std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

// The two files cut into AAAA, BBBB and AAAA, CCCC, which are stored as three chunk files.
// Deleting the first may remove only BBBB, because the second still lists AAAA; deleting the
// second must then clear the rest.
TEST_F(BackendTest, SharedChunkSurvivesUntilItsLastFileIsDeleted) {
    auto a = store("AAAABBBB", false, "alice");
    auto b = store("AAAACCCC", false, "alice");
    const std::string shared = crypto::sha256_hex("AAAA");
    EXPECT_EQ(list_dir(chunk_dir_).size(), 3u);

    ASSERT_TRUE(backend_->DeleteUserFile(a.Hash, "alice").ok());
    auto kept = backend_->GetChunkData(shared);
    ASSERT_TRUE(kept.ok() && kept->has_value());
    EXPECT_EQ(**kept, "AAAA");
    auto gone = backend_->GetChunkData(crypto::sha256_hex("BBBB"));
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());

    ASSERT_TRUE(backend_->AdminDeleteFile(b.Hash).ok());
    EXPECT_EQ(list_dir(chunk_dir_), std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
}

// Two chunk rows of the same file name the same chunk. They must not be taken for a use by another
// file, or the chunk would stay behind after the delete.
TEST_F(BackendTest, RepeatedChunkWithinOneFileIsRemovedOnDelete) {
    auto m = store("ZZZZZZZZZZ", false, "alice");
    EXPECT_EQ(list_dir(chunk_dir_).size(), 2u);  // "ZZZZ" twice, then "ZZ"
    ASSERT_TRUE(backend_->DeleteUserFile(m.Hash, "alice").ok());
    EXPECT_EQ(list_dir(chunk_dir_), std::vector<std::string>{});
}

TEST_F(BackendTest, DeleteWithChunkFilesAlreadyGoneSucceedsQuietly) {
    auto m = store("0123456789");
    // Removes the content behind the backend's back while the rows stay. The goal of the delete is
    // already met for these files, so their absence is neither an error nor worth a log line.
    for (const auto& n : list_dir(chunk_dir_)) std::filesystem::remove(chunk_dir_ + "/" + n);
    CaptureStderr();
    auto s = backend_->DeleteUserFile(m.Hash, "owner");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(s.ok()) << s.error().message();
}

TEST_F(BackendTest, DeleteChecksOwnerAndAdminDropsReports) {
    auto m = store("blob!", true, "alice");
    struct Case {
        std::string hash, owner, want;
    } cases[] = {
        {std::string(64, 'f'), "alice", "file not found"},
        {m.Hash, "bob", "permission denied: not file owner"},
        {m.Hash, "", "permission denied: not file owner"},
    };
    for (const auto& c : cases) {
        auto s = backend_->DeleteUserFile(c.hash, c.owner);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.want);
    }
    ASSERT_TRUE(
        backend_->GetDB()->exec("INSERT INTO content_reports (file_hash, reason) VALUES (?, 'spam')", m.Hash).ok());
    ASSERT_TRUE(backend_->AdminDeleteFile(m.Hash).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reports"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blobs"), 0);
    EXPECT_EQ(list_dir(blob_dir_), std::vector<std::string>{});
    auto again = backend_->AdminDeleteFile(m.Hash);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "file not found");
}

class FailedDeleteTest : public BackendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedDeleteTest, LeavesTheFileReadableByteForByte) {
    const bool blob = GetParam();
    const std::string data = pattern(23);
    auto m = store(data, blob, "alice");
    ASSERT_TRUE(backend_->GetDB()
                    ->exec("CREATE TRIGGER no_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'x'); END")
                    .ok());

    for (auto s : {backend_->DeleteUserFile(m.Hash, "alice"), backend_->AdminDeleteFile(m.Hash)}) {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "failed to delete file metadata: x");
    }

    std::string back;
    if (blob) {
        auto b = backend_->GetBlobData(m.Hash);
        ASSERT_TRUE(b.ok() && b->has_value());
        back = slurp(*(*b)->reader);
    } else {
        auto chunks = backend_->GetFileChunks(m.Hash);
        ASSERT_TRUE(chunks.ok());
        EXPECT_EQ(chunks->size(), 6u);
        for (const auto& c : *chunks) {
            auto d = backend_->GetChunkData(c.ChunkHash);
            ASSERT_TRUE(d.ok() && d->has_value());
            back += **d;
        }
    }
    EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Paths, FailedDeleteTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Blob" : "Chunked"; });

TEST_F(BackendTest, AccessRule) {
    auto pub = store("public file", false, "alice", "p", "public");
    auto priv = store("private file", false, "alice", "q", "private");
    auto fol = store("followers file", true, "alice", "r", "followers");
    auto odd = store("odd file", true, "alice", "s", "secret-club");
    struct Case {
        std::string hash, requester;
        bool want;
    } cases[] = {
        {pub.Hash, "", true},      {pub.Hash, "bob", true},    {priv.Hash, "alice", true},
        {priv.Hash, "bob", false}, {priv.Hash, "", false},     {fol.Hash, "alice", true},
        {fol.Hash, "bob", false},  {odd.Hash, "alice", false}, {std::string(64, '0'), "alice", false},
    };
    for (const auto& c : cases) {
        auto allowed = backend_->CheckFileAccess(c.hash, c.requester);
        ASSERT_TRUE(allowed.ok()) << allowed.error().message();
        EXPECT_EQ(*allowed, c.want) << c.hash.substr(0, 8) << " by '" << c.requester << "'";
        // The row cache may only ever say "allowed", and only where the database does.
        auto cached = backend_->cached_readable_file(c.hash, c.requester);
        EXPECT_EQ(cached != nullptr, c.want) << "cached: " << c.hash.substr(0, 8) << " by '" << c.requester << "'";
        if (cached) {
            EXPECT_EQ(cached->Hash, c.hash);
        }
    }
}

// A refused change must leave the level as it was, and an accepted one must show in the very next
// lookup, so a remembered older record would be caught here.
TEST_F(BackendTest, UpdateFileAccessOnlyByOwner) {
    auto m = store("data", false, "alice");
    auto denied = backend_->UpdateFileAccess(m.Hash, "bob", "private");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message(), "permission denied: not file owner");
    EXPECT_EQ((*backend_->GetFileMetadata(m.Hash))->AccessLevel, "public");

    ASSERT_TRUE(backend_->UpdateFileAccess(m.Hash, "alice", "private").ok());
    EXPECT_EQ((*backend_->GetFileMetadata(m.Hash))->AccessLevel, "private");
    auto missing = backend_->UpdateFileAccess(std::string(64, '1'), "alice", "public");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "file not found");
}

TEST_F(BackendTest, UserFilesAndStats) {
    auto a = store("first", false, "alice");
    auto b = store("second!", true, "alice");
    store("other", false, "bob");
    // created_at has whole seconds; order the two by hand.
    ASSERT_TRUE(
        backend_->GetDB()->exec("UPDATE files SET created_at = '2020-01-01 00:00:00' WHERE hash = ?", a.Hash).ok());
    auto files = backend_->GetUserFiles("alice");
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].Hash, b.Hash);
    EXPECT_EQ((*files)[1].Hash, a.Hash);
    EXPECT_EQ((*files)[1].CreatedAt, *storage::parse_time("2020-01-01 00:00:00"));

    auto stats = backend_->GetUserStats("alice");
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->bytes, 12);
    EXPECT_EQ(stats->files, 2);
    auto none = backend_->GetUserStats("nobody");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->bytes, 0);
    EXPECT_EQ(none->files, 0);
}

// Before the update both lookups answer without an error: one says false, the other returns no
// value. Afterwards they lead from the info hash back to the file's content hash.
TEST_F(BackendTest, InfoHashLookups) {
    auto m = store("torrent me");
    const std::string ih(40, 'c');
    EXPECT_FALSE(*backend_->FileExistsByInfoHash(ih));
    auto missing = backend_->GetFileHashByInfoHash(ih);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(backend_->UpdateFileInfoHash(m.Hash, ih).ok());
    ASSERT_TRUE(backend_->UpdateFileInfoHash(std::string(64, '2'), ih).ok());  // no row: no error
    EXPECT_TRUE(*backend_->FileExistsByInfoHash(ih));
    auto found = backend_->GetFileHashByInfoHash(ih);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->value_or(""), m.Hash);
}

class ConcurrentStoreTest : public BackendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentStoreTest, SameNewContentFromManyThreadsGivesOneCopyAndARecordEach) {
    const bool blob = GetParam();
    open(64);
    const std::string data = pattern(4096);
    constexpr int kThreads = 8;
    std::vector<util::Result<storage::FileMetadata>> results(kThreads, util::Error("not run"));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            StringReader r(data, 512);
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            const std::string owner = "owner" + std::to_string(i);
            results[static_cast<std::size_t>(i)] =
                blob ? backend_->StoreBlobAsFileWithOwner(r, "n", "t", owner, "public")
                     : backend_->StoreFileWithOwner(r, "n", "t", owner, "public");
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        const auto& r = results[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->Hash, crypto::sha256_hex(data));
        EXPECT_EQ(r->OwnerPubkey, "owner" + std::to_string(i));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM files"), kThreads);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), blob ? 0 : 64);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blobs"), blob ? 1 : 0);
    EXPECT_FALSE(has_temp_files(chunk_dir_));
    EXPECT_FALSE(has_temp_files(blob_dir_));
}

INSTANTIATE_TEST_SUITE_P(Paths, ConcurrentStoreTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Blob" : "Chunked"; });

// Two files share a chunk; one thread keeps storing and deleting each. Whenever a store has
// returned, every chunk of its file must be readable.
TEST_F(BackendTest, StoreRacingDeleteOfAFileSharingAChunkLosesNothing) {
    const std::string shared = "SHRD";
    std::atomic<int> missing{0}, errors{0};
    auto worker = [&](const std::string& tail) {
        for (int i = 0; i < 60; ++i) {
            StringReader r(shared + tail);
            auto m = backend_->StoreFileWithOwner(r, "n", "t", "o", "public");
            if (!m) {
                ++errors;
                continue;
            }
            auto chunks = backend_->GetChunkHashes(m->Hash);
            if (!chunks) {
                ++errors;
                continue;
            }
            for (const auto& h : *chunks) {
                auto d = backend_->GetChunkData(h);
                if (!d || !d->has_value()) ++missing;
            }
            if (!backend_->DeleteUserFile(m->Hash, "o")) ++errors;
        }
    };
    std::thread a(worker, "AAAA"), b(worker, "BBBB");
    a.join();
    b.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(list_dir(chunk_dir_), std::vector<std::string>{});
}

// One user deletes a file while another stores the same bytes. Either the delete came first and
// the second user owns a whole new copy, or the store came first and the delete took the file
// away with all its content; never a row without content or content without a row.
TEST_F(BackendTest, StoreRacingADeleteOfTheSameBytesEndsWholeOrGone) {
    for (bool blob : {false, true}) {
        SCOPED_TRACE(blob ? "blob" : "chunked");
        int own_copies = 0;
        for (int round = 0; round < 25; ++round) {
            // New bytes in each round and for each path, so that no round can be affected by what
            // an earlier one stored.
            const std::string data = "race " + std::to_string(round) + (blob ? " blob" : " chunked");
            const std::string hash = store(data, blob, "alice").Hash;
            // Starts empty and is filled by the storing thread; it may be read only after the
            // join.
            std::optional<util::Result<storage::FileMetadata>> second;
            bool deleted = false;
            std::thread del([&] { deleted = backend_->DeleteUserFile(hash, "alice").ok(); });
            std::thread put([&] {
                StringReader r(data);
                second = blob ? backend_->StoreBlobAsFileWithOwner(r, "b", "t", "bob", "public")
                              : backend_->StoreFileWithOwner(r, "b", "t", "bob", "public");
            });
            del.join();
            put.join();
            // Alice's delete succeeds in either order, because the row is hers until that delete
            // removes it.
            ASSERT_TRUE(deleted);
            ASSERT_TRUE(*second) << second->error().message();
            auto row = backend_->GetFileMetadata(hash);
            ASSERT_TRUE(row.ok());
            // The owner in the returned record tells which side came first. Bob's name means that
            // the delete was over and he made a new record. Alice's name means that his store
            // found her record, which the delete then removed.
            if ((*second)->OwnerPubkey == "bob") {
                ++own_copies;
                ASSERT_TRUE(row->has_value()) << "round " << round;
                std::string back;
                if (blob) {
                    auto b = backend_->GetBlobData(hash);
                    ASSERT_TRUE(b.ok() && b->has_value()) << "round " << round;
                    back = slurp(*(*b)->reader);
                } else {
                    auto hashes = backend_->GetChunkHashes(hash);
                    ASSERT_TRUE(hashes.ok());
                    // A missing chunk adds an empty string, so it shows up as a mismatch with the
                    // original data.
                    for (const auto& h : *hashes) back += backend_->GetChunkData(h)->value_or("");
                }
                EXPECT_EQ(back, data) << "round " << round;
                // Removes bob's copy so that both outcomes end with empty directories, and one
                // check below serves for both.
                ASSERT_TRUE(backend_->DeleteUserFile(hash, "bob").ok());
            } else {
                EXPECT_FALSE(row->has_value()) << "round " << round;
            }
            EXPECT_EQ(list_dir(chunk_dir_), std::vector<std::string>{}) << "round " << round;
            EXPECT_EQ(list_dir(blob_dir_), std::vector<std::string>{}) << "round " << round;
        }
        // Across the 25 rounds of each path at least one must have ended with the delete first;
        // otherwise half of the cases above were never tested.
        EXPECT_GT(own_copies, 0) << "the delete never came first: the race was not run";
    }
}

TEST_F(BackendTest, OrphanChunkRemovalSparesListedChunks) {
    store("AAAABBBB");
    write_file(chunk_dir_ + "/" + crypto::sha256_hex("ORPH"), "ORPH");
    auto listed = backend_->remove_chunk_if_unreferenced(crypto::sha256_hex("AAAA"));
    auto orphan = backend_->remove_chunk_if_unreferenced(crypto::sha256_hex("ORPH"));
    ASSERT_TRUE(listed.ok() && orphan.ok());
    EXPECT_FALSE(*listed);
    EXPECT_TRUE(*orphan);
    EXPECT_EQ(list_dir(chunk_dir_).size(), 2u);
}

}  // namespace
}  // namespace storage_test
