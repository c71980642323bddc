#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "storage/sqlite/db.h"
#include "storage_support.h"

namespace storage_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::vector<std::string> columns(storage::DB& db, const std::string& table) {
    std::vector<std::string> out;
    auto rows = db.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
    EXPECT_TRUE(rows.ok());
    if (rows)
        for (const auto& r : *rows) out.push_back(r.text(0));
    return out;
}

std::string schema_dump(storage::DB& db) {
    auto rows = db.query("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    std::string out;
    if (rows)
        for (const auto& r : *rows) out += r.text(0) + "\n";
    return out;
}

class SchemaTest : public ::testing::Test {
protected:
    // Both stores and the database sit in nested directories that do not exist yet, so a plain
    // start also exercises directory creation. The result is returned unchecked, which leaves each
    // test to decide what a failure means.
    util::Result<std::shared_ptr<storage::Backend>> start(const config::Config& cfg = {}) {
        return storage::NewBackend(db_path_, dir_.sub("store/chunks"), dir_.sub("store/blobs"), 4, cfg);
    }
    // Must stay declared before db_path_, because members are initialised in declaration order and
    // the path below is built from this directory.
    TempDir dir_;
    std::string db_path_ = dir_.sub("a/b/meta.db");
};

TEST_F(SchemaTest, FreshDatabaseHasEveryTableColumnAndIndex) {
    CaptureStderr();
    auto b = start();
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(b.ok()) << b.error().message();
    for (const auto& d : {dir_.sub("store/chunks"), dir_.sub("store/blobs"), dir_.sub("a/b")}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // A new database is made, not migrated: nothing about columns or keys is logged.
    EXPECT_EQ(log.find("column to files table"), std::string::npos) << log;
    EXPECT_EQ(log.find("record per owner"), std::string::npos) << log;

    auto db = (*b)->GetDB();
    const std::vector<std::string> files = {"hash",           "original_name", "size",         "chunk_count",
                                            "content_type",   "storage_type",  "owner_pubkey", "access_level",
                                            "info_hash",      "created_at",    "access_count", "last_access",
                                            "nip71_event_id", "nip35_event_id"};
    EXPECT_EQ(columns(*db, "files"), files);
    auto key = db->query("SELECT name FROM pragma_table_info('files') WHERE pk > 0 ORDER BY pk");
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 2u);
    EXPECT_EQ((*key)[0].text(0), "hash");
    EXPECT_EQ((*key)[1].text(0), "owner_pubkey");
    EXPECT_EQ(columns(*db, "chunks"),
              (std::vector<std::string>{"file_hash", "chunk_index", "chunk_hash", "size", "offset"}));
    EXPECT_EQ(
        columns(*db, "users"),
        (std::vector<std::string>{"pubkey", "display_name", "profile_image", "created_at", "last_login", "storage_used",
                                  "file_count", "storage_limit", "account_tier", "subscription_expires"}));
    EXPECT_EQ(columns(*db, "pending_removals"), (std::vector<std::string>{"kind", "hash", "released_at"}));
    for (const char* t : {"blobs", "sessions", "admin_actions", "banned_users", "content_reports"})
        EXPECT_FALSE(columns(*db, t).empty()) << t;
    auto idx = db->query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
    ASSERT_TRUE(idx.ok() && idx->has_value());
    EXPECT_EQ((*idx)->int64(0), 28);

    // Defaults: an upload row gets 'torrent' and 'public'; a user gets the 10 GiB limit and 'free'.
    ASSERT_TRUE(db->exec("INSERT INTO files (hash, original_name, size, chunk_count) VALUES ('h', 'n', 1, 1)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO users (pubkey) VALUES ('u')").ok());
    auto f = db->query_row("SELECT storage_type, access_level, access_count FROM files");
    auto u = db->query_row("SELECT storage_limit, account_tier FROM users");
    ASSERT_TRUE(f.ok() && f->has_value() && u.ok() && u->has_value());
    EXPECT_EQ((*f)->text(0), "torrent");
    EXPECT_EQ((*f)->text(1), "public");
    EXPECT_EQ((*f)->int64(2), 0);
    EXPECT_EQ((*u)->int64(0), 10737418240);
    EXPECT_EQ((*u)->text(1), "free");
}

// The first start runs outside the capture, since it does log the columns it adds. Its schema dump
// is copied out of the inner scope and must match the dump after the restart, which shows that no
// step is repeated.
TEST_F(SchemaTest, SecondStartAddsNothingAndLogsNothing) {
    std::string before;
    {
        auto b = start();
        ASSERT_TRUE(b.ok()) << b.error().message();
        before = schema_dump(*(*b)->GetDB());
    }
    CaptureStderr();
    auto b = start();
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(log, "");
    EXPECT_EQ(schema_dump(*(*b)->GetDB()), before);
}

// The configured limit becomes the DEFAULT of the column when the column is created. The second
// start with "1GB" finds the column present and leaves it alone, so a new user still gets 5 *
// 1024^3 = 5368709120 bytes.
TEST_F(SchemaTest, StorageLimitDefaultIsFixedWhenTheColumnIsAdded) {
    config::Config cfg;
    cfg.admin.default_user_storage_limit = "5GB";
    { ASSERT_TRUE(start(cfg).ok()); }
    cfg.admin.default_user_storage_limit = "1GB";
    auto b = start(cfg);
    ASSERT_TRUE(b.ok());
    auto db = (*b)->GetDB();
    ASSERT_TRUE(db->exec("INSERT INTO users (pubkey) VALUES ('u')").ok());
    auto row = db->query_row("SELECT storage_limit FROM users");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->int64(0), 5368709120);
}

