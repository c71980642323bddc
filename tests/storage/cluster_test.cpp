// Content in the object store and records in PostgreSQL as several gateway processes share
// them: each process has its own store, index and backend over the same bucket and database.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cluster/redis.h"
#include "cluster_support.h"
#include "crypto/hash.h"
#include "fs_fixtures.h"
#include "storage/postgres/index.h"
#include "storage/renditions.h"
#include "storage_support.h"

#include <filesystem>

namespace storage_test {
namespace {

using storage::ContentKind;

class S3StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_s3()) GTEST_SKIP() << "no object store in the environment (scripts/test-cluster.sh)";
        store_ = new_test_s3_store(prefix_);
        ASSERT_TRUE(store_);
    }
    static util::Status put(storage::ContentStore& store, ContentKind kind, const std::string& data) {
        auto staged = store.stage(kind);
        if (!staged) return staged.error();
        // Written in uneven pieces, as an upload arrives.
        for (std::size_t at = 0; at < data.size(); at += 100'003)
            if (auto s = (*staged)->write(std::string_view(data).substr(at, 100'003)); !s) return s;
        if (auto s = (*staged)->finish(); !s) return s;
        storage::StagedContent* const one[] = {staged->get()};
        if (auto s = store.make_durable(kind, one); !s) return s;
        return store.publish(**staged, crypto::sha256_hex(data));
    }
    std::string prefix_ = fresh_prefix();
    std::unique_ptr<storage::SweptContentStore> store_;
};

TEST_F(S3StoreTest, ContentLargerThanAPartReadsBackAtAnyRange) {
    const std::string data = pattern((5u << 20) * 2 + 12345, 7);  // three parts
    ASSERT_TRUE(put(*store_, ContentKind::blob, data));
    auto src = store_->open(ContentKind::blob, crypto::sha256_hex(data));
    ASSERT_TRUE(src && *src);
    ASSERT_EQ((**src)->size(), static_cast<int64_t>(data.size()));
    struct Case {
        int64_t offset;
        std::size_t n;
    } cases[] = {
        {0, 100},                                      // inside the first read window
        {(1 << 20) - 10, 20},                          // across a window edge
        {(5 << 20) - 3, 7},                            // across a part edge
        {static_cast<int64_t>(data.size()) - 5, 100},  // past the end: cut short
        {1000, 3u << 20},                              // larger than a window
        {static_cast<int64_t>(data.size()), 10},       // at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string buf(c.n, '\0');
        auto n = (**src)->read_at(buf.data(), buf.size(), c.offset);
        ASSERT_TRUE(n) << n.error().message();
        const auto want = data.substr(std::min<std::size_t>(data.size(), static_cast<std::size_t>(c.offset)), c.n);
        EXPECT_EQ(buf.substr(0, *n), want);
    }
    std::string whole;
    char buf[64 * 1024];
    while (auto n = (**src)->read(buf, sizeof buf)) {
        if (*n == 0) break;
        whole.append(buf, *n);
    }
    EXPECT_EQ(whole == data, true);
    // A reader that says which range it will read gets it in the slices a download sends,
    // with the next window fetched ahead; a read outside the plan afterwards is still right.
    {
        auto planned = store_->open(ContentKind::blob, crypto::sha256_hex(data));
        ASSERT_TRUE(planned && *planned);
        const int64_t from = 1000, length = (3 << 20) + 5;
        (**planned)->will_read(from, length);
        std::string got;
        std::string slice(256 << 10, '\0');
        for (int64_t at = from; at < from + length;) {
            const auto want = static_cast<std::size_t>(std::min<int64_t>(slice.size(), from + length - at));
            auto n = (**planned)->read_at(slice.data(), want, at);
            ASSERT_TRUE(n && *n == want) << (n ? std::to_string(*n) : n.error().message());
            got.append(slice, 0, *n);
            at += static_cast<int64_t>(*n);
        }
        EXPECT_TRUE(got == data.substr(from, static_cast<std::size_t>(length)));
        auto n = (**planned)->read_at(slice.data(), 10, 7);
        ASSERT_TRUE(n && *n == 10);
        EXPECT_EQ(slice.substr(0, 10), data.substr(7, 10));
    }
    // Nothing of the staging is left: neither the staged object nor an open upload.
    EXPECT_EQ(*store_->sweep_staging(std::chrono::system_clock::now() + std::chrono::hours(24)), 0);
}

// Content over the size of one copy (5 GiB on S3) is published by a copy in parts; a small
// part size makes a few MiB take that path.
TEST_F(S3StoreTest, ContentLargerThanOneCopyIsPublishedInPartsAndReadsBackWhole) {
    auto client = std::make_shared<storage::S3Client>(test_s3_options());
    auto small = storage::new_s3_content_store(client, {.prefix = prefix_, .copy_part_size = 5 << 20});
    ASSERT_TRUE(small) << small.error().message();
    for (std::size_t size : {std::size_t{(5u << 20) * 2 + 12345}, std::size_t{5u << 20}, std::size_t{(5u << 20) + 1}}) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size, static_cast<unsigned>(size));
        auto stored = put(**small, ContentKind::blob, data);
        ASSERT_TRUE(stored) << stored.error().message();
        auto src = (*small)->open(ContentKind::blob, crypto::sha256_hex(data));
        ASSERT_TRUE(src && *src);
        ASSERT_EQ((**src)->size(), static_cast<int64_t>(data.size()));
        std::string back(data.size(), '\0');
        for (std::size_t got = 0; got < back.size();) {
            auto n = (**src)->read_at(back.data() + got, back.size() - got, static_cast<int64_t>(got));
            ASSERT_TRUE(n && *n > 0);
            got += *n;
        }
        EXPECT_TRUE(back == data);
        // Publishing the same bytes again keeps the object there.
        stored = put(**small, ContentKind::blob, data);
        ASSERT_TRUE(stored) << stored.error().message();
    }
    // No upload is left open, under the staging prefix or under the content's own names.
    int open_uploads = 0;
    ASSERT_TRUE(client->list_multipart(
        prefix_, [&](const storage::S3Object&, const std::string&) { return ++open_uploads, true; }));
    EXPECT_EQ(open_uploads, 0);
    EXPECT_EQ(*(*small)->sweep_staging(std::chrono::system_clock::now() + std::chrono::hours(24)), 0);
}

TEST_F(S3StoreTest, TwoProcessesPublishingTheSameContentBothSucceed) {
    auto other = new_test_s3_store(prefix_);
    ASSERT_TRUE(other);
    for (std::size_t size : {std::size_t{1000}, std::size_t{(5u << 20) + 1}}) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size, static_cast<unsigned>(size));
        util::Status a = util::ok(), b = util::ok();
        std::thread ta([&] { a = put(*store_, ContentKind::chunk, data); });
        std::thread tb([&] { b = put(*other, ContentKind::chunk, data); });
        ta.join();
        tb.join();
        EXPECT_TRUE(a) << a.error().message();
        EXPECT_TRUE(b) << b.error().message();
        auto src = other->open(ContentKind::chunk, crypto::sha256_hex(data));
        ASSERT_TRUE(src && *src);
        std::string back(data.size(), '\0');
        std::size_t got = 0;
        while (got < back.size()) {
            auto n = (**src)->read_at(back.data() + got, back.size() - got, static_cast<int64_t>(got));
            ASSERT_TRUE(n && *n > 0);
            got += *n;
        }
        EXPECT_TRUE(back == data);
    }
    int listed = 0;
    ASSERT_TRUE(store_->for_each(ContentKind::chunk, [&](const storage::StoredContent&) { return ++listed, true; }));
    EXPECT_EQ(listed, 2);
}

