// What every content store and file index must do, run against each implementation, and a
// backend whose collaborators fail at each operation in turn.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <pqxx/pqxx>

#include "cluster_support.h"
#include "contract_support.h"
#include "crypto/hash.h"
#include "storage/cache/content_cache.h"
#include "storage/postgres/index.h"
#include "storage_support.h"
#include "sweep/sweeper.h"

namespace storage_test {
namespace {

using storage::ContentKind;

// ---- content stores ----

using ContentImpl = Impl<std::unique_ptr<storage::ContentStore>>;

// Each call of make builds a new, empty store. The cached variants allow 1 << 20 bytes, which is 1
// MiB, while the odd-slices test publishes content of more than 3 MiB, so content larger than the
// whole cache limit is covered too.
const ContentImpl kContentImpls[] = {
    {"Local",
     [](TempDir& d) {
         auto s = storage::new_local_content_store(d.sub("blobs"), d.sub("chunks"));
         EXPECT_TRUE(s) << s.error().message();
         // A store that cannot be opened records a failure here and gives null, which the
         // fixture's SetUp turns into a fatal failure before the test body runs.
         return s ? std::move(*s) : nullptr;
     }},
    {"Memory", [](TempDir&) { return std::unique_ptr<storage::ContentStore>(std::make_unique<MemoryContentStore>()); }},
    {"S3", [](TempDir&) -> std::unique_ptr<storage::ContentStore> { return new_test_s3_store(fresh_prefix()); },
     have_s3},
    // The local copy in front of a remote store keeps the remote store's contract.
    {"CachedMemory",
     [](TempDir& d) -> std::unique_ptr<storage::ContentStore> {
         auto s = storage::new_cached_content_store(std::make_unique<MemoryContentStore>(),
                                                    {.dir = d.sub("cache"), .max_bytes = 1 << 20});
         EXPECT_TRUE(s) << s.error().message();
         return s ? std::move(*s) : nullptr;
     }},
    {"CachedS3",
     [](TempDir& d) -> std::unique_ptr<storage::ContentStore> {
         auto s = storage::new_cached_content_store(new_test_s3_store(fresh_prefix()),
                                                    {.dir = d.sub("cache"), .max_bytes = 1 << 20});
         EXPECT_TRUE(s) << s.error().message();
         return s ? std::move(*s) : nullptr;
     },
     have_s3},
};

// Runs every test below once for each store in the table, skipping those whose service is absent.
// Tests use put() and get() for the whole path and call store_ directly when they need to stop or
// fail part of the way.
class ContentStoreContract : public ::testing::TestWithParam<ContentImpl> {
protected:
    void SetUp() override {
        // Skipping comes before make, because making such a store already needs the service. After
        // a skip or a fatal failure in SetUp, GoogleTest does not run the test body.
        if (!GetParam().available()) GTEST_SKIP() << "no object store in the environment (scripts/test-cluster.sh)";
        store_ = GetParam().make(dir_);
        ASSERT_TRUE(store_);
    }

    // Stages, makes durable and publishes data under its own hash.
    std::string put(ContentKind kind, const std::string& data, std::string name = {}) {
        // An empty name means the content's own hash. A caller passes a name when two different
        // contents have to meet under the same one.
        if (name.empty()) name = crypto::sha256_hex(data);
        auto staged = store_->stage(kind);
        EXPECT_TRUE(staged) << staged.error().message();
        EXPECT_TRUE((*staged)->write(data));
        EXPECT_TRUE((*staged)->finish());
        // make_durable takes a span of raw pointers so that it can handle many items at once.
        // Ownership stays with staged, which is destroyed when put() returns.
        storage::StagedContent* const one[] = {staged->get()};
        EXPECT_TRUE(store_->make_durable(kind, one));
        auto p = store_->publish(**staged, name);
        EXPECT_TRUE(p) << p.error().message();
        // The last step of the sequence: publish comes first, then the published names of that
        // kind are synced, and after that the content counts as stored.
        EXPECT_TRUE(store_->sync_published(kind));
        return name;
    }
    // Returns nullopt for content that is not there and a string, possibly empty, for content that
    // is. A failed open also gives nullopt, but it has already recorded a test failure.
    std::optional<std::string> get(ContentKind kind, const std::string& name, int64_t offset = 0) {
        auto src = store_->open(kind, name);
        EXPECT_TRUE(src) << src.error().message();
        if (!src || !*src) return std::nullopt;
        // The buffer is exactly what should remain: 13 bytes from offset 6 leave 7. Offset 99
        // would give -86, which max raises to 0, so the read is made with an empty buffer.
        std::string out(static_cast<std::size_t>(std::max<int64_t>(0, (**src)->size() - offset)), '\0');
        auto n = (**src)->read_at(out.data(), out.size(), offset);
        EXPECT_TRUE(n);
        out.resize(n ? *n : 0);
        return out;
    }

    // Declared before store_, so the store is destroyed first, while its directory still exists.
    TempDir dir_;
    std::unique_ptr<storage::ContentStore> store_;
};

TEST_P(ContentStoreContract, PublishedContentReadsBackWholeAndFromAnOffset) {
    for (ContentKind kind : {ContentKind::blob, ContentKind::chunk}) {
        auto name = put(kind, "hello content");
        EXPECT_EQ(get(kind, name), "hello content");
        // "hello " is 6 bytes long, so offset 6 starts at "content". Offset 99 lies past the end
        // and must give an empty string, not missing content.
        EXPECT_EQ(get(kind, name, 6), "content");
        EXPECT_EQ(get(kind, name, 99), "");
        EXPECT_TRUE(*store_->exists(kind, name));
    }
    // Kinds are separate name spaces.
    auto only_chunk = put(ContentKind::chunk, "chunk only");
    EXPECT_FALSE(get(ContentKind::blob, only_chunk).has_value());
}

// Sizes about the block and write-buffer boundaries a store may have, written in slices that
// are not aligned to either.
TEST_P(ContentStoreContract, ContentWrittenInOddSlicesReadsBackByteForByte) {
    constexpr std::size_t kMiB = 1 << 20;
    std::string pattern(3 * kMiB + 4097, '\0');
    // The term i * 131 repeats every 256 bytes, so on its own it would make all 4096-byte blocks
    // equal. Adding i / 4096 shifts each block: byte 0 is 0 and byte 4096 is 1. Neighbouring
    // blocks that were swapped or written twice then show up as a difference.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    for (std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, kMiB - 1, kMiB,
                             kMiB + 1, pattern.size()})
        for (std::size_t slice : {std::size_t{1000}, std::size_t{65537}}) {
            SCOPED_TRACE(::testing::Message() << "size " << size << " in slices of " << slice);
            const std::string data = pattern.substr(0, size);
            auto staged = store_->stage(ContentKind::chunk);
            ASSERT_TRUE(staged) << staged.error().message();
            // substr cuts the last slice short: 4097 bytes in slices of 1000 make four full writes
            // and one of 97, and a size of 1 makes a single write of one byte.
            for (std::size_t at = 0; at < data.size(); at += slice)
                ASSERT_TRUE((*staged)->write(std::string_view(data).substr(at, slice)));
            ASSERT_TRUE((*staged)->finish());
            storage::StagedContent* const one[] = {staged->get()};
            ASSERT_TRUE(store_->make_durable(ContentKind::chunk, one));
            const std::string name = crypto::sha256_hex(data);
            ASSERT_TRUE(store_->publish(**staged, name));
            ASSERT_TRUE(store_->sync_published(ContentKind::chunk));
            auto back = get(ContentKind::chunk, name);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->size(), data.size());
            // Comparing inside EXPECT_TRUE reports just a false value on a mismatch, where
            // EXPECT_EQ would print strings of up to 3 MiB.
            EXPECT_TRUE(*back == data);
        }
}