TEST_F(SchemaTest, LegacyDatabaseGainsLaterColumns) {
    {
        std::filesystem::create_directories(dir_.sub("a/b"));
        auto db = storage::DB::open(db_path_);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(
            (*db)
                ->exec(
                    "CREATE TABLE files (hash TEXT PRIMARY KEY, original_name TEXT NOT NULL, size INTEGER NOT NULL,"
                    " chunk_count INTEGER NOT NULL, content_type TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
                    " access_count INTEGER DEFAULT 0, last_access DATETIME DEFAULT CURRENT_TIMESTAMP);"
                    "CREATE TABLE users (pubkey TEXT PRIMARY KEY, display_name TEXT, profile_image TEXT,"
                    " created_at DATETIME DEFAULT CURRENT_TIMESTAMP, last_login DATETIME DEFAULT CURRENT_TIMESTAMP,"
                    " storage_used INTEGER DEFAULT 0, file_count INTEGER DEFAULT 0);"
                    "INSERT INTO files (hash, original_name, size, chunk_count) VALUES ('old', 'old.bin', 3, 1);"
                    "INSERT INTO users (pubkey) VALUES ('olduser');")
                .ok());
    }
    CaptureStderr();
    auto b = start();
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_NE(log.find("Added info_hash column to files table"), std::string::npos) << log;

    auto m = (*b)->GetFileMetadata("old");
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->StorageType, "torrent");
    EXPECT_EQ((*m)->AccessLevel, "public");
    EXPECT_EQ((*m)->OwnerPubkey, "");
    auto db = (*b)->GetDB();
    for (const char* c :
         {"storage_type", "owner_pubkey", "access_level", "info_hash", "nip71_event_id", "nip35_event_id"}) {
        auto cols = columns(*db, "files");
        EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
    }
    auto u = db->query_row("SELECT storage_limit, account_tier FROM users WHERE pubkey = 'olduser'");
    ASSERT_TRUE(u.ok() && u->has_value());
    EXPECT_EQ((*u)->int64(0), 10737418240);
    EXPECT_EQ((*u)->text(1), "free");
}

