#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/known_info_hashes.h"
#include "config/config.h"
#include "fs_fixtures.h"
#include "http_fakes.h"
#include "storage/storage.h"

namespace {

const std::string kOwner(64, 'a');
const std::string kInfoHash(40, 'c');

// A backend with 4-byte chunks over a fresh directory, and no upload records in memory.
class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto b =
            storage::NewBackend(dir_.sub("db/meta.db"), dir_.sub("chunks"), dir_.sub("blobs"), 4, config::Config{});
        ASSERT_TRUE(b.ok()) << b.error().message();
        backend_ = *b;
    }

    // "0123456789" in three chunks, with a torrent kept for it.
    storage::FileMetadata store_with_torrent(const std::string& name) {
        testsupport::FailingBody body("0123456789");
        auto row = backend_->StoreFileWithOwner(body, name, "application/octet-stream", kOwner, "public");
        EXPECT_TRUE(row.ok()) << row.error().message();
        const torrent::TorrentInfo t{.InfoHash = kInfoHash, .TorrentData = "d4:infodee", .Magnet = "magnet:?xt=1"};
        EXPECT_TRUE(backend_->UpdateFileInfoHash(row->Hash, t.InfoHash).ok());
        EXPECT_TRUE(catalog::save_torrent(*backend_, row->Hash, t).ok());
        return *row;
    }

    testsupport::TempDir dir_;
    std::shared_ptr<storage::Backend> backend_;
    std::shared_ptr<catalog::MetadataStore> records_ = std::make_shared<catalog::MetadataStore>();
};

// The upload record adds chunks and the torrent; what the files row says (name, access) is read
// from the row at every lookup, so a changed row is never answered from an older record.
TEST_F(CatalogTest, TheFilesRowWinsOverTheUploadRecord) {
    const auto row = store_with_torrent("clip.bin");
    catalog::FileRecord rec;
    rec.file = row;
    rec.file.OriginalName = "stale.bin";
    rec.Chunks = *backend_->GetFileChunks(row.Hash);
    rec.TorrentInfo = torrent::TorrentInfo{.InfoHash = kInfoHash, .TorrentData = "", .Magnet = ""};
    records_->store(rec);
    ASSERT_TRUE(backend_->UpdateFileAccess(row.Hash, kOwner, "private").ok());

    auto fresh = backend_->GetFileMetadata(row.Hash);
    ASSERT_TRUE(fresh.ok() && fresh->has_value());
    auto looked_up = catalog::getMetadata(*records_, *backend_, row.Hash);
    ASSERT_TRUE(looked_up.ok()) << looked_up.error().message();
    auto from_record = catalog::get_metadata_from_record(*records_, **fresh);
    ASSERT_TRUE(from_record.has_value());
    for (const catalog::FileRecord& m : {*looked_up, *from_record}) {
        EXPECT_EQ(m.file.OriginalName, "clip.bin");
        EXPECT_EQ(m.file.AccessLevel, "private");
        ASSERT_EQ(m.Chunks.size(), 3u);
        EXPECT_EQ(m.Chunks[2].Size, 2);
        ASSERT_TRUE(m.TorrentInfo.has_value());
        EXPECT_EQ(m.TorrentInfo->InfoHash, kInfoHash);
    }
}

// After a restart only the database knows the file: the lookup rebuilds the record from it
// and keeps it, and the info hash still leads to the file.
TEST_F(CatalogTest, WithoutUploadRecordsTheDatabaseAnswers) {
    const auto row = store_with_torrent("clip.bin");
    EXPECT_FALSE(catalog::get_metadata_from_record(*records_, row).has_value());

    auto m = catalog::getMetadata(*records_, *backend_, row.Hash);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ(m->Chunks.size(), 3u);
    EXPECT_EQ(m->Chunks[1].ChunkIndex, 1);
    EXPECT_EQ(m->Chunks[1].Offset, 4);
    ASSERT_TRUE(m->TorrentInfo.has_value());
    EXPECT_EQ(m->TorrentInfo->Magnet, "magnet:?xt=1");
    auto kept = catalog::get_metadata_from_record(*records_, row);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->Chunks.size(), 3u);

    records_->clear();
    EXPECT_EQ(catalog::file_hash_by_info_hash(*records_, *backend_, kInfoHash), row.Hash);
    EXPECT_TRUE(catalog::has_info_hash(*records_, *backend_, kInfoHash));
    EXPECT_FALSE(catalog::file_hash_by_info_hash(*records_, *backend_, std::string(40, 'd')).has_value());
    ASSERT_TRUE(catalog::getMetadata(*records_, *backend_, row.Hash).ok());  // the record is back in memory
    EXPECT_EQ(catalog::all_torrent_hashes(*records_, *backend_), std::vector<std::string>{kInfoHash});

    auto missing = catalog::getMetadata(*records_, *backend_, std::string(64, 'e'));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "metadata not found for hash: " + std::string(64, 'e'));
}

// The tracker's set: what the store holds when it is made, an upload record at once, and
// what other processes add or delete in the store after the refresh period.
TEST_F(CatalogTest, KnownInfoHashesFollowTheStoreAndTheUploadRecords) {
    const auto row = store_with_torrent("clip.bin");
    auto known = catalog::KnownInfoHashes::load(backend_, records_, std::chrono::milliseconds(50));
    EXPECT_TRUE(known->has(kInfoHash));
    const std::string other(40, 'd'), recorded(40, 'e');
    EXPECT_FALSE(known->has(other));

    catalog::FileRecord rec;
    rec.file.Hash = std::string(64, 'f');
    rec.TorrentInfo = torrent::TorrentInfo{.InfoHash = recorded, .TorrentData = "", .Magnet = ""};
    records_->store(rec);
    EXPECT_TRUE(known->has(recorded));

    testsupport::FailingBody body("another file");
    auto second = backend_->StoreFileWithOwner(body, "b.bin", "application/octet-stream", kOwner, "public");
    ASSERT_TRUE(second.ok()) << second.error().message();
    ASSERT_TRUE(backend_->UpdateFileInfoHash(second->Hash, other).ok());
    ASSERT_TRUE(backend_->AdminDeleteFile(row.Hash).ok());
    auto eventually = [&](auto pred) {
        for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    };
    EXPECT_TRUE(eventually([&] { return known->has(other); })) << "a hash another process stored stays unknown";
    EXPECT_TRUE(eventually([&] { return !known->has(kInfoHash); })) << "a deleted file's hash stays known";
}

}  // namespace