TEST_P(ContentStoreContract, FirstPublishedBytesOfANameStay) {
    const std::string name = crypto::sha256_hex("first");
    put(ContentKind::chunk, "first", name);
    // The second put has to succeed although its bytes are dropped, because put() expects publish
    // to report no error. Content is named by its hash, so in normal use a name that is already
    // taken holds the same bytes.
    put(ContentKind::chunk, "second", name);
    EXPECT_EQ(get(ContentKind::chunk, name), "first");
}

TEST_P(ContentStoreContract, StagedContentThatIsNeverPublishedLeavesNothing) {
    {
        // The inner scope destroys the staged content after a write but before finish, as happens
        // when an upload breaks off.
        auto staged = store_->stage(ContentKind::chunk);
        ASSERT_TRUE(staged);
        ASSERT_TRUE((*staged)->write("abandoned"));
    }
    EXPECT_FALSE(*store_->exists(ContentKind::chunk, crypto::sha256_hex("abandoned")));
    // What can be left over depends on the store. The memory store has a counter of live staged
    // items. A swept store is asked to clear its staging area with a time 24 hours ahead, so
    // content staged a moment ago counts as old, and 0 cleared means none was left. For the others
    // the chunk directory has to be empty.
    if (auto* mem = dynamic_cast<MemoryContentStore*>(store_.get()))
        EXPECT_EQ(mem->staged(), 0);
    else if (auto* swept = dynamic_cast<storage::SweptContentStore*>(store_.get()))
        EXPECT_EQ(*swept->sweep_staging(std::chrono::system_clock::now() + std::chrono::hours(24)), 0);
    else
        EXPECT_TRUE(list_dir(dir_.sub("chunks")).empty());
}

TEST_P(ContentStoreContract, RemoveSaysWhetherContentWasThere) {
    auto name = put(ContentKind::blob, "to remove");
    EXPECT_TRUE(*store_->remove(ContentKind::blob, name));
    // Removing content that is already gone answers false and is not an error, so a repeated
    // removal does no harm.
    EXPECT_FALSE(*store_->remove(ContentKind::blob, name));
    EXPECT_FALSE(get(ContentKind::blob, name).has_value());
}

// The names fail for different reasons: a path that climbs out of the directory, the right length
// in upper case, one character too few, and nothing at all. put() cannot be used here, since it
// replaces an empty name by a hash and expects publish to succeed.
TEST_P(ContentStoreContract, NamesThatAreNotHashesAreRefused) {
    for (const std::string& bad :
         std::vector<std::string>{"../etc/passwd", std::string(64, 'A'), std::string(63, 'a'), ""}) {
        auto staged = store_->stage(ContentKind::chunk);
        ASSERT_TRUE(staged);
        ASSERT_TRUE((*staged)->finish());
        storage::StagedContent* const one[] = {staged->get()};
        // The content is finished and durable before it is published, so the name is the one thing
        // left to refuse.
        ASSERT_TRUE(store_->make_durable(ContentKind::chunk, one));
        auto p = store_->publish(**staged, bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_EQ(p.error().code(), util::Errc::invalid);
        // Reading and removing by a malformed name must answer "not there" without an error: get()
        // expects open to succeed, and the result of remove is dereferenced.
        EXPECT_FALSE(get(ContentKind::chunk, bad).has_value());
        EXPECT_FALSE(*store_->remove(ContentKind::chunk, bad));
    }
}

// The name from the table becomes part of the test name, so it must be unique in the table and
// made of characters GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Impls, ContentStoreContract, ::testing::ValuesIn(kContentImpls),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- file indexes ----

using IndexImpl = Impl<std::unique_ptr<storage::FileIndex>>;

// Each make gives an empty index: SQLite gets a file under the test's own directory and PostgreSQL
// a fresh schema, so tests do not see each other's rows.
const IndexImpl kIndexImpls[] = {
    {"Sqlite",
     [](TempDir& d) -> std::unique_ptr<storage::FileIndex> {
         auto db = storage::open_metadata_db(d.sub("db/meta.db"), config::Config{});
         EXPECT_TRUE(db) << db.error().message();
         return db ? storage::new_sqlite_file_index(*db) : nullptr;
     }},
    {"Postgres",
     [](TempDir&) -> std::unique_ptr<storage::FileIndex> {
         auto pool = new_test_pg_pool(fresh_schema());
         return pool ? storage::new_pg_file_index(pool) : nullptr;
     },
     have_postgres},
};

// Builds a row without any content behind it. The hash comes from the seed, so a test can compute
// it again from the same word. Size is fixed at 8, which is what the byte totals below count on:
// three such files make 24.
storage::FileMetadata record(const std::string& seed, const std::string& owner, std::string_view type) {
    storage::FileMetadata m;
    m.Hash = crypto::sha256_hex(seed);
    m.OriginalName = seed + ".bin";
    m.Size = 8;
    m.ChunkCount = type == storage::kStorageBlob ? 1 : 2;
    m.ContentType = "application/octet-stream";
    m.StorageType = std::string(type);
    m.OwnerPubkey = owner;
    m.AccessLevel = "public";
    return m;
}

std::vector<storage::ChunkInfo> chunks_of(const std::vector<std::string>& names) {
    std::vector<storage::ChunkInfo> out;
    // All entries carry the same numbers, so only the order of the list tells the index which
    // chunk comes first. A repeated name gives the same hash twice, which stands for one content
    // used twice in a file.
    for (const auto& n : names) out.push_back({"", 0, crypto::sha256_hex(n), 4, 0});
    return out;
}

class FileIndexContract : public ::testing::TestWithParam<IndexImpl> {
protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << "no PostgreSQL in the environment (scripts/test-cluster.sh)";
        index_ = GetParam().make(dir_);
        ASSERT_TRUE(index_);
    }
    // Must outlive index_, so it is declared first and destroyed last.
    TempDir dir_;
    std::unique_ptr<storage::FileIndex> index_;
};

TEST_P(FileIndexContract, InsertedFilesLookUpWithTheirChunksInOrder) {
    auto f = record("f", "alice", storage::kStorageTorrent);
    ASSERT_TRUE(index_->insert(f, chunks_of({"c1", "c2"})));
    auto got = index_->lookup(f.Hash);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->OwnerPubkey, "alice");
    EXPECT_EQ((*got)->Size, 8);
    auto chunks = index_->Chunks(f.Hash);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 2u);
    EXPECT_EQ((*chunks)[1].ChunkHash, crypto::sha256_hex("c2"));
    // The second chunk starts where the first one of 4 bytes ends.
    EXPECT_EQ((*chunks)[1].Offset, 4);
    EXPECT_TRUE(*index_->chunk_referenced(crypto::sha256_hex("c1")));
    EXPECT_FALSE(*index_->chunk_referenced(crypto::sha256_hex("nope")));

    // Inserting the same file again is refused as a whole: the code is exists and the file still
    // has 2 chunks, not 4.
    auto dup = index_->insert(f, chunks_of({"c1", "c2"}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code(), util::Errc::exists);
    EXPECT_EQ(index_->Chunks(f.Hash)->size(), 2u);

    auto b = record("b", "bob", storage::kStorageBlob);
    ASSERT_TRUE(index_->insert(b, {}));
    auto blob = index_->blob(b.Hash);
    ASSERT_TRUE(blob && *blob);
    EXPECT_EQ((*blob)->Size, 8);
    // blob() answers for files stored as one blob. A chunked file gives an empty optional even
    // though its row exists.
    EXPECT_FALSE(index_->blob(f.Hash)->has_value());
}