// A database the previous release made (files keyed by hash alone): each row becomes its
// owner's record, chunks and torrents stay, and a second owner can then record the same bytes.
TEST_F(SchemaTest, DatabaseKeyedByHashKeepsEachRowAsItsOwnersRecord) {
    const std::string hash(64, 'a'), other(64, 'b');
    {
        std::filesystem::create_directories(dir_.sub("a/b"));
        auto db = storage::DB::open(db_path_);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(
            (*db)
                ->exec("CREATE TABLE files (hash TEXT PRIMARY KEY, original_name TEXT NOT NULL, size INTEGER NOT NULL,"
                       " chunk_count INTEGER NOT NULL, content_type TEXT, storage_type TEXT DEFAULT 'torrent',"
                       " owner_pubkey TEXT, access_level TEXT DEFAULT 'public', info_hash TEXT,"
                       " created_at DATETIME DEFAULT CURRENT_TIMESTAMP, access_count INTEGER DEFAULT 0,"
                       " last_access DATETIME DEFAULT CURRENT_TIMESTAMP, nip71_event_id TEXT, nip35_event_id TEXT,"
                       " FOREIGN KEY (owner_pubkey) REFERENCES users(pubkey));"
                       "CREATE TABLE chunks (file_hash TEXT NOT NULL, chunk_index INTEGER NOT NULL, chunk_hash TEXT "
                       "NOT NULL,"
                       " size INTEGER NOT NULL, offset INTEGER NOT NULL, PRIMARY KEY (file_hash, chunk_index),"
                       " FOREIGN KEY (file_hash) REFERENCES files(hash));"
                       "CREATE INDEX idx_files_owner_created ON files(owner_pubkey, created_at);")
                .ok());
        ASSERT_TRUE((*db)
                        ->exec("INSERT INTO files (hash, original_name, size, chunk_count, owner_pubkey, access_level,"
                               " info_hash, created_at) VALUES (?, 'old.bin', 8, 2, 'alice', 'private', 'ih',"
                               " '2026-05-01 10:00:00')",
                               hash)
                        .ok());
        ASSERT_TRUE(
            (*db)
                ->exec("INSERT INTO files (hash, original_name, size, chunk_count) VALUES (?, 'anon.bin', 1, 1)", other)
                .ok());
        ASSERT_TRUE((*db)->exec("INSERT INTO chunks VALUES (?, 0, 'c0', 4, 0), (?, 1, 'c1', 4, 4)", hash, hash).ok());
    }
    CaptureStderr();
    auto b = start();
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_NE(log.find("Files table now keeps one record per owner"), std::string::npos) << log;

    auto mine = (*b)->get_file_record_for(hash, "alice");
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ((*mine)->OwnerPubkey, "alice");
    EXPECT_EQ((*mine)->OriginalName, "old.bin");
    EXPECT_EQ((*mine)->AccessLevel, "private");
    EXPECT_EQ(storage::format_time((*mine)->CreatedAt), "2026-05-01 10:00:00");
    EXPECT_EQ((*b)->GetUserFiles("alice")->size(), 1u);
    EXPECT_EQ((*b)->GetFileChunks(hash)->size(), 2u);
    EXPECT_EQ(*(*b)->GetFileHashByInfoHash("ih"), std::optional<std::string>(hash));
    auto anon = (*b)->GetFileMetadata(other);
    ASSERT_TRUE(anon && *anon);
    EXPECT_EQ((*anon)->OwnerPubkey, "");

    auto bobs = (*b)->record_ownership(hash, "bob", "mine.bin", "public");
    ASSERT_TRUE(bobs && *bobs) << (bobs ? "" : bobs.error().message());
    EXPECT_EQ((*bobs)->Size, 8);
    EXPECT_TRUE(*(*b)->CheckFileAccess(hash, "")) << "public once any owner made it public";
    EXPECT_EQ((*b)->GetFileMetadata(hash)->value().OriginalName, "mine.bin") << "a private name stays private";
    auto idx =
        (*b)->GetDB()->query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_files%'");
    ASSERT_TRUE(idx && *idx);
    EXPECT_EQ((*idx)->int64(0), 7);

    b->reset();
    CaptureStderr();
    auto again = start();
    log = GetCapturedStderr();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(log, "") << "the migration runs once";
    EXPECT_EQ(*(*again)->count_files(), 3);
}

// Each case breaks one argument and expects the message prefix of the step that rejects it. Only
// the prefix is compared where the rest depends on the system's error text.
TEST_F(SchemaTest, StartFailures) {
    // A regular file stands where a directory is needed, so nothing can be created beneath it and
    // "plain/sub" fails as a chunk, blob or database directory.
    write_file(dir_.sub("plain"), "x");
    const std::string bad = dir_.sub("plain/sub");
    const std::string ok = dir_.sub("ok");
    struct Case {
        std::string db, chunks, blobs;
        int64_t chunk_size;
        std::string want_prefix;
    } cases[] = {
        {ok + "/m.db", ok + "/c", ok + "/b", 0, "chunk size must be positive: 0"},
        {ok + "/m.db", ok + "/c", ok + "/b", -5, "chunk size must be positive: -5"},
        {ok + "/m.db", bad, ok + "/b", 4, "failed to create chunk directory: "},
        {ok + "/m.db", ok + "/c", bad, 4, "failed to create blob directory: "},
        {bad + "/m.db", ok + "/c", ok + "/b", 4, "failed to create database directory: "},
        {ok, ok + "/c", ok + "/b", 4, "failed to open database: "},  // a directory, not a file
    };
    for (const auto& c : cases) {
        auto b = storage::NewBackend(c.db, c.chunks, c.blobs, c.chunk_size, config::Config{});
        ASSERT_FALSE(b.ok()) << c.want_prefix;
        EXPECT_TRUE(b.error().message().starts_with(c.want_prefix)) << b.error().message();
    }
}

}  // namespace
}  // namespace storage_test