TEST_F(S3StoreTest, BytesThatDoNotMatchTheirNameAreNeverPublished) {
    auto staged = store_->stage(ContentKind::chunk);
    ASSERT_TRUE(staged);
    ASSERT_TRUE((*staged)->write("actual bytes"));
    ASSERT_TRUE((*staged)->finish());
    const std::string wrong = crypto::sha256_hex("other bytes");
    EXPECT_FALSE(store_->publish(**staged, wrong));
    EXPECT_FALSE(*store_->exists(ContentKind::chunk, wrong));
}

TEST_F(S3StoreTest, TheSweepRemovesOnlyStagingOlderThanTheGracePeriod) {
    // What a process killed mid-upload leaves: an unfinished multipart upload and a completed
    // staging object it never copied into place.
    storage::S3Client client(test_s3_options());
    auto upload = client.create_multipart(prefix_ + "staging/killed-mid-upload");
    ASSERT_TRUE(upload);
    ASSERT_TRUE(client.upload_part(prefix_ + "staging/killed-mid-upload", *upload, 1, pattern(5u << 20)));
    ASSERT_TRUE(client.Put(prefix_ + "staging/killed-before-publish", "complete but unpublished"));
    ASSERT_TRUE(put(*store_, ContentKind::chunk, "published"));

    EXPECT_EQ(*store_->sweep_staging(std::chrono::system_clock::now()), 0);  // still within the grace period
    EXPECT_EQ(*store_->sweep_staging(std::chrono::system_clock::now() + std::chrono::hours(2)), 2);
    EXPECT_EQ(*store_->sweep_staging(std::chrono::system_clock::now() + std::chrono::hours(2)), 0);
    EXPECT_TRUE(*store_->exists(ContentKind::chunk, crypto::sha256_hex("published")));
}

