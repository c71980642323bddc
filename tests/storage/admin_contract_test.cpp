// What the administration tables must do over each metadata database: the audit log, bans,
// content reports and the clean-ups, through AdminIndex on a backend as the server opens it.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "admin/admin.h"
#include "cluster_support.h"
#include "contract_support.h"
#include "crypto/hash.h"
#include "storage/admin_index.h"
#include "storage/postgres/index.h"
#include "storage_support.h"

namespace storage_test {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// A backend with chunks of 4 bytes, and a way to run SQL that both dialects read alike for
// set-ups no API makes (old rows, rows left behind by a crash).
struct AdminSide {
    // Left null when a side can't be set up; the fixture's SetUp then fails the test before it is
    // used.
    std::shared_ptr<storage::Backend> backend;
    std::function<void(const std::string& sql)> exec;
};

using AdminImpl = Impl<AdminSide>;

// Each entry builds the same kind of backend over its own database, so every test in the suite
// runs once per entry. The chunk size of 4 bytes is the same in both, which the tests rely on when
// they count chunks.
const AdminImpl kAdminImpls[] = {
    {"Sqlite",
     [](TempDir& d) {
         auto b = storage::NewBackend(d.sub("db/meta.db"), d.sub("chunks"), d.sub("blobs"), 4, config::Config{});
         EXPECT_TRUE(b) << b.error().message();
         if (!b) return AdminSide{};
         auto db = (*b)->GetDB();
         return AdminSide{*b, [db](const std::string& sql) { ASSERT_TRUE(db->exec(sql)) << sql; }};
     }},
    {"Postgres",
     [](TempDir& d) {
         // A new schema for each test keeps rows from one test out of the counts of the next,
         // although they share a server.
         auto pool = new_test_pg_pool(fresh_schema());
         if (!pool) return AdminSide{};
         auto content = storage::new_local_content_store(d.sub("blobs"), d.sub("chunks"));
         EXPECT_TRUE(content);
         auto b =
             storage::Backend::make(std::move(*content), storage::new_pg_file_index(pool),
                                    storage::new_pg_session_store(pool), 4, nullptr, storage::new_pg_admin_store(pool));
         return AdminSide{b, [pool](const std::string& sql) { ASSERT_TRUE(pool->write("test set-up", sql)) << sql; }};
     },
     have_postgres},
};

// User keys are 64 repeated characters, so a failure message needs only the first one to tell who
// is meant.
const std::string kAdmin(64, 'a');
const std::string kBob(64, 'b'), kCarol(64, 'c');

// Holds a backend, an AdminIndex over it and a clock the tests move by hand. The helpers report
// failures through EXPECT, so a broken set-up step marks the test as failed but lets it run on.
class AdminContract : public ::testing::TestWithParam<AdminImpl> {
protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << "no PostgreSQL in the environment (scripts/test-cluster.sh)";
        side_ = GetParam().make(dir_);
        ASSERT_TRUE(side_.backend);
        // The index reads the time through now_, so a test that advances it changes the timestamps
        // of later actions and reports without waiting.
        index_ = std::make_unique<storage::AdminIndex>(*side_.backend, [this] { return now_; });
    }
    void TearDown() override {
        // The index was built on a reference to the backend, so it goes before the backend is
        // closed. TearDown also runs after a skipped SetUp, when there is no backend to close.
        index_.reset();
        if (side_.backend) (void)side_.backend->Close();
    }