TEST_P(FileIndexContract, DeleteChecksTheOwnerAndReleasesOnlyUnsharedContent) {
    auto a = record("a", "alice", storage::kStorageTorrent);
    auto b = record("b", "bob", storage::kStorageTorrent);
    // "only-a" is listed twice in one file and "shared" also belongs to the second file. When the
    // first file goes, "only-a" must be released once, not twice, and "shared" not at all.
    ASSERT_TRUE(index_->insert(a, chunks_of({"shared", "only-a", "only-a"})));
    ASSERT_TRUE(index_->insert(b, chunks_of({"shared"})));

    const std::string bob = "bob";
    struct Case {
        std::string hash;
        // A pointer, because null means that no owner is checked. The missing file is asked for
        // with null, so not_found cannot come from an owner mismatch.
        const std::string* owner;
        util::Errc want;
    } refused[] = {
        {a.Hash, &bob, util::Errc::not_owner},
        {crypto::sha256_hex("missing"), nullptr, util::Errc::not_found},
    };
    for (const auto& c : refused) {
        auto r = index_->remove(c.hash, c.owner, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.want);
    }
    // The refused delete by bob must not have changed anything: the row is still there for its
    // owner.
    ASSERT_TRUE(index_->lookup(a.Hash)->has_value());

    const std::string alice = "alice";
    auto released = index_->remove(a.Hash, &alice, false);
    ASSERT_TRUE(released) << released.error().message();
    EXPECT_EQ(released->chunks, std::vector<std::string>{crypto::sha256_hex("only-a")});
    EXPECT_FALSE(released->blob);
    EXPECT_FALSE(index_->lookup(a.Hash)->has_value());
    EXPECT_TRUE(*index_->chunk_referenced(crypto::sha256_hex("shared")));

    auto blob = record("blob", "alice", storage::kStorageBlob);
    ASSERT_TRUE(index_->insert(blob, {}));
    // A null owner stands for a delete without an owner check. The blob has no other record, so
    // the answer says that its content may go.
    auto gone = index_->remove(blob.Hash, nullptr, true);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->blob);
    EXPECT_FALSE(index_->blob(blob.Hash)->has_value());
}

TEST_P(FileIndexContract, ListsPageNewestFirstAndCount) {
    std::vector<std::string> hashes;
    for (int i = 0; i < 5; ++i) {
        // Files 0, 2 and 4 go to "even", files 1 and 3 to "odd", which gives the counts 3 and 2
        // checked below.
        auto f = record("file" + std::to_string(i), i % 2 ? "odd" : "even", storage::kStorageBlob);
        ASSERT_TRUE(index_->insert(f, {}));
        hashes.push_back(f.Hash);
    }
    // Newest first puts hashes[4] at the front. Offset 1 skips it and limit 2 takes hashes[3] and
    // hashes[2]. The rows are inserted right after one another, so the order has to hold for files
    // made at almost the same time.
    auto page = index_->list({}, {.limit = 2, .offset = 1});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].Hash, hashes[3]);
    EXPECT_EQ((*page)[1].Hash, hashes[2]);
    // A default page sets no limit that would cut these five rows.
    EXPECT_EQ(index_->list({}, {})->size(), 5u);
    auto even = index_->list("even", {});
    ASSERT_EQ(even->size(), 3u);
    EXPECT_EQ((*even)[0].Hash, hashes[4]);
    EXPECT_EQ(*index_->count({}), 5);
    EXPECT_EQ(*index_->count("odd"), 2);
    EXPECT_EQ(index_->stats_of("even")->files, 3);
    EXPECT_EQ(index_->stats_of("even")->bytes, 24);
    auto totals = index_->totals();
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->files, 5);
    EXPECT_EQ(totals->blob_files, 5);
    EXPECT_EQ(totals->chunked_files, 0);
}

// A requester sees public files and all of their own, whatever their access. A "followers" file
// shows up for nobody but its owner in these cases.
TEST_P(FileIndexContract, ReadableListsFollowTheAccessRule) {
    struct File {
        const char* seed;
        const char* owner;
        const char* access;
    } files[] = {
        {"pub-alice", "alice", "public"}, {"priv-alice", "alice", "private"}, {"fol-alice", "alice", "followers"},
        {"pub-bob", "bob", "public"},     {"priv-bob", "bob", "private"},     {"priv-anon", "", "private"},
    };
    for (const auto& f : files) {
        auto m = record(f.seed, f.owner, storage::kStorageBlob);
        m.AccessLevel = f.access;
        ASSERT_TRUE(index_->insert(m, {}));
    }
    auto h = [](const char* seed) { return crypto::sha256_hex(seed); };
    // The first case matters most: priv-anon has an empty owner and the requester without a login
    // is an empty string too. The two must not be taken for the same person, or private files
    // without an owner would be listed to everyone.
    struct Case {
        std::string requester;
        std::vector<std::string> want;  // newest first
    } cases[] = {
        {"", {h("pub-bob"), h("pub-alice")}},
        {"alice", {h("pub-bob"), h("fol-alice"), h("priv-alice"), h("pub-alice")}},
        {"bob", {h("priv-bob"), h("pub-bob"), h("pub-alice")}},
        {"mallory", {h("pub-bob"), h("pub-alice")}},
    };
    for (const auto& c : cases) {
        auto all = index_->list_readable(c.requester, {});
        ASSERT_TRUE(all) << all.error().message();
        std::vector<std::string> got;
        for (const auto& m : *all) got.push_back(m.Hash);
        EXPECT_EQ(got, c.want) << "requester '" << c.requester << "'";
        EXPECT_EQ(*index_->count_readable(c.requester), static_cast<int64_t>(c.want.size()));
        // Every case expects at least two files, so skipping one and taking one must give want[1].
        // This shows that paging counts the readable files and not the hidden ones between them:
        // for "mallory" the page holds pub-alice, although alice's two other files lie between it
        // and pub-bob.
        auto page = index_->list_readable(c.requester, {.limit = 1, .offset = 1});
        ASSERT_TRUE(page);
        ASSERT_EQ(page->size(), 1u);
        EXPECT_EQ((*page)[0].Hash, c.want[1]);
    }
}

TEST_P(FileIndexContract, BlobAccessBatchesAddUpAndSkipUnknownBlobs) {
    auto a = record("a", "alice", storage::kStorageBlob);
    auto b = record("b", "bob", storage::kStorageBlob);
    ASSERT_TRUE(index_->insert(a, {}));
    ASSERT_TRUE(index_->insert(b, {}));
    // The batch names a blob that does not exist. That entry is skipped and the rest of the batch
    // still counts, so a blob deleted between being read and being counted does not lose the
    // others their counts.
    const storage::BlobAccessCount first[] = {{a.Hash, 3}, {crypto::sha256_hex("gone"), 2}};
    const storage::BlobAccessCount second[] = {{a.Hash, 1}, {b.Hash, 5}};
    ASSERT_TRUE(index_->add_blob_accesses(first));
    ASSERT_TRUE(index_->add_blob_accesses(second));
    // An empty batch succeeds and changes nothing: the totals stay at 3 + 1 = 4 and 5.
    ASSERT_TRUE(index_->add_blob_accesses({}));
    EXPECT_EQ((*index_->blob(a.Hash))->AccessCount, 4);
    EXPECT_EQ((*index_->blob(b.Hash))->AccessCount, 5);
}

TEST_P(FileIndexContract, AccessChangesOnlyByTheOwner) {
    auto f = record("f", "alice", storage::kStorageBlob);
    ASSERT_TRUE(index_->insert(f, {}));
    // The two refusals differ: not_owner for a file that exists but belongs to another user,
    // not_found for a hash without a file.
    auto stranger = index_->set_access(f.Hash, "mallory", "private");
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().code(), util::Errc::not_owner);
    auto missing = index_->set_access(crypto::sha256_hex("x"), "alice", "private");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), util::Errc::not_found);
    ASSERT_TRUE(index_->set_access(f.Hash, "alice", "private"));
    EXPECT_EQ((*index_->lookup(f.Hash))->AccessLevel, "private");
}