// HLS renditions beside the content: put by one process, taken whole by another; names with
// a path or a leading dot never become files.
TEST_F(S3StoreTest, HLSRenditionsGoUnderTheirOwnPrefixAndComeBackWhole) {
    testsupport::TempDir dir;
    const std::string hash(64, 'e');
    const std::string from = dir.sub("from"), to = dir.sub("to"), none = dir.sub("none");
    for (const auto& d : {from, to, none}) std::filesystem::create_directories(d);
    const std::string segment(3 << 20, 's');
    testsupport::write_file(from + "/init.mp4", "init");
    testsupport::write_file(from + "/segment_0.m4s", segment);
    testsupport::write_file(from + "/playlist.m3u8", "#EXTM3U\n");
    auto client = std::make_shared<storage::S3Client>(test_s3_options());
    config::Config cfg;
    const auto o = test_s3_options();
    cfg.storage.backend = "s3";
    cfg.storage.s3 = {.endpoint = o.endpoint,
                      .region = o.region,
                      .bucket = o.bucket,
                      .access_key = o.access_key,
                      .secret_key = o.secret_key,
                      .path_style = o.path_style,
                      .prefix = prefix_};
    auto shared = storage::open_rendition_store(cfg);
    ASSERT_TRUE(shared);
    auto missing = shared->Get(hash, none);
    ASSERT_TRUE(missing.ok()) << missing.error().message();
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(shared->Put(hash, from).ok());
    ASSERT_TRUE(client->Put(prefix_ + "hls/" + hash + "/input", "any plain name comes back").ok());
    ASSERT_TRUE(client->Put(prefix_ + "hls/" + hash + "/.hidden", "x").ok());
    auto got = shared->Get(hash, to);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(testsupport::list_dir(to),
              (std::vector<std::string>{"init.mp4", "input", "playlist.m3u8", "segment_0.m4s"}));
    EXPECT_TRUE(testsupport::read_file(to + "/segment_0.m4s") == segment);
    auto head = client->head(prefix_ + "blobs/" + hash);
    ASSERT_TRUE(head.ok());
    EXPECT_FALSE(*head) << "renditions went among the content";
}