    // Names the file after its data, so "reported" becomes reported.bin with 8 bytes. Data of 8
    // characters makes two chunks unless blob asks for one whole piece.
    storage::FileMetadata store(const std::string& data, const std::string& owner, bool blob = false) {
        StringReader r(data);
        auto& b = *side_.backend;
        auto m = blob ? b.StoreBlobAsFileWithOwner(r, data + ".bin", "application/octet-stream", owner, "public")
                      : b.StoreFileWithOwner(r, data + ".bin", "application/octet-stream", owner, "public");
        EXPECT_TRUE(m) << m.error().message();
        return m ? *m : storage::FileMetadata{};
    }
    // Runs the sweep that removes released content at once where removal waits for it.
    void settle_removals() {
        if (!side_.backend->defers_removal()) return;
        auto swept = side_.backend->sweep_released_content(std::chrono::seconds(0));
        EXPECT_TRUE(swept) << swept.error().message();
    }
    // Chunks are found by the SHA-256 of their content, so the text of a chunk is enough to ask
    // whether it is still there. A failed read is reported apart from a missing chunk.
    bool chunk_stored(const std::string& data) {
        auto c = side_.backend->open_chunk(crypto::sha256_hex(data));
        EXPECT_TRUE(c);
        return c && c->has_value();
    }
    // A session token hash of the user, valid for an hour.
    std::string session(const std::string& pubkey) {
        // Random, so several sessions of one user don't collide.
        const std::string token = crypto::to_hex(crypto::random_bytes(8));
        EXPECT_TRUE(side_.backend->sessions().CreateSession(token, pubkey, now_, now_ + hours(1)));
        return token;
    }
    bool live(const std::string& token) {
        auto owner = side_.backend->sessions().session_owner(token, now_);
        EXPECT_TRUE(owner);
        return owner && owner->has_value();
    }

    // Declared first and so destroyed last: the databases and chunk files lie in it while the
    // members below still use them.
    TempDir dir_;
    AdminSide side_;
    // Whole seconds, as the local database keeps its times.
    system_clock::time_point now_ = time_point_cast<seconds>(system_clock::now());
    std::unique_ptr<storage::AdminIndex> index_;
};