TEST_P(FileIndexContract, TorrentRecordsFollowTheirFile) {
    auto f = record("f", "alice", storage::kStorageTorrent);
    ASSERT_TRUE(index_->insert(f, chunks_of({"c"})));
    const std::string ih(40, 'e');
    EXPECT_FALSE(index_->file_by_info_hash(ih)->has_value());
    ASSERT_TRUE(index_->set_info_hash(f.Hash, ih));
    EXPECT_EQ(index_->file_by_info_hash(ih)->value_or(""), f.Hash);
    EXPECT_EQ(*index_->InfoHashes(), std::vector<std::string>{ih});

    EXPECT_FALSE(index_->load_torrent(f.Hash)->has_value());
    // The length of 10 is passed explicitly because the data holds a zero byte, where a plain C
    // string would end. The literal is split before "e" since a hex escape takes every hex digit
    // that follows, so "\xffe" would be read as one escape.
    const std::string binary(
        "d4:info\0\xff"
        "e",
        10);
    ASSERT_TRUE(index_->save_torrent(f.Hash, {ih, binary, "magnet:?1"}));
    // Saving a second time replaces the record, so the later magnet text is the one read back.
    ASSERT_TRUE(index_->save_torrent(f.Hash, {ih, binary, "magnet:?2"}));
    auto t = index_->load_torrent(f.Hash);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->Data, binary);
    EXPECT_EQ((*t)->Magnet, "magnet:?2");
}

// Records of one content by several owners: each has its own name and access, the content
// is released only with its last record, and an administrator's delete takes every record.
TEST_P(FileIndexContract, EachOwnerHasARecordOfSharedContentReleasedWithTheLast) {
    auto a = record("shared", "alice", storage::kStorageTorrent);
    a.AccessLevel = "private";
    ASSERT_TRUE(index_->insert(a, chunks_of({"c1", "c2"})));
    ASSERT_TRUE(index_->set_info_hash(a.Hash, std::string(40, 'e')));
    // Copies the hash and the private access as well, so both records of this content start out
    // private.
    storage::FileMetadata b = a;
    b.OwnerPubkey = "bob";
    b.OriginalName = "bobs.bin";
    // The stored content has size 8, and the new record must take that value whatever the caller
    // sends.
    b.Size = 0;  // taken from the content
    auto added = index_->add_record(b);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->OwnerPubkey, "bob");
    EXPECT_EQ(added->OriginalName, "bobs.bin");
    EXPECT_EQ(added->Size, 8);
    EXPECT_EQ(added->AccessLevel, "private");
    storage::FileMetadata renamed = a;
    renamed.OriginalName = "other.bin";
    renamed.AccessLevel = "public";
    // Adding a record for an owner who already has one succeeds and returns the old record. The
    // new name and access are ignored, so storing the same bytes again cannot make a private file
    // public.
    auto again = index_->add_record(renamed);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->OriginalName, a.OriginalName) << "an owner's record is not replaced";
    auto dup = index_->insert(b, chunks_of({"c1", "c2"}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code(), util::Errc::exists);

    // With both records private, a lookup by hash alone gives alice's. Once bob's is public, the
    // same lookup must give bob's, so that the name and owner shown belong to the record that
    // allows the access.
    EXPECT_EQ((*index_->lookup(a.Hash))->OwnerPubkey, "alice");
    EXPECT_EQ(*index_->count_readable(""), 0);
    ASSERT_TRUE(index_->set_access(a.Hash, "bob", "public"));
    auto shown = index_->lookup(a.Hash);
    EXPECT_EQ((*shown)->OwnerPubkey, "bob") << "public when any owner made it public, under a public record";
    EXPECT_EQ((*shown)->AccessLevel, "public");
    EXPECT_EQ((*index_->lookup_record(a.Hash, "alice"))->AccessLevel, "private");
    EXPECT_FALSE(index_->lookup_record(a.Hash, "carol")->has_value());
    EXPECT_EQ(*index_->count_readable(""), 1);
    // Records are counted, not contents: alice reads her own private record and bob's public one,
    // though both have the same hash.
    EXPECT_EQ(*index_->count_readable("alice"), 2);
    EXPECT_EQ(index_->list("bob", {})->size(), 1u);
    EXPECT_EQ(index_->stats_of("bob")->bytes, 8);
    EXPECT_EQ(*index_->InfoHashes(), std::vector<std::string>{std::string(40, 'e')});
    // The opposite of the count above: two records of 8 bytes each share one stored content, so
    // the total is 8 and not 16.
    EXPECT_EQ(index_->totals()->bytes, 8) << "stored bytes count once";

    const std::string alice = "alice", bob = "bob", carol = "carol";
    auto stranger = index_->remove(a.Hash, &carol, false);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().code(), util::Errc::not_owner);
    // bob's record still uses the chunks, so the list of released content is empty even though the
    // removal succeeded. The caller must delete content by that list and not by the mere success
    // of the removal.
    auto first = index_->remove(a.Hash, &alice, false);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->chunks.empty());
    EXPECT_FALSE(index_->lookup_record(a.Hash, "alice")->has_value());
    EXPECT_TRUE(*index_->chunk_referenced(crypto::sha256_hex("c1")));
    EXPECT_EQ(index_->Chunks(a.Hash)->size(), 2u);
    auto last = index_->remove(a.Hash, &bob, false);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->chunks.size(), 2u);
    EXPECT_FALSE(index_->lookup(a.Hash)->has_value());
    // The content went with the last record, so there is nothing left to attach a record to. The
    // caller has to store the bytes and insert the file anew.
    auto late = index_->add_record(b);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), util::Errc::not_found);

    auto blob = record("blob", "alice", storage::kStorageBlob);
    ASSERT_TRUE(index_->insert(blob, {}));
    blob.OwnerPubkey = "bob";
    ASSERT_TRUE(index_->add_record(blob));
    // With a null owner and the last argument true, one call removes both alice's and bob's
    // records and so releases the blob.
    auto all = index_->remove(blob.Hash, nullptr, true);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->blob);
    EXPECT_FALSE(index_->lookup(blob.Hash)->has_value());
    EXPECT_FALSE(index_->blob(blob.Hash)->has_value());
}

INSTANTIATE_TEST_SUITE_P(Impls, FileIndexContract, ::testing::ValuesIn(kIndexImpls),
                         [](const auto& p) { return std::string(p.param.name); });

// A PostgreSQL database the previous release made, with files keyed by hash alone: each row
// becomes its owner's record and other owners can then record the same bytes.
TEST(PgSchemaTest, FilesKeyedByHashKeepEachRowAsItsOwnersRecord) {
    if (!have_postgres()) GTEST_SKIP() << "no PostgreSQL in the environment (scripts/test-cluster.sh)";
    const std::string schema = fresh_schema();
    // Opening a pool first sets up the current tables in the new schema. The block below then puts
    // the older form of the files table in place of the current one and leaves the other tables as
    // they are.
    ASSERT_TRUE(new_test_pg_pool(schema, 1));
    const std::string hash = crypto::sha256_hex("old"), anon = crypto::sha256_hex("anon");
    {
        // The inner scope closes the transaction and the connection before the pool is opened, so
        // no lock is left that could block the migration.
        pqxx::connection c(test_pg_url(schema));
        pqxx::work w(c);
        w.exec("DROP TABLE files");
        w.exec(
            "CREATE TABLE files (hash TEXT PRIMARY KEY, original_name TEXT NOT NULL, size BIGINT NOT NULL, "
            "chunk_count BIGINT NOT NULL, content_type TEXT, storage_type TEXT DEFAULT 'torrent', owner_pubkey TEXT, "
            "access_level TEXT DEFAULT 'public', info_hash TEXT, created_at TIMESTAMPTZ DEFAULT clock_timestamp(), "
            "access_count BIGINT DEFAULT 0, last_access TIMESTAMPTZ DEFAULT clock_timestamp())");
        // The second row has a NULL owner, which an owner column that is part of a key could not
        // hold. After the migration it must read back as an empty owner.
        w.exec_params(
            "INSERT INTO files (hash, original_name, size, chunk_count, storage_type, owner_pubkey, access_level) "
            "VALUES ($1, 'old.bin', 8, 1, 'blob', 'alice', 'private'), ($2, 'anon.bin', 1, 1, 'blob', NULL, 'public')",
            hash, anon);
        w.exec_params("INSERT INTO blobs (hash, size) VALUES ($1, 8), ($2, 1)", hash, anon);
        w.commit();
    }
    // Opening the pool brings the schema up to date, so the calls after it already work on records
    // kept per owner.
    auto pool = storage::PgPool::open(test_pg_url(schema), 2);
    ASSERT_TRUE(pool) << pool.error().message();
    auto index = storage::new_pg_file_index(*pool);
    auto mine = index->lookup_record(hash, "alice");
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ((*mine)->OriginalName, "old.bin");
    EXPECT_EQ((*mine)->AccessLevel, "private");
    EXPECT_EQ((*index->lookup(anon))->OwnerPubkey, "");
    storage::FileMetadata bobs = **mine;
    bobs.OwnerPubkey = "bob";
    bobs.OriginalName = "b.bin";
    ASSERT_TRUE(index->add_record(bobs));
    // The three records are alice's, the one without an owner and the one just added for bob. An
    // empty owner here counts all files, not just those without one.
    EXPECT_EQ(*index->count(""), 3);
    const std::string alice = "alice";
    auto released = index->remove(hash, &alice, false);
    ASSERT_TRUE(released);
    EXPECT_FALSE(released->blob) << "bob's record still holds the blob";
    ASSERT_TRUE(storage::PgPool::open(test_pg_url(schema), 1)) << "a second start finds nothing to migrate";
    EXPECT_EQ((*index->lookup(hash))->OwnerPubkey, "bob");
}