TEST(S3ClientTest, KeysAndQueriesAreEncodedAsTheGatewaySignsThem) {
    struct Case {
        std::string in, key, query;
    } cases[] = {
        {"blobs/abc", "blobs/abc", "blobs%2Fabc"},
        {"a b+c=d", "a%20b%2Bc%3Dd", "a%20b%2Bc%3Dd"},
        {"x/../y", "x/../y", "x%2F..%2Fy"},
        {"\xc3\xa9~_-.", "%C3%A9~_-.", "%C3%A9~_-."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage::S3Client::encode_key(c.in), c.key);
        EXPECT_EQ(storage::S3Client::encode_query(c.in), c.query);
    }
}

// The published example of a signed ranged GET of S3: a header other than the x-amz-* ones
// is signed in its sorted place.
TEST(S3ClientTest, RequestsSignedByTheClientMatchThePublishedExample) {
    const storage::S3Client::SigV4Input in{
        .method = "GET",
        .host = "examplebucket.s3.amazonaws.com",
        .path = "/test.txt",
        .query = "",
        .headers = {{"range", "bytes=0-9"}},
        .payload_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        .amz_date = "20130524T000000Z",
    };
    EXPECT_EQ(storage::S3Client::sig_v4_authorization(in, "AKIAIOSFODNN7EXAMPLE",
                                                      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3ClientTest, AnUnreachableStoreFailsWithinTheDeadlineNamingIt) {
    storage::S3Options o;
    o.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
    o.bucket = "b";
    o.attempts = 2;
    o.backoff = std::chrono::milliseconds(10);
    auto started = std::chrono::steady_clock::now();
    auto s = storage::new_s3_content_store(std::make_shared<storage::S3Client>(o), {});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("object store http://127.0.0.1:1 bucket b"), std::string::npos)
        << s.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(RedisTest, URLsParseAndTheStartUpCheckNamesAnUnreachableServer) {
    struct Case {
        std::string url;
        bool ok;
        std::string host, password;
        int port, db;
    } cases[] = {
        {"redis://cache", true, "cache", "", 6379, 0},
        {"redis://:pw@cache:6380/2", true, "cache", "pw", 6380, 2},
        {"redis://user:p@ss@10.0.0.1:7000", true, "10.0.0.1", "p@ss", 7000, 0},
        {"http://cache:6379", false, "", "", 0, 0},
        {"redis://cache:99999", false, "", "", 0, 0},
        {"redis://cache/x", false, "", "", 0, 0},
        {"redis://", false, "", "", 0, 0},
        {"redis://[::1]:6380/1", true, "::1", "", 6380, 1},
        {"redis://[::1]", true, "::1", "", 6379, 0},
        {"redis://[::1", false, "", "", 0, 0},
        {"redis://[::1]x", false, "", "", 0, 0},
        {"redis://cache:", false, "", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = cluster::parse_redis_url(c.url);
        ASSERT_EQ(a.ok(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->password, c.password);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->db, c.db);
    }
    auto down = cluster::ping_redis("redis://127.0.0.1:1", std::chrono::milliseconds(500));
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().message().find("Redis at 127.0.0.1:1 unreachable"), std::string::npos);
    if (const std::string url = test_redis_url(); !url.empty()) {
        EXPECT_TRUE(cluster::ping_redis(url));
    }
}

// ---- backends of several processes over one bucket and one database ----

// Two transactions that lock the same rows in opposite orders: the server rolls one back as
// deadlocked, and the pool runs it again instead of failing the caller.
TEST(PgPoolTest, ATransactionRolledBackForADeadlockIsRunAgain) {
    if (!have_postgres()) GTEST_SKIP() << "no PostgreSQL in the environment (scripts/test-cluster.sh)";
    auto pool = new_test_pg_pool(fresh_schema(), 4);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->write("create", "CREATE TABLE pairs (id INT PRIMARY KEY, n INT)").ok());
    ASSERT_TRUE(pool->write("fill", "INSERT INTO pairs VALUES (1, 0), (2, 0)").ok());
    std::atomic<int> runs{0}, first_locks{0};
    auto swap = [&](int first, int second) {
        return pool->run<bool>("swap", [&](pqxx::connection& c) {
            const bool first_try = runs.fetch_add(1) < 2;
            pqxx::work w(c);
            w.exec_params("UPDATE pairs SET n = n + 1 WHERE id = $1", first);
            if (first_try) {
                // Both hold their first row before either asks for its second.
                first_locks.fetch_add(1);
                for (int i = 0; i < 500 && first_locks.load() < 2; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            w.exec_params("UPDATE pairs SET n = n + 1 WHERE id = $1", second);
            w.commit();
            return util::Result<bool>(true);
        });
    };
    util::Result<bool> a = util::Error("not run"), b = util::Error("not run");
    std::thread ta([&] { a = swap(1, 2); });
    std::thread tb([&] { b = swap(2, 1); });
    ta.join();
    tb.join();
    EXPECT_TRUE(a.ok()) << a.error().message();
    EXPECT_TRUE(b.ok()) << b.error().message();
    EXPECT_GE(runs.load(), 3) << "one of the two was rolled back and run again";
    auto total = pool->read<int64_t>("sum", [](pqxx::nontransaction& n) {
        return util::Result<int64_t>(n.exec("SELECT SUM(n) FROM pairs")[0][0].as<int64_t>());
    });
    ASSERT_TRUE(total.ok());
    EXPECT_EQ(*total, 4) << "each committed once";
}

class SharedBackends : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_s3() || !have_postgres()) GTEST_SKIP() << "no cluster in the environment (scripts/test-cluster.sh)";
        const std::string prefix = prefix_, schema = fresh_schema();
        for (auto& p : procs_) {
            p.db = *storage::open_metadata_db(p.dir.sub("meta.db"), config::Config{});
            p.pool = new_test_pg_pool(schema, 2);
            ASSERT_TRUE(p.pool);
            p.backend = storage::Backend::make(new_test_s3_store(prefix), storage::new_pg_file_index(p.pool),
                                               storage::new_pg_session_store(p.pool), 1 << 20, p.db);
        }
    }
    struct Proc {
        TempDir dir;
        std::shared_ptr<storage::DB> db;
        std::shared_ptr<storage::PgPool> pool;
        std::shared_ptr<storage::Backend> backend;
    };
    std::string prefix_ = fresh_prefix();
    Proc procs_[2];
};