TEST_P(AdminContract, AuditEntriesPageNewestFirstPerAdministrator) {
    // Entries 0..4 a second apart, then 5 and 6 in the same second: the later-written one
    // still comes first.
    for (int i = 0; i < 7; ++i) {
        // Entry 6 gets the time of entry 5, which leaves only the order of writing to decide
        // between them.
        if (i <= 5) now_ += seconds(1);
        // Odd entries belong to Carol and even ones to the administrator. Entry 3 has no reason,
        // to show that an empty one is stored as it is.
        ASSERT_TRUE(index_->LogAdminAction({i % 2 ? kCarol : kAdmin, "act", std::to_string(i), i == 3 ? "" : "why"}));
    }
    auto targets = [&](storage::Page p, const std::string& admin) {
        auto rows = index_->GetAdminActions(p, admin);
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<std::string> out;
        for (const auto& r : rows ? *rows : std::vector<storage::AdminActionRow>{}) out.push_back(r.TargetID);
        return out;
    };
    // Each page is a limit and an offset. An offset past the end gives an empty page, and a limit
    // of -1 means no limit: skipping 5 of 7 leaves 1 and 0. The filter applies before the offset,
    // so Carol's 5, 3, 1 with one skipped give 3 and 1.
    const struct {
        storage::Page page;
        std::string admin;
        std::vector<std::string> want;
    } cases[] = {
        {{3, 0}, "", {"6", "5", "4"}},
        {{3, 3}, "", {"3", "2", "1"}},
        {{3, 6}, "", {"0"}},
        {{3, 9}, "", {}},
        {{-1, 5}, "", {"1", "0"}},
        {{2, 1}, kCarol, {"3", "1"}},
        {{10, 0}, kAdmin, {"6", "4", "2", "0"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(targets(c.page, c.admin), c.want)
            << c.page.limit << "/" << c.page.offset << " " << c.admin.substr(0, 1);

    // Offset 3 from the newest is entry 3. Its time is two seconds back, since only entries 4 and
    // 5 moved the clock after it.
    auto first = index_->GetAdminActions({1, 3}, "");
    ASSERT_TRUE(first && first->size() == 1);
    EXPECT_EQ((*first)[0].AdminPubkey, kCarol);
    EXPECT_EQ((*first)[0].ActionType, "act");
    EXPECT_EQ((*first)[0].Reason, "");
    EXPECT_EQ((*first)[0].Timestamp, now_ - seconds(2));
}

TEST_P(AdminContract, ABanEndsEverySessionOfTheUserAndHoldsUntilLifted) {
    const std::string bob1 = session(kBob), bob2 = session(kBob), carol = session(kCarol);
    // Creates Bob's user row. Carol gets a session but no login, which is why the list of users
    // below holds one entry.
    ASSERT_TRUE(side_.backend->sessions().record_login(kBob, now_));
    ASSERT_TRUE(index_->BanUser(kBob, {kAdmin, "ban_user", kBob, "spam"}));

    EXPECT_FALSE(live(bob1));
    EXPECT_FALSE(live(bob2));
    EXPECT_TRUE(live(carol));
    // The login check reads the ban through the session store.
    EXPECT_TRUE(*side_.backend->sessions().is_banned(kBob));
    EXPECT_TRUE(*index_->is_banned(kBob));
    EXPECT_FALSE(*index_->is_banned(kCarol));
    auto users = index_->users({});
    ASSERT_TRUE(users && users->size() == 1);
    EXPECT_TRUE((*users)[0].is_banned);
    EXPECT_EQ(index_->Stats()->banned_users, 1);

    // Banning twice is an error, not a silent success, and it must leave the first reason in the
    // log.
    auto again = index_->BanUser(kBob, {kAdmin, "ban_user", kBob, "twice"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "user is already banned");
    auto audit = index_->GetAdminActions({}, "");
    ASSERT_TRUE(audit && audit->size() == 1);  // the refused ban wrote nothing
    EXPECT_EQ((*audit)[0].Reason, "spam");

    ASSERT_TRUE(index_->UnbanUser(kBob, {kAdmin, "unban_user", kBob, "appeal"}));
    EXPECT_FALSE(*side_.backend->sessions().is_banned(kBob));
    auto unban = index_->UnbanUser(kBob, {kAdmin, "unban_user", kBob, ""});
    ASSERT_FALSE(unban);
    EXPECT_EQ(unban.error().message(), "user is not banned");
    EXPECT_EQ(unban.error().code(), util::Errc::not_found);
    EXPECT_FALSE(live(bob1));  // lifting a ban gives back no session
    // One ban and one unban: the refused second attempts at each must not add entries.
    EXPECT_EQ(index_->GetAdminActions({}, "")->size(), 2u);
}

TEST_P(AdminContract, ReportsOneOpenPerReporterAndFileListedAndResolved) {
    const auto file = store("reported", kCarol);
    const std::string missing = crypto::sha256_hex("never stored");
    using Outcome = storage::ReportOutcome;

    // Reports sent at once by one reporter: exactly one is opened. The first round opens
    // the connections the others race on.
    for (int round = 0; round < 4; ++round) {
        // The first three rounds use throwaway reporters of repeated 0, 1 and 2; the last uses
        // Bob, whose report the rest of the test follows. Each round must add exactly one report,
        // so four are open afterwards.
        const std::string reporter = round == 3 ? kBob : std::string(64, static_cast<char>('0' + round));
        std::atomic<int> created{0}, open{0}, ready{0};
        std::vector<std::thread> senders;
        for (int i = 0; i < 8; ++i)
            senders.emplace_back([&] {
                // Holds every sender until all eight are running, so that their calls really
                // overlap instead of finishing one by one.
                ++ready;
                while (ready.load() < 8) std::this_thread::yield();
                auto r = index_->create_report(file.Hash, reporter, "abuse");
                ASSERT_TRUE(r) << r.error().message();
                // Everything that isn't created lands in the second counter, so 1 and 7 together
                // account for all eight senders.
                ++(r->outcome == Outcome::created ? created : open);
            });
        for (auto& t : senders) t.join();
        EXPECT_EQ(created.load(), 1) << round;
        EXPECT_EQ(open.load(), 7) << round;
    }
    // Moves on a second so that Carol's report is newest by time and not just by its ID.
    now_ += seconds(1);
    auto carols = index_->create_report(file.Hash, kCarol, "mine");
    ASSERT_TRUE(carols && carols->outcome == Outcome::created);
    EXPECT_EQ(index_->create_report(missing, kBob, "x")->outcome, Outcome::file_not_found);

    auto pending = index_->reports({}, "pending");
    // Four from the rounds and one from Carol; the report on a file that was never stored left
    // nothing behind.
    ASSERT_TRUE(pending && pending->size() == 5);
    EXPECT_EQ((*pending)[0].ID, carols->id);  // newest first
    // The four earlier reports share one timestamp, so Bob's comes next because it was written
    // last.
    EXPECT_EQ((*pending)[1].ReporterPubkey, kBob);
    EXPECT_EQ((*pending)[1].Reason, "abuse");
    EXPECT_EQ((*pending)[1].FileName, "reported.bin");
    EXPECT_EQ((*pending)[1].FileSize, 8);
    EXPECT_EQ((*pending)[1].file_owner, kCarol);
    EXPECT_EQ((*pending)[1].CreatedAt, now_ - seconds(1));
    const int64_t bobs = (*pending)[1].ID;

    // Closing is once only and audited; the reporter may then open a new one.
    ASSERT_TRUE(*index_->close_report(bobs, storage::kReportDismissed, {kAdmin, "resolve_report", "1", "no"}));
    EXPECT_FALSE(*index_->close_report(bobs, storage::kReportResolved, {kAdmin, "resolve_report", "1", "again"}));
    EXPECT_FALSE(*index_->close_report(bobs + 1000, storage::kReportResolved, {kAdmin, "resolve_report", "x", ""}));
    EXPECT_EQ(index_->GetAdminActions({}, "")->size(), 1u);
    EXPECT_EQ((*index_->get_report(bobs))->Status, "dismissed");
    EXPECT_FALSE(index_->get_report(bobs + 1000)->has_value());
    EXPECT_EQ(index_->create_report(file.Hash, kBob, "again")->outcome, Outcome::created);

    EXPECT_EQ(index_->reports({}, "dismissed")->size(), 1u);
    // Six reports exist by now; an empty status matches all of them, and the page takes two after
    // skipping one.
    EXPECT_EQ(index_->reports({2, 1}, "")->size(), 2u);
    // Five were pending, one was dismissed and Bob opened another, so it is five again.
    EXPECT_EQ(index_->Stats()->pending_reports, 5);
    auto files = index_->files({}, "torrent", "");
    ASSERT_TRUE(files && files->size() == 1);
    // Counts closed reports as well: five pending and one dismissed. The chunked file is listed
    // under the type "torrent".
    EXPECT_EQ((*files)[0].report_count, 6);

    // The file's delete takes its reports along, and it cannot be reported any more.
    ASSERT_TRUE(side_.backend->AdminDeleteFile(file.Hash));
    EXPECT_EQ(index_->reports({}, "")->size(), 0u);
    EXPECT_EQ(index_->create_report(file.Hash, kBob, "late")->outcome, Outcome::file_not_found);
}

TEST_P(AdminContract, OldFilesGoWholeAndWhatYoungerFilesShareStays) {
    auto files = admin::backend_files(*side_.backend);
    // Shares the fixture's clock, so the age of a file is measured against now_.
    admin::Cleaner cleaner(*index_, *files, [this] { return now_; });
    const auto old_file = store("aaaabbbb", kBob);  // chunks aaaa, bbbb
    const auto young = store("bbbbcccc", kCarol);   // shares bbbb
    const auto old_blob = store("blob-old", kBob, true);
    // Reported so that the end of the test can check that the clean-up takes a file's reports with
    // it.
    ASSERT_EQ(index_->create_report(old_file.Hash, kCarol, "old")->outcome, storage::ReportOutcome::created);
    // Backdates two of the three files directly in the table, since uploads are stamped with the
    // current time. The plain UPDATE works in both databases.
    for (const auto& h : {old_file.Hash, old_blob.Hash})
        side_.exec("UPDATE files SET created_at = '2020-01-01 00:00:00' WHERE hash = '" + h + "'");
    auto before = index_->Stats();
    ASSERT_TRUE(before) << before.error().message();
    // Three files of 8 bytes make 24, shared chunks not deducted. Only the young file was uploaded
    // within the last day.
    EXPECT_EQ(before->total_files, 3);
    EXPECT_EQ(before->total_storage, 24);
    EXPECT_EQ(before->recent_uploads24h, 1);

    auto result = cleaner.CleanupOldFiles(hours(24 * 30));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["deleted_count"], 2);
    // Adds up the sizes of the two files, 8 each, although the shared chunk bbbb stays on disk and
    // frees nothing.
    EXPECT_EQ((*result)["total_size"], 16);
    // Over a shared index the chunks go with the next sweep, not with the clean-up.
    settle_removals();

    auto& b = *side_.backend;
    for (const auto& h : {old_file.Hash, old_blob.Hash}) {
        EXPECT_FALSE(b.GetFileMetadata(h)->has_value());
        EXPECT_TRUE(b.GetFileChunks(h)->empty());
    }
    // The blob is gone on either backend, whether it was removed during the clean-up or by the
    // sweep. Of the old file's chunks only aaaa may go, since the young file still needs bbbb.
    EXPECT_FALSE(b.open_blob(old_blob.Hash)->has_value());
    EXPECT_FALSE(chunk_stored("aaaa"));
    EXPECT_TRUE(chunk_stored("bbbb"));
    EXPECT_TRUE(chunk_stored("cccc"));
    EXPECT_EQ(b.GetFileChunks(young.Hash)->size(), 2u);
    EXPECT_TRUE(index_->reports({}, "")->empty());
    EXPECT_EQ(index_->Stats()->total_files, 1);
    // Nothing is left half-removed: no chunk row without its file, no stored chunk without a row.
    EXPECT_TRUE(index_->orphaned_chunks()->empty());
    EXPECT_TRUE(index_->stray_chunk_files(system_clock::now() + hours(1))->empty());
}

TEST_P(AdminContract, OrphanedChunkRowsGoWithTheChunksNoLiveFileShares) {
    auto files = admin::backend_files(*side_.backend);
    admin::Cleaner cleaner(*index_, *files, [this] { return now_; });
    const auto lost = store("ddddeeee", kBob);
    const auto live_file = store("eeeeffff", kCarol);
    // A files row gone without its chunk rows, as an interrupted older version left them.
    side_.exec("DELETE FROM files WHERE hash = '" + lost.Hash + "'");

    auto result = cleaner.CleanupOrphanedChunks();
    ASSERT_TRUE(result) << result.error().message();
    // Both orphaned rows are deleted, but only the 4 bytes of dddd are freed: the other chunk
    // still belongs to the live file. Rows and bytes must therefore be counted separately.
    EXPECT_EQ((*result)["deleted_count"], 2);
    EXPECT_EQ((*result)["bytes_freed"], 4);
    settle_removals();
    EXPECT_FALSE(chunk_stored("dddd"));
    EXPECT_TRUE(chunk_stored("eeee"));
    EXPECT_EQ(side_.backend->GetFileChunks(live_file.Hash)->size(), 2u);
    EXPECT_TRUE(side_.backend->GetFileChunks(lost.Hash)->empty());
    EXPECT_TRUE(index_->orphaned_chunks()->empty());
}

TEST_P(AdminContract, InactiveUsersGoWithTheirSessionsUnlessBannedOwningOrRecent) {
    auto files = admin::backend_files(*side_.backend);
    admin::Cleaner cleaner(*index_, *files, [this] { return now_; });
    auto& sessions = side_.backend->sessions();
    const std::string idle(64, '1'), banned(64, '2'), owner(64, '3'), recent(64, '4');
    // Three users last seen 400 days ago, past the limit of 365, and one seen 10 days ago. Of the
    // three, one is banned and one owns files, so just the idle one may be deleted.
    for (const auto& k : {idle, banned, owner}) ASSERT_TRUE(sessions.record_login(k, now_ - hours(24 * 400)));
    ASSERT_TRUE(sessions.record_login(recent, now_ - hours(24 * 10)));
    // Gives the owner 100 bytes in one file; these stored totals are enough to count as owning,
    // with no file uploaded.
    ASSERT_TRUE(sessions.UpdateUserStats(owner, 100, 1, now_));
    ASSERT_TRUE(index_->BanUser(banned, {kAdmin, "ban_user", banned, ""}));
    // Opened for the idle user to show that a live session doesn't protect an account and ends
    // along with it.
    const std::string idle_session = session(idle);

    auto result = cleaner.CleanupInactiveUsers(365);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["deleted_count"], 1);
    // Names are cut to eight characters and dots, so the result doesn't carry whole keys.
    EXPECT_EQ((*result)["users"], json::Value(std::vector<std::string>{"11111111..."}));
    EXPECT_FALSE(sessions.GetUser(idle)->has_value());
    EXPECT_FALSE(live(idle_session));
    for (const auto& k : {banned, owner, recent}) EXPECT_TRUE(sessions.GetUser(k)->has_value()) << k.substr(0, 1);
    // Deleting checks again: a candidate that logged in since it was listed stays.
    ASSERT_TRUE(sessions.record_login(recent, now_ - hours(24 * 400)));
    auto candidates = index_->inactive_users(now_ - hours(24 * 365));
    ASSERT_TRUE(candidates && candidates->size() == 1);
    ASSERT_TRUE(sessions.record_login(recent, now_));
    // The cut-off is the same one used for listing, but the login in between is newer than it.
    // Deletion must compare again, or a user who just came back would lose the account.
    EXPECT_FALSE(*index_->delete_inactive_user(recent, now_ - hours(24 * 365)));
    EXPECT_TRUE(sessions.GetUser(recent)->has_value());
}

// Adds the database's name to each test, so a failure shows which one broke the contract.
INSTANTIATE_TEST_SUITE_P(Impls, AdminContract, ::testing::ValuesIn(kAdminImpls),
                         [](const auto& p) { return std::string(p.param.name); });

// Processes sharing one PostgreSQL: a clean-up lease taken through one pool is refused to
// every other, and a holder that goes away frees it.
TEST(SharedAdmin, TheCleanupLeaseHoldsAcrossPoolsOfOneDatabase) {
    if (!have_postgres()) GTEST_SKIP() << "no PostgreSQL in the environment (scripts/test-cluster.sh)";
    // Pools a and b open the same schema, as two servers of one installation would; c opens
    // another on the same server.
    const std::string schema = fresh_schema(), elsewhere = fresh_schema();
    auto a = storage::new_pg_admin_store(new_test_pg_pool(schema));
    auto b = storage::new_pg_admin_store(new_test_pg_pool(schema));
    auto c = storage::new_pg_admin_store(new_test_pg_pool(elsewhere));
    auto held = a->try_lock_cleanups();
    // Two levels: whether the database could be asked, and whether the lease was obtained. The
    // lease must stay in this variable, because letting go of it frees it for others.
    ASSERT_TRUE(held && *held);
    EXPECT_FALSE(*b->try_lock_cleanups());
    EXPECT_TRUE(*c->try_lock_cleanups());  // another installation's schema
    // Dropping the lease stands for a holder that goes away; its pool stays open, so it is the
    // lease itself that has to be given back.
    held->reset();
    EXPECT_TRUE(*b->try_lock_cleanups());
}

}  // namespace
}  // namespace storage_test