// ---- session stores ----

using SessionImpl = Impl<std::shared_ptr<storage::SessionStore>>;

// Both makers may return null. The fixture's SetUp checks for that, so a store that cannot be
// opened fails the test there.
const SessionImpl kSessionImpls[] = {
    {"Sqlite",
     [](TempDir& d) -> std::shared_ptr<storage::SessionStore> {
         auto db = storage::open_metadata_db(d.sub("db/meta.db"), config::Config{});
         return db ? storage::new_sqlite_session_store(*db) : nullptr;
     }},
    {"Postgres",
     [](TempDir&) -> std::shared_ptr<storage::SessionStore> {
         auto pool = new_test_pg_pool(fresh_schema());
         return pool ? storage::new_pg_session_store(pool) : nullptr;
     },
     have_postgres},
};

class SessionStoreContract : public ::testing::TestWithParam<SessionImpl> {
protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << "no PostgreSQL in the environment (scripts/test-cluster.sh)";
        store_ = GetParam().make(dir_);
        ASSERT_TRUE(store_);
    }
    TempDir dir_;
    std::shared_ptr<storage::SessionStore> store_;
};

TEST_P(SessionStoreContract, SessionsHoldUntilTheyExpireOrAreDeleted) {
    using namespace std::chrono;
    // Cut to whole seconds, so that times compare equal after a round trip through a store that
    // keeps no fractions.
    const auto t0 = time_point_cast<seconds>(system_clock::now());
    ASSERT_TRUE(store_->CreateSession("h1", "alice", t0, t0 + hours(1)));
    EXPECT_EQ(store_->session_owner("h1", t0 + minutes(59))->value_or(""), "alice");
    // The end of a session is exclusive: it still holds at 59 minutes and no longer at exactly one
    // hour.
    EXPECT_FALSE(store_->session_owner("h1", t0 + hours(1))->has_value());
    EXPECT_FALSE(store_->session_owner("unknown", t0)->has_value());
    EXPECT_FALSE(store_->CreateSession("h1", "mallory", t0, t0 + hours(2)));  // tokens are unique
    ASSERT_TRUE(store_->delete_session("h1"));
    // Asks for t0, when the session had not expired, so only the delete can explain that it is
    // gone.
    EXPECT_FALSE(store_->session_owner("h1", t0)->has_value());
}

TEST_P(SessionStoreContract, UsersAreCreatedOnFirstLoginAndKeepTheirStats) {
    using namespace std::chrono;
    const auto t0 = time_point_cast<seconds>(system_clock::now());
    EXPECT_FALSE(store_->GetUser("bob")->has_value());
    ASSERT_TRUE(store_->record_login("bob", t0));
    ASSERT_TRUE(store_->UpdateUserStats("bob", 4096, 3, t0 + seconds(5)));
    // The second login moves LastLogin to t0 + 10 s and must leave CreatedAt, the storage used and
    // the file count as they were.
    ASSERT_TRUE(store_->record_login("bob", t0 + seconds(10)));
    auto u = store_->GetUser("bob");
    ASSERT_TRUE(u && *u);
    EXPECT_EQ((*u)->StorageUsed, 4096);
    EXPECT_EQ((*u)->FileCount, 3);
    EXPECT_EQ((*u)->CreatedAt, t0);
    EXPECT_EQ((*u)->LastLogin, t0 + seconds(10));
    EXPECT_FALSE(*store_->is_banned("bob"));
}

INSTANTIATE_TEST_SUITE_P(Impls, SessionStoreContract, ::testing::ValuesIn(kSessionImpls),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- removal by the sweeper, with a shared index ----

// Two processes' backends over one index database and one content store, both leaving what
// they release to the sweeper. make gives a new index over the same database on each call.
using SharedIndexImpl = Impl<std::function<std::unique_ptr<storage::FileIndex>()>>;

// make chooses a database once and returns a function that opens it again on each call. Two calls
// of that function give two index objects over the same rows, as two processes would have, and a
// new make gives an empty database.
const SharedIndexImpl kSharedIndexImpls[] = {
    {"Sqlite",
     [](TempDir& d) -> std::function<std::unique_ptr<storage::FileIndex>()> {
         // A test may call open() several times in the same directory. Four random bytes, written
         // as 8 hex digits, give each round a database file of its own.
         const std::string path = d.sub("db-" + crypto::to_hex(crypto::random_bytes(4)) + "/meta.db");
         return [path]() -> std::unique_ptr<storage::FileIndex> {
             auto db = storage::open_metadata_db(path, config::Config{});
             EXPECT_TRUE(db) << db.error().message();
             return db ? storage::new_sqlite_file_index(*db) : nullptr;
         };
     }},
    {"Postgres",
     [](TempDir&) -> std::function<std::unique_ptr<storage::FileIndex>()> {
         const std::string schema = fresh_schema();
         return [schema]() -> std::unique_ptr<storage::FileIndex> {
             auto pool = new_test_pg_pool(schema);
             return pool ? storage::new_pg_file_index(pool) : nullptr;
         };
     },
     have_postgres},
};

class RemovalContract : public ::testing::TestWithParam<SharedIndexImpl> {
protected:
    // The members are destroyed in reverse order, so the backend goes before the index that its
    // wrapper refers to.
    struct Process {
        std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
        std::unique_ptr<storage::FileIndex> index;
        std::shared_ptr<storage::Backend> backend;
    };

    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << "no PostgreSQL in the environment (scripts/test-cluster.sh)";
        open();
    }
    // Both processes over a new, empty index and content store.
    void open() {
        // Assigning a new Process replaces plan, index and backend in that order, so the old index
        // would be destroyed while the old backend still refers to it. Dropping the backends of
        // both processes first also lets content_ be replaced below.
        for (auto& p : procs_) p.backend.reset();  // before what they use
        for (auto& p : procs_) p = Process{};
        auto make = GetParam().make(dir_);
        content_ = std::make_unique<MemoryContentStore>();
        for (auto& p : procs_) {
            // Makes the index report itself as shared, which leads the backend to leave removals
            // to the sweeper. The check a few lines down confirms it, because otherwise content
            // would go at once and these tests would mean nothing.
            p.plan->shared = true;
            p.index = make();
            ASSERT_TRUE(p.index);
            // Each process has its own plan and index but uses the same content store. The chunk
            // size is 4, so "AAAABBBBCC" becomes AAAA, BBBB and CC.
            p.backend = storage::Backend::make(faulty(*content_, p.plan), faulty(*p.index, p.plan), nullptr, 4);
            ASSERT_TRUE(p.backend->defers_removal());
        }
    }

    util::Result<storage::FileMetadata> store(Process& p, const std::string& data, bool blob,
                                              const std::string& owner = "alice") {
        // The reader is used up by one store, so each call makes its own.
        StringReader r(data);
        return blob ? p.backend->StoreBlobAsFileWithOwner(r, "f", "text/plain", owner, "public")
                    : p.backend->StoreFileWithOwner(r, "f", "text/plain", owner, "public");
    }
    // Looks at the real store and not through the wrapper, so it neither takes an operation number
    // nor runs a hook.
    bool has(ContentKind kind, const std::string& data) { return *content_->exists(kind, crypto::sha256_hex(data)); }
    // The file's bytes as a reader gets them, from its row and its content.
    std::string read_back(Process& p, const storage::FileMetadata& m) {
        if (m.StorageType == storage::kStorageBlob) {
            auto b = p.backend->open_blob(m.Hash);
            return b && *b ? slurp(*(*b)->reader) : "";
        }
        auto chunks = p.backend->GetFileChunks(m.Hash);
        // The error text is returned in place of the data, so the comparison in the test fails and
        // shows the reason. A missing chunk appears as "<missing>" in its place.
        if (!chunks) return chunks.error().message();
        std::string back;
        for (const auto& c : *chunks) back += p.backend->GetChunkData(c.ChunkHash)->value_or("<missing>");
        return back;
    }

    TempDir dir_;
    // Declared before the processes, so the backends are gone before the store they use.
    std::unique_ptr<MemoryContentStore> content_;
    Process procs_[2];
};