TEST_F(SharedBackends, ConcurrentUploadsOfTheSameFileGiveOneCopyARecordEachAndDeletesShowEverywhere) {
    const std::string data = pattern((3u << 20) + 77, 3);
    util::Result<storage::FileMetadata> got[2] = {util::Error("not run"), util::Error("not run")};
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
        t[i] = std::thread([&, i] {
            StringReader r(data);
            got[i] = procs_[i].backend->StoreFileWithOwner(r, "f" + std::to_string(i), "text/plain",
                                                           "owner" + std::to_string(i), "public");
        });
    for (auto& th : t) th.join();
    ASSERT_TRUE(got[0]) << got[0].error().message();
    ASSERT_TRUE(got[1]) << got[1].error().message();
    EXPECT_EQ(got[0]->Hash, got[1]->Hash);
    EXPECT_EQ(got[0]->OwnerPubkey, "owner0");  // each uploader's own record
    EXPECT_EQ(got[1]->OwnerPubkey, "owner1");
    EXPECT_EQ(*procs_[0].backend->count_files(), 2);

    const std::string hash = got[0]->Hash;
    for (auto& p : procs_) {
        ASSERT_TRUE(p.backend->GetFileMetadata(hash)->has_value());
        std::string back;
        auto chunks = p.backend->GetFileChunks(hash);
        ASSERT_TRUE(chunks);
        for (const auto& c : *chunks) {
            auto chunk = p.backend->GetChunkData(c.ChunkHash);
            ASSERT_TRUE(chunk) << chunk.error().message();
            ASSERT_TRUE(chunk->has_value()) << c.ChunkIndex;
            back += **chunk;
        }
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
    }
    // An access change and a delete through one process are what the other sees next.
    for (const char* owner : {"owner0", "owner1"})
        ASSERT_TRUE(procs_[1].backend->UpdateFileAccess(hash, owner, "private"));
    EXPECT_EQ(procs_[0].backend->cached_readable_file(hash, ""), nullptr);
    EXPECT_FALSE(*procs_[0].backend->CheckFileAccess(hash, ""));
    EXPECT_TRUE(*procs_[0].backend->CheckFileAccess(hash, "owner0"));
    ASSERT_TRUE(procs_[1].backend->DeleteUserFile(hash, "owner0"));
    EXPECT_TRUE(*procs_[0].backend->CheckFileAccess(hash, "owner1")) << "the other owner's record stays";
    ASSERT_TRUE(procs_[0].backend->DeleteUserFile(hash, "owner1"));
    EXPECT_FALSE(procs_[0].backend->GetFileMetadata(hash)->has_value());
    // The content stays for the sweeper, which removes it once the grace period has passed.
    const std::string first_chunk = crypto::sha256_hex(data.substr(0, 1 << 20));
    EXPECT_TRUE(procs_[0].backend->GetChunkData(first_chunk)->has_value());
    EXPECT_EQ(*procs_[0].backend->sweep_released_content(std::chrono::seconds(0)), 4);
    EXPECT_FALSE(procs_[1].backend->GetChunkData(first_chunk)->has_value());
}

