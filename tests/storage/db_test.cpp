/*
 * Runs the SQLite wrapper against a real database file and checks parameter binding, transactions,
 * competing writers, calls after close and the conversion of time text. The fixture opens a new
 * file and creates table t before each of its tests, so no rows carry over between them. Calls
 * return a result that holds either a value or an error, so a test checks it before dereferencing.
 * query_row puts an optional inside that result, which keeps "no such row" apart from "the query
 * failed".
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/sqlite/db.h"
#include "storage_support.h"

namespace storage_test {
namespace {

using storage::DB;

class DBTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = DB::open(dir_.sub("t.db"));
        ASSERT_TRUE(d.ok()) << d.error().message();
        db_ = *d;
        ASSERT_TRUE(db_->exec("CREATE TABLE t (k TEXT PRIMARY KEY, i INTEGER, r REAL, s TEXT)").ok());
    }
    // Declared before db_ because members are destroyed in reverse order: the fixture lets go of
    // the database before the directory holding its file goes away.
    TempDir dir_;
    std::shared_ptr<DB> db_;
};

TEST_F(DBTest, BindsEveryTypeAndNeverFormatsSQL) {
    const std::string evil = "x'); DROP TABLE t; --";
    std::optional<std::string> none;
    // 1 << 40 does not fit in 32 bits, so a binding that narrowed integers would fail the
    // read-back below. The empty optional here and the nullptr in the next insert are two ways to
    // bind NULL.
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (?, ?, ?, ?)", evil, int64_t{1} << 40, 2.5, none).ok());
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (?, ?, ?, ?)", "b", 7u, 0.0, nullptr).ok());

    auto row = db_->query_row("SELECT k, i, r, s FROM t WHERE k = ?", evil);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->text(0), evil);
    EXPECT_EQ((*row)->int64(1), int64_t{1} << 40);
    EXPECT_DOUBLE_EQ((*row)->real(2), 2.5);
    EXPECT_TRUE((*row)->is_null(3));
    EXPECT_EQ((*row)->opt_text(3), std::nullopt);

    auto rows = db_->query("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 2u);

    auto missing = db_->query_row("SELECT k FROM t WHERE k = ?", "nope");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    auto changed = db_->changes("UPDATE t SET i = i + 1");
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, 2);

    auto bad = db_->exec("INSERT INTO t VALUES (?, ?)", "only-two", 1);
    EXPECT_FALSE(bad.ok());
    // "b" is already a key from the second insert; SQLite reports a duplicate TEXT primary key as
    // a UNIQUE failure.
    auto dup = db_->exec("INSERT INTO t (k) VALUES (?)", "b");
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().contains("UNIQUE constraint failed")) << dup.error().message();
}

TEST_F(DBTest, TransactionsCommitOrRollBack) {
    {
        // The inner block ends this transaction before the next one begins on the same database.
        auto tx = db_->begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->exec("INSERT INTO t (k) VALUES ('dropped')").ok());
    }  // not committed: rolled back
    {
        auto tx = db_->begin(DB::Mode::immediate);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->exec("INSERT INTO t (k) VALUES ('kept')").ok());
        ASSERT_TRUE(tx->commit().ok());
        // A finished transaction refuses further statements instead of running them outside any
        // transaction; the single row expected below confirms that 'late' was not stored.
        EXPECT_FALSE(tx->exec("INSERT INTO t (k) VALUES ('late')").ok());
    }
    auto rows = db_->query("SELECT k FROM t");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].text(0), "kept");
}

// Read-modify-write under BEGIN IMMEDIATE from many threads loses no update and sees no
// "database is locked".
TEST_F(DBTest, ConcurrentImmediateTransactionsSerialize) {
    ASSERT_TRUE(db_->exec("INSERT INTO t (k, i) VALUES ('n', 0)").ok());
    constexpr int kThreads = 8, kRounds = 50;
    std::vector<std::thread> threads;
    // Threads count failures instead of asserting, since a fatal assertion would only return from
    // the lambda.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Immediate mode takes the write lock before the SELECT, so the value read cannot
                // change before the UPDATE. A deferred transaction would ask for the lock only at
                // the UPDATE, where SQLite can answer busy.
                auto tx = db_->begin(DB::Mode::immediate);
                if (!tx) {
                    ++failures;
                    continue;
                }
                auto row = tx->query_row("SELECT i FROM t WHERE k = 'n'");
                if (!row || !*row) {
                    ++failures;
                    continue;
                }
                // commit runs only if the update succeeded, so a failed round counts once.
                if (!tx->exec("UPDATE t SET i = ? WHERE k = 'n'", (*row)->int64(0) + 1) || !tx->commit()) ++failures;
                (void)db_->query("SELECT * FROM t");  // readers beside the writer
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto row = db_->query_row("SELECT i FROM t WHERE k = 'n'");
    ASSERT_TRUE(row.ok() && row->has_value());
    // 8 threads of 50 rounds each add one, so the counter must end at 400; a lost update would
    // leave it lower.
    EXPECT_EQ((*row)->int64(0), kThreads * kRounds);
}

TEST_F(DBTest, ClosedDatabaseRefusesCalls) {
    db_->close();
    auto s = db_->exec("SELECT 1");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "sql: database is closed");
}

TEST(ParseTime, Forms) {
    using namespace std::chrono;
    const auto base = sys_days{year{2024} / 3 / 5} + hours{6} + minutes{7} + seconds{8};
    struct Case {
        const char* text;
        std::optional<storage::TimePoint> want;
    } cases[] = {
        {"2024-03-05 06:07:08", base},
        {"2024-03-05T06:07:08Z", base},
        {"2024-03-05 06:07:08.250", base + milliseconds{250}},
        {"2024-03-05", sys_days{year{2024} / 3 / 5}},
        {"yesterday", std::nullopt},
        {"2024-03-05 06:07:08+02:00", std::nullopt},
    };
    // Unparsable text gives nullopt, and so does a time with a +02:00 offset: it is refused, not
    // shifted to UTC.
    for (const auto& c : cases) EXPECT_EQ(storage::parse_time(c.text), c.want) << c.text;
    EXPECT_EQ(storage::format_time(base), "2024-03-05 06:07:08");
}

TEST_F(DBTest, RowReadsCurrentTimestampAsUTC) {
    auto row = db_->query_row("SELECT CURRENT_TIMESTAMP");
    ASSERT_TRUE(row.ok() && row->has_value());
    // SQLite's CURRENT_TIMESTAMP is UTC in whole seconds, so truncation alone can make the
    // difference almost one second. Five seconds leaves room for that, yet still exposes a reading
    // as local time wherever the zone differs from UTC.
    auto diff = std::chrono::system_clock::now() - (*row)->time(0);
    EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(5));
}

}  // namespace
}  // namespace storage_test