// Each way content loses its last reference, through the other process than the one that
// stored it: the content stays readable through the grace period, and the sweep of either
// process removes it after.
TEST_P(RemovalContract, ReleasedContentStaysThroughTheGracePeriodAndGoesAfter) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool blob;
        std::function<util::Status(Process&, const storage::FileMetadata&)> release;
    } cases[] = {
        {"user delete", false,
         [](Process& p, const storage::FileMetadata& m) { return p.backend->DeleteUserFile(m.Hash, "alice"); }},
        {"admin delete", true,
         [](Process& p, const storage::FileMetadata& m) { return p.backend->AdminDeleteFile(m.Hash); }},
    };
    const std::string data = "AAAABBBBCC";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = store(procs_[0], data, c.blob);
        ASSERT_TRUE(m) << m.error().message();
        // The release goes through the second process while the first one stored the file, so what
        // is pending has to travel through the shared database.
        ASSERT_TRUE(c.release(procs_[1], *m));
        EXPECT_FALSE(procs_[0].backend->GetFileMetadata(m->Hash)->has_value());

        // The content expected to go, by the chunk size of 4: one blob, or the three chunks AAAA,
        // BBBB and CC. Its length is also the number the second sweep must report.
        const std::vector<std::pair<ContentKind, std::string>> released =
            c.blob ? std::vector<std::pair<ContentKind, std::string>>{{ContentKind::blob, data}}
                   : std::vector<std::pair<ContentKind, std::string>>{
                         {ContentKind::chunk, "AAAA"}, {ContentKind::chunk, "BBBB"}, {ContentKind::chunk, "CC"}};
        // With a grace period of one hour nothing is due yet, so the sweep removes 0 items and
        // each one stays both stored and pending.
        EXPECT_EQ(*procs_[0].backend->sweep_released_content(1h), 0);
        for (const auto& [kind, bytes] : released) {
            EXPECT_TRUE(has(kind, bytes)) << bytes << " went inside the grace period";
            EXPECT_TRUE(*procs_[0].index->removal_pending(kind, crypto::sha256_hex(bytes)));
        }
        EXPECT_EQ(*procs_[0].backend->sweep_released_content(0s), static_cast<int>(released.size()));
        for (const auto& [kind, bytes] : released) {
            EXPECT_FALSE(has(kind, bytes)) << bytes << " outlived the grace period";
            EXPECT_FALSE(*procs_[1].index->removal_pending(kind, crypto::sha256_hex(bytes)));
        }
    }

    // A stray chunk the clean-up finds goes the same way; a referenced one is kept.
    auto kept = store(procs_[0], "KEEPKEEP", false);
    ASSERT_TRUE(kept);
    // "KEEPKEEP" consists of the chunk KEEP twice, so KEEP has a reference and publishing it again
    // changes nothing. STRY is put into the store directly and no file refers to it.
    for (const std::string bytes : {"STRY", "KEEP"}) {
        auto staged = content_->stage(ContentKind::chunk);
        storage::StagedContent* const one[] = {staged->get()};
        ASSERT_TRUE((*staged)->write(bytes) && (*staged)->finish() && content_->make_durable(ContentKind::chunk, one));
        ASSERT_TRUE(content_->publish(**staged, crypto::sha256_hex(bytes)));
    }
    // True means that the chunk was released, not that it is gone: with deferred removal it is
    // still stored until the sweep below takes it.
    EXPECT_TRUE(*procs_[1].backend->remove_chunk_if_unreferenced(crypto::sha256_hex("STRY")));
    EXPECT_FALSE(*procs_[1].backend->remove_chunk_if_unreferenced(crypto::sha256_hex("KEEP")));
    EXPECT_TRUE(has(ContentKind::chunk, "STRY"));
    EXPECT_EQ(*procs_[0].backend->sweep_released_content(0s), 1);
    EXPECT_FALSE(has(ContentKind::chunk, "STRY"));
    EXPECT_EQ(read_back(procs_[0], *kept), "KEEPKEEP");
}

// Content released by one file and stored again inside the grace period, by the same file or
// by another that shares part of it, survives the sweep; what nobody took back goes.
TEST_P(RemovalContract, ContentReferencedAgainInsideTheGracePeriodSurvivesTheSweep) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::string again;              // stored through the other process after the delete
        // "BBBBZZ" shares just BBBB with the first file, so AAAA and CC must go while BBBB stays.
        // Storing the same file again takes all three back.
        std::vector<std::string> gone;  // content of the first file nobody references then
    } cases[] = {
        {"the same file", "AAAABBBBCC", {}},
        {"a file sharing a chunk", "BBBBZZ", {"AAAA", "CC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        auto first = store(procs_[0], "AAAABBBBCC", false);
        ASSERT_TRUE(first);
        ASSERT_TRUE(procs_[0].backend->DeleteUserFile(first->Hash, "alice"));
        auto again = store(procs_[1], c.again, false, "bob");
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->OwnerPubkey, "bob");

        EXPECT_TRUE(procs_[1].backend->sweep_released_content(0s));
        EXPECT_EQ(read_back(procs_[0], *again), c.again);
        for (const auto& bytes : c.gone) EXPECT_FALSE(has(ContentKind::chunk, bytes)) << bytes;
        // Surviving one sweep is not enough. The pending mark itself has to be cleared, or a later
        // sweep would remove a chunk that a file uses.
        EXPECT_FALSE(*procs_[0].index->removal_pending(ContentKind::chunk, crypto::sha256_hex("BBBB")));
    }
}