// A file's HLS rendition in the object store goes with the file's last record, through
// either process; renditions of files that have no record (a delete racing a rendition being
// put) go with the sweep of unreferenced content, and those of stored files stay.
TEST_F(SharedBackends, HLSRenditionsGoWithTheLastRecordOfTheirFile) {
    auto client = std::make_shared<storage::S3Client>(test_s3_options());
    auto put_rendition = [&](const std::string& hash) {
        for (const char* name : {"init.mp4", "segment_0.m4s", "playlist.m3u8"})
            ASSERT_TRUE(client->Put(prefix_ + "hls/" + hash + "/" + name, name).ok());
    };
    auto rendition_files = [&](const std::string& hash) {
        int n = 0;
        EXPECT_TRUE(
            client->list(prefix_ + "hls/" + hash + "/", [&](const storage::S3Object&) { return ++n > 0; }).ok());
        return n;
    };
    struct Case {
        const char* name;
        bool blob;
    } cases[] = {{"chunked", false}, {"blob", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = pattern(c.blob ? 1000 : (2u << 20) + 5, c.blob ? 5 : 6);
        std::string hash;
        for (const char* owner : {"alice", "bob"}) {
            StringReader r(data);
            auto m = c.blob ? procs_[0].backend->StoreBlobAsFileWithOwner(r, "v.mp4", "video/mp4", owner, "public")
                            : procs_[0].backend->StoreFileWithOwner(r, "v.mp4", "video/mp4", owner, "public");
            ASSERT_TRUE(m) << m.error().message();
            hash = m->Hash;
        }
        put_rendition(hash);
        ASSERT_TRUE(procs_[1].backend->DeleteUserFile(hash, "alice"));
        EXPECT_EQ(rendition_files(hash), 3) << "went with a record that was not the last";
        ASSERT_TRUE(procs_[1].backend->DeleteUserFile(hash, "bob"));
        EXPECT_EQ(rendition_files(hash), 0);
    }

    StringReader r(pattern(500, 7));
    auto kept = procs_[0].backend->StoreBlobAsFileWithOwner(r, "k.mp4", "video/mp4", "alice", "public");
    ASSERT_TRUE(kept);
    const std::string orphan(64, 'd');
    put_rendition(orphan);
    put_rendition(kept->Hash);
    EXPECT_TRUE(
        procs_[1].backend->sweep_unreferenced_content(std::chrono::system_clock::now() - std::chrono::hours(1)));
    EXPECT_EQ(rendition_files(orphan), 3) << "a rendition written inside the grace period went";
    EXPECT_TRUE(
        procs_[1].backend->sweep_unreferenced_content(std::chrono::system_clock::now() + std::chrono::hours(1)));
    EXPECT_EQ(rendition_files(orphan), 0);
    EXPECT_EQ(rendition_files(kept->Hash), 3);
}

// An upload whose stream fails after several chunks went to the object store ahead of it
// leaves no record and nothing under any hash.
TEST_F(SharedBackends, AFailedUploadLeavesNoRowsAndNoObjects) {
    const std::string data = pattern((6u << 20) + 5, 9);
    for (std::size_t fail_at : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{5} << 20) + 3}) {
        SCOPED_TRACE(fail_at);
        StringReader r(data, 100'000, fail_at);
        auto m = procs_[0].backend->StoreFileWithOwner(r, "f", "text/plain", "owner", "public");
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), "failed to copy file: boom");
        EXPECT_EQ(*procs_[0].backend->count_files(), 0);
        // Over the shared index what the upload published goes with the next sweep.
        ASSERT_TRUE(procs_[0].backend->sweep_released_content(std::chrono::seconds(0)));
        std::vector<std::string> left;
        ASSERT_TRUE(procs_[0].backend->for_each_stored_chunk([&](const storage::StoredContent& c) {
            left.push_back(c.hash);
            return true;
        }));
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

// Hands out its bytes up to a mark, then waits there until released.
class HeldReader : public util::Reader {
public:
    HeldReader(std::string data, std::size_t hold_at) : data_(std::move(data)), hold_at_(hold_at) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        if (pos_ == hold_at_) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return released_; });
        }
        const std::size_t end = pos_ < hold_at_ ? hold_at_ : data_.size();
        const std::size_t k = std::min(n, end - pos_);
        data_.copy(buf, k, pos_);
        pos_ += k;
        return k;
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    const std::size_t hold_at_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

// A chunk an upload in progress has published is not removed by a delete that drops the last
// committed reference to it: the upload commits a record whose chunks are all there.
TEST_F(SharedBackends, ChunksOfAnUploadInProgressSurviveADeleteThatReleasesThem) {
    const std::size_t mib = 1 << 20;
    const std::string shared = pattern(mib, 21), other = pattern(mib, 22), fresh = pattern(mib, 23);
    auto& b = *procs_[0].backend;
    StringReader first_reader(shared + other);
    auto first = b.StoreFileWithOwner(first_reader, "first", "t", "owner", "public");
    ASSERT_TRUE(first) << first.error().message();

    // The upload's first chunk is the one the first file holds; it waits after its second.
    const std::string data = shared + fresh + pattern(mib / 2, 24);
    HeldReader reader(data, 2 * mib);
    util::Result<storage::FileMetadata> upload = util::Error("not run");
    std::thread t([&] { upload = b.StoreFileWithOwner(reader, "second", "t", "owner", "public"); });
    // Chunks are published in order: once the second is there, the first has been published.
    auto observer = new_test_s3_store(prefix_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*observer->exists(ContentKind::chunk, crypto::sha256_hex(fresh)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(b.DeleteUserFile(first->Hash, "owner"));
    reader.release();
    t.join();
    ASSERT_TRUE(upload) << upload.error().message();

    std::string back;
    auto chunks = b.GetFileChunks(upload->Hash);
    ASSERT_TRUE(chunks);
    for (const auto& c : *chunks) {
        auto chunk = b.GetChunkData(c.ChunkHash);
        ASSERT_TRUE(chunk && chunk->has_value()) << c.ChunkIndex;
        back += **chunk;
    }
    EXPECT_TRUE(back == data);
    // The delete released both of the first file's chunks; the sweep takes only the one the
    // upload's record does not reference.
    ASSERT_TRUE(b.sweep_released_content(std::chrono::seconds(0)));
    EXPECT_TRUE(*observer->exists(ContentKind::chunk, crypto::sha256_hex(shared)));
    EXPECT_FALSE(*observer->exists(ContentKind::chunk, crypto::sha256_hex(other)));
}

// A range of a chunked file read as one source, the chunks opened ahead of the reader: any
// range reads back whole in a download's slices, a read backwards still works, and a chunk
// missing from the store fails the read that reaches it.
TEST_F(SharedBackends, ARangeOfChunksReadsBackAsOneSource) {
    const int64_t mib = 1 << 20;
    const std::string data = pattern(static_cast<std::size_t>(5 * mib + 1234), 31);
    StringReader r(data);
    auto& b = *procs_[0].backend;
    auto m = b.StoreFileWithOwner(r, "f", "t", "owner", "public");
    ASSERT_TRUE(m) << m.error().message();
    auto chunks = b.GetFileChunks(m->Hash);
    ASSERT_TRUE(chunks);
    std::vector<storage::Backend::ChunkRef> refs;
    for (const auto& c : *chunks) refs.push_back({c.ChunkHash, c.Size});
    ASSERT_TRUE(b.content_is_remote());

    struct Case {
        int64_t offset, length;
    } cases[] = {
        {0, static_cast<int64_t>(data.size())},  // the whole file
        {10, 100},                               // inside the first chunk
        {mib - 7, 3 * mib},                      // across three chunk edges
        {4 * mib + 99, 10 * mib},                // into the short last chunk, cut at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto source = b.open_chunk_range(refs, c.offset, c.length);
        const auto want = data.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length));
        ASSERT_EQ(source->size(), static_cast<int64_t>(want.size()));
        std::string got, slice(256 << 10, '\0');
        while (static_cast<int64_t>(got.size()) < source->size()) {
            auto n = source->read_at(slice.data(), slice.size(), static_cast<int64_t>(got.size()));
            ASSERT_TRUE(n && *n > 0) << (n ? "no bytes" : n.error().message());
            got.append(slice, 0, *n);
        }
        EXPECT_TRUE(got == want);
        auto back = source->read_at(slice.data(), 50, 3);
        ASSERT_TRUE(back && *back == 50);
        EXPECT_EQ(slice.substr(0, 50), want.substr(3, 50));
    }

    auto store = new_test_s3_store(prefix_);
    ASSERT_TRUE(*store->remove(ContentKind::chunk, refs[2].Hash));
    auto source = b.open_chunk_range(refs, 0, static_cast<int64_t>(data.size()));
    std::string buf(mib, '\0');
    ASSERT_TRUE(source->read_at(buf.data(), buf.size(), 0));
    auto missing = source->read_at(buf.data(), buf.size(), 2 * mib + 5);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("failed to read chunk " + refs[2].Hash))
        << missing.error().message();
}

TEST_F(SharedBackends, ALoginMadeThroughOneProcessIsValidOnTheOther) {
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(procs_[0].backend->sessions().record_login("alice", now));
    ASSERT_TRUE(procs_[0].backend->sessions().CreateSession("tokenhash", "alice", now, now + std::chrono::hours(1)));
    EXPECT_EQ(procs_[1].backend->sessions().session_owner("tokenhash", now)->value_or(""), "alice");
    ASSERT_TRUE(procs_[1].backend->sessions().delete_session("tokenhash"));
    EXPECT_FALSE(procs_[0].backend->sessions().session_owner("tokenhash", now)->has_value());
}

}  // namespace
}  // namespace storage_test