// A store of content whose removal a sweep has taken: the store's hold waits for the sweep,
// which removes the content and commits; the store then finds the content missing and
// publishes it again, so its committed file never references missing content. The hooks put
// the store's hold inside the sweep's transaction, before the sweep removes anything.
TEST_P(RemovalContract, AStoreRacingASweepOfItsContentPublishesItAgain) {
    using namespace std::chrono_literals;
    for (bool blob : {false, true}) {
        SCOPED_TRACE(blob ? "blob" : "chunked");
        open();
        const std::string data = "AAAABBBBCC";
        auto first = store(procs_[0], data, blob);
        ASSERT_TRUE(first);
        ASSERT_TRUE(procs_[0].backend->AdminDeleteFile(first->Hash));

        std::mutex mu;
        std::condition_variable cv;
        bool holding = false, held = false;
        util::Result<storage::FileMetadata> again = util::Error("not run");
        std::thread uploader;
        // Runs on the uploading thread just before it asks for the hold, and after_hold runs when
        // the hold returns. The two flags are guarded by mu and tell the sweeping thread how far
        // the upload has come.
        procs_[1].plan->before_hold = [&](const std::string&) {
            std::lock_guard lock(mu);
            holding = true;
            cv.notify_all();
        };
        procs_[1].plan->after_hold = [&](const std::string&) {
            std::lock_guard lock(mu);
            held = true;
            cv.notify_all();
        };
        procs_[0].plan->before_remove = [&](const std::string&) {
            // The hook runs once for each content removed, three times for the chunked file. The
            // thread is joinable after the first call, so just one upload is started.
            if (uploader.joinable()) return;
            uploader = std::thread([&] { again = store(procs_[1], data, blob, "bob"); });
            std::unique_lock lock(mu);
            // Waiting gives up mu, so the upload's hooks can set their flags meanwhile. This first
            // wait ends when the upload is about to ask for its hold. The next one runs its full
            // 200 ms if the hold really waits for this sweep.
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; })) << "the store never held the removal";
            // The sweep still holds the removal: the store's hold must not end before it commits.
            EXPECT_FALSE(cv.wait_for(lock, 200ms, [&] { return held; })) << "the hold did not wait for the sweep";
        };
        const int removed = *procs_[0].backend->sweep_released_content(0s);
        procs_[0].plan->before_remove = nullptr;
        ASSERT_TRUE(uploader.joinable());
        // The upload writes again on its own thread, so the result may be read only after the
        // join.
        uploader.join();
        // The sweep still removes everything it had taken, one blob or three chunks. The upload
        // has to store the bytes anew and does not stop the removal.
        EXPECT_EQ(removed, blob ? 1 : 3);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->OwnerPubkey, "bob");
        EXPECT_EQ(read_back(procs_[0], *again), data) << "a committed file references removed content";
        // Nothing is pending for content a file references now.
        EXPECT_EQ(*procs_[1].backend->sweep_released_content(0s), 0);
        EXPECT_EQ(read_back(procs_[0], *again), data);
    }
}

// The sweeper task of a process: a pass at start and one every interval, each removing what
// has become due since the last.
TEST_P(RemovalContract, TheSweeperRemovesReleasedContentOnEachPass) {
    using namespace std::chrono_literals;
    // With no grace period, content is due as soon as it is released, and a pass every 20 ms picks
    // it up.
    auto sweeper = sweep::Sweeper::Start(procs_[1].backend, {.interval = 20ms, .removal_grace = 0s});
    // The second round is what shows that the sweeper keeps going: its file is stored and deleted
    // after the first round's content has already been removed.
    for (const std::string data : {"AAAABBBB", "CCCCDDDD"}) {
        SCOPED_TRACE(data);
        auto m = store(procs_[0], data, false);
        ASSERT_TRUE(m);
        ASSERT_TRUE(procs_[0].backend->DeleteUserFile(m->Hash, "alice"));
        // Polling ends as soon as both chunks are gone, so the 10 s are used up only when the
        // sweeper fails to remove them.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // One pass removes both chunks, one after the other, in either order.
        while ((has(ContentKind::chunk, data.substr(0, 4)) || has(ContentKind::chunk, data.substr(4))) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(has(ContentKind::chunk, data.substr(0, 4)));
        EXPECT_FALSE(has(ContentKind::chunk, data.substr(4)));
    }
    sweeper->Stop();
}

// A stream that hands out step bytes at a time, pausing before each.
class SlowReader final : public testsupport::StringBody {
public:
    SlowReader(std::string data, std::size_t step, std::chrono::milliseconds pause)
        : StringBody(std::move(data), step), pause_(pause) {}
    // The pause comes before every read, including the one that finds the end, so 20 bytes in
    // steps of 4 with 600 ms each take at least 3 s.
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        std::this_thread::sleep_for(pause_);
        return StringBody::read(buf, n);
    }

private:
    const std::chrono::milliseconds pause_;
};

// Content a process is reading, and chunks an upload has published but not yet committed, stay
// however many grace periods that takes, while both processes sweep: the sweeper of the
// process using them renews their holds. Released content nobody uses goes meanwhile, and the
// read content goes once the reader is done.
TEST_P(RemovalContract, ContentInUseOutlivesTheGracePeriodHoweverLongItTakes) {
    using namespace std::chrono_literals;
    for (auto& p : procs_) p.plan->publish_ahead = 4;  // chunks go out while an upload streams
    // A grace period of 1 s is far shorter than the upload and the read below, which take about 3
    // s each. Content in use can therefore survive only if its hold is renewed.
    const sweep::Options every_20ms{.interval = 20ms, .removal_grace = 1s};
    std::shared_ptr<sweep::Sweeper> sweepers[] = {sweep::Sweeper::Start(procs_[0].backend, every_20ms),
                                                  sweep::Sweeper::Start(procs_[1].backend, every_20ms)};

    auto read = store(procs_[0], "RRRRSSSSTT", false);
    ASSERT_TRUE(read) << read.error().message();
    std::vector<storage::Backend::ChunkRef> refs;
    auto chunks = procs_[1].backend->GetFileChunks(read->Hash);
    ASSERT_TRUE(chunks);
    for (const auto& c : *chunks) refs.push_back({c.ChunkHash, c.Size});
    // The range covers the whole file and is opened before the delete on the next line, so from
    // then on the open source is the one thing that still needs these chunks.
    auto source = procs_[1].backend->open_chunk_range(refs, 0, read->Size);
    ASSERT_TRUE(procs_[0].backend->DeleteUserFile(read->Hash, "alice"));

    // The upload publishes AAAA early; the only file that references it goes meanwhile.
    auto shared = store(procs_[0], "AAAAXXXX", false);
    ASSERT_TRUE(shared);
    const std::string upload = "AAAABBBBCCCCDDDDEEEE";
    util::Result<storage::FileMetadata> uploaded = util::Error("not run");
    std::thread uploader([&] {
        SlowReader r(upload, 4, 600ms);
        uploaded = procs_[1].backend->StoreFileWithOwner(r, "slow", "text/plain", "bob", "public");
    });
    // After 1300 ms the slow upload has passed two pauses of 600 ms and read AAAA, but it is far
    // from its commit. Deleting the other file now takes away the last committed reference to AAAA
    // while the upload depends on it.
    std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(procs_[0].backend->DeleteUserFile(shared->Hash, "alice"));

    std::string got;
    for (int64_t i = 0; i < read->Size; ++i) {
        char c = 0;
        // One byte every 300 ms stretches the read of 10 bytes to 3 s, three times the grace
        // period. The chunks are checked after every byte, so a removal in the middle is reported
        // with the position where it happened.
        auto n = source->read_at(&c, 1, i);
        EXPECT_TRUE(n && *n == 1) << "byte " << i << ": " << (n ? "end" : n.error().message());
        got += c;
        EXPECT_TRUE(has(ContentKind::chunk, "RRRR") && has(ContentKind::chunk, "TT"))
            << "removed while read, byte " << i;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(got, "RRRRSSSSTT");
    // XXXX was released before the read began and the read took longer than the grace period, so
    // the sweepers must have removed it. This shows they were really at work while the other
    // content stayed.
    EXPECT_FALSE(has(ContentKind::chunk, "XXXX")) << "released content nobody uses outlived the grace period";
    uploader.join();
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(read_back(procs_[0], *uploaded), upload);

    // Closing the source ends the use of its chunks. They are removed only after the grace period
    // and a later pass, hence the polling below.
    source.reset();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((has(ContentKind::chunk, "RRRR") || has(ContentKind::chunk, "SSSS")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(has(ContentKind::chunk, "RRRR") || has(ContentKind::chunk, "SSSS")) << "held after the reader closed";
    EXPECT_EQ(read_back(procs_[1], *uploaded), upload);
    for (auto& s : sweepers) s->Stop();
}

INSTANTIATE_TEST_SUITE_P(Impls, RemovalContract, ::testing::ValuesIn(kSharedIndexImpls),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- a backend whose collaborators fail ----

// A backend over real implementations reached through fault wrappers, so the test can look at
// the real state after the wrapped call failed.
struct FaultyBackend {
    // Content store and index share one plan, so their calls are numbered in a single sequence.
    // The session store is not wrapped and its calls are not counted. A fail_at of 0 never
    // matches, because the first call already counts as 1.
    explicit FaultyBackend(int fail_at) {
        plan->fail_at = fail_at;
        auto db = storage::open_metadata_db(dir.sub("db/meta.db"), config::Config{});
        EXPECT_TRUE(db);
        index = storage::new_sqlite_file_index(*db);
        backend = storage::Backend::make(faulty(content, plan), faulty(*index, plan),
                                         storage::new_sqlite_session_store(*db), 4, *db);
    }
    // Every published chunk and blob that no record references.
    std::vector<std::string> orphans(const std::vector<std::string>& chunk_names, const std::string& blob) {
        // Asks the real store and index directly, so the check takes no operation number and
        // cannot be made to fail.
        std::vector<std::string> out;
        for (const auto& c : chunk_names)
            if (*content.exists(ContentKind::chunk, c) && !*index->chunk_referenced(c)) out.push_back(c);
        if (*content.exists(ContentKind::blob, blob) && !index->blob(blob)->has_value()) out.push_back(blob);
        return out;
    }

    std::string read_back(const std::string& file_hash) {
        auto chunks = index->Chunks(file_hash);
        std::string back;
        // The chunk list comes from the real index, but the data goes through the backend and so
        // through the wrapper. fail_at has to be 0 by now, or the reading itself could hit the
        // failure.
        for (const auto& c : *chunks) back += backend->GetChunkData(c.ChunkHash)->value_or("");
        return back;
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // backend goes before the index and the content it refers to, and the directory goes at the
    // end.
    TempDir dir;
    std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
    MemoryContentStore content;
    std::unique_ptr<storage::FileIndex> index;
    std::shared_ptr<storage::Backend> backend;
};

TEST(FaultyBackendTest, AStoreFailingAtAnyStepLeavesNoRecordAndNoOrphanedContent) {
    const std::string data = "AAAABBBBCC";
    const std::vector<std::string> chunk_names = {crypto::sha256_hex("AAAA"), crypto::sha256_hex("BBBB"),
                                                  crypto::sha256_hex("CC")};
    const std::string file_hash = crypto::sha256_hex(data);
    for (bool blob : {false, true}) {
        int failures = 0;
        // Each round makes the next operation fail, starting from an empty backend. The limit of
        // 40 only bounds the loop, which normally ends at the break below.
        for (int n = 1; n < 40; ++n) {
            SCOPED_TRACE((blob ? "blob, failing operation " : "chunked, failing operation ") + std::to_string(n));
            FaultyBackend fb(n);
            StringReader r(data);
            auto m = blob ? fb.backend->StoreBlobAsFileWithOwner(r, "f", "text/plain", "alice", "public")
                          : fb.backend->StoreFileWithOwner(r, "f", "text/plain", "alice", "public");
            // If the counter stayed below n, no operation was made to fail. For a store of 12
            // operations, n = 12 still fails the last one, and n = 13 leaves the counter at 12.
            // This must be read before the checks below make more counted calls.
            const bool tried_all = fb.plan->seen < n;
            fb.plan->fail_at = 0;
            auto row = fb.index->lookup(file_hash);
            ASSERT_TRUE(row);
            // Whether the store succeeded or failed, nothing staged may be left over.
            EXPECT_EQ(fb.content.staged(), 0);
            if (!m) {
                ++failures;
                EXPECT_FALSE(row->has_value()) << m.error().message();
                EXPECT_EQ(fb.orphans(chunk_names, file_hash), std::vector<std::string>{});
                continue;
            }
            // It succeeded: the operation numbered n came after the store, or was one the store
            // may survive (a lookup of an earlier record).
            ASSERT_TRUE(row->has_value());
            if (blob) {
                auto b = fb.backend->GetBlobData(file_hash);
                ASSERT_TRUE(b && *b);
                EXPECT_EQ(slurp(*(*b)->reader), data);
            } else {
                EXPECT_EQ(fb.read_back(file_hash), data);
            }
            if (tried_all) break;  // no operation failed: every step has been tried
        }
        // Guards the test itself: if the faults never reached the backend, every store would
        // succeed and the loop would end at once without having checked a failure.
        EXPECT_GT(failures, 3);
    }
}

// A store of bytes another user's file holds finds that file; its owner's delete commits right
// then. The store must not answer with the deleted file but store the bytes for its uploader.
TEST(FaultyBackendTest, ADeleteCommittingWhileAStoreFindsTheSameBytesLeavesTheUploaderItsCopy) {
    using namespace std::chrono_literals;
    const std::string data = "AAAABBBBCC";
    const std::string file_hash = crypto::sha256_hex(data);
    for (bool blob : {false, true}) {
        SCOPED_TRACE(blob ? "blob" : "chunked");
        FaultyBackend fb(0);
        auto put = [&](const std::string& owner) {
            StringReader r(data);
            return blob ? fb.backend->StoreBlobAsFileWithOwner(r, owner + ".txt", "text/plain", owner, "public")
                        : fb.backend->StoreFileWithOwner(r, owner + ".txt", "text/plain", owner, "public");
        };
        ASSERT_TRUE(put("alice"));
        std::atomic<bool> triggered{false}, deleted{false};
        std::thread deleter;
        // Runs on the storing thread after it has read alice's row and before it acts on it. The
        // delete makes index calls of its own through the same plan, so the exchange on triggered
        // lets the hook act just once.
        fb.plan->after_lookup = [&](const std::string& h) {
            if (h != file_hash || triggered.exchange(true)) return;
            deleter = std::thread([&] { deleted = fb.backend->DeleteUserFile(file_hash, "alice").ok(); });
            // While the store holds the content lock the delete cannot end; give it the time to.
            for (int i = 0; i < 100 && !deleted; ++i) std::this_thread::sleep_for(5ms);
        };
        auto m = put("bob");
        fb.plan->after_lookup = nullptr;
        // The delete may end only after bob's store has returned, so the join has to come before
        // its result and the final row are checked.
        if (deleter.joinable()) deleter.join();
        ASSERT_TRUE(triggered);
        ASSERT_TRUE(deleted);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->OwnerPubkey, "bob");
        auto row = fb.index->lookup(file_hash);
        // Both orders are allowed, the delete first or the store first. Either way bob must be
        // left with a row and with content that reads back.
        ASSERT_TRUE(row && *row) << "the store answered with a file that is gone";
        EXPECT_EQ((*row)->OwnerPubkey, "bob");
        if (blob) {
            auto b = fb.backend->GetBlobData(file_hash);
            ASSERT_TRUE(b && *b);
            EXPECT_EQ(slurp(*(*b)->reader), data);
        } else {
            EXPECT_EQ(fb.read_back(file_hash), data);
        }
    }
}

TEST(FaultyBackendTest, ADeleteFailingAtAnyStepLeavesTheFileWholeOrGone) {
    const std::string data = "AAAABBBBCC";
    for (int n = 1; n < 30; ++n) {
        SCOPED_TRACE("failing operation " + std::to_string(n));
        FaultyBackend fb(0);
        StringReader r(data);
        auto m = fb.backend->StoreFileWithOwner(r, "f", "text/plain", "alice", "public");
        ASSERT_TRUE(m);
        // The store above used the same counter. Setting it back to 0 makes n count the operations
        // of the delete alone.
        fb.plan->seen = 0;
        fb.plan->fail_at = n;
        auto del = fb.backend->DeleteUserFile(m->Hash, "alice");
        const bool tried_all = fb.plan->seen < n;
        fb.plan->fail_at = 0;
        auto row = fb.index->lookup(m->Hash);
        ASSERT_TRUE(row);
        // A delete that reported failure must have left the row, and a row that is still there
        // must have all its content. When the delete succeeded and the row is gone, there is
        // nothing more to read.
        if (!del || row->has_value()) {
            ASSERT_TRUE(row->has_value());
            EXPECT_EQ(fb.read_back(m->Hash), data);
        }
        // The counter never reached n, so the delete has fewer than n operations and each of them
        // has had its turn to fail.
        if (tried_all) break;
    }
}

}  // namespace
}  // namespace storage_test
