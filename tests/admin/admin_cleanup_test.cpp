// The clean-ups: what each removes and keeps, that remaining files still download intact, and
// that only one runs at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utime.h>
#include <fstream>
#include <future>
#include <set>

#include "admin/admin.h"
#include "admin_support.h"
#include "crypto/hash.h"
#include "storage/sqlite/db.h"

namespace admintest {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Byte i is seed + (i * 7 % 251), so the content repeats only after 251 bytes and a different seed
// gives different content. Chunks cut from different patterns therefore get different hashes,
// which the counts below rely on.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    return s;
}

std::set<std::string> dir_names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The stream is a temporary, so it is flushed and closed at the end of its statement. That has to
// come before utime, since a later write would set the modification time back to now. ASSERT_EQ
// leaves only this helper; the calling test goes on.
void write_file(const fs::path& p, const std::string& data, std::chrono::hours age) {
    std::ofstream(p, std::ios::binary) << data;
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    utimbuf times{t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

class Cleanup : public AdminAPIFixture {
protected:
    // Returns the "result" member of the reply, or a null value if the body does not parse. A
    // wrong status is recorded but does not stop the test.
    json::Value Run(const std::string& body) {
        Recorder r = as(admin_token_, "POST", "/admin/cleanup", body);
        EXPECT_EQ(r.code, 200) << r.body;
        auto v = json::parse(r.body);
        return v ? (*v)["result"] : json::Value();
    }
    std::string download(const std::string& hash) {
        Recorder r = call("GET", "/download/" + hash);
        EXPECT_EQ(r.code, 200) << hash;
        return r.body;
    }
    // DISTINCT because a chunk shared by several files has a row for each of them, while the chunk
    // directory holds it once.
    std::set<std::string> listed_chunks() {
        auto rows = backend_->GetDB()->query("SELECT DISTINCT chunk_hash FROM chunks");
        std::set<std::string> out;
        for (const auto& r : *rows) out.insert(r.text(0));
        return out;
    }
};

TEST_F(Cleanup, OrphanedChunksFreeTheirFilesAndSpareSharedAndFreshOnes) {
    // keep and dropped share their first chunk; dropped's files row goes as a store that
    // lost its row would leave it: chunks rows without a file.
    const std::string shared = pattern(4096, 'a');
    // With chunks of 4096 bytes, keep is 9096 bytes in three chunks (4096, 4096, 904), other is
    // 9000 bytes in three, and dropped is 7096 bytes in two (4096 and a tail of 3000). Only the
    // first chunk of keep and dropped is the same.
    const std::string keep_content = shared + pattern(5000, 'b');
    const std::string drop_content = shared + pattern(3000, 'c');
    const std::string keep = store_chunked(keep_content, user_key_, "keep.bin");
    const std::string other = store_chunked(pattern(9000, 'd'), user_key_, "other.bin");
    const std::string dropped = store_chunked(drop_content, user_key_, "dropped.bin");
    exec("DELETE FROM files WHERE hash = '" + dropped + "'");
    const std::string dropped_tail = crypto::sha256_hex(pattern(3000, 'c'));

    const std::string old_stray = crypto::sha256_hex("left by a failed store");
    const std::string fresh_stray = crypto::sha256_hex("being placed right now");
    write_file(fs::path(chunkDir()) / old_stray, "left by a failed store", std::chrono::hours(2));
    write_file(fs::path(chunkDir()) / fresh_stray, "being placed right now", std::chrono::hours(0));
    // README is older than the stray that goes, so it is not its age that spares it but its name,
    // which is no chunk hash.
    write_file(fs::path(chunkDir()) / "README", "not a chunk", std::chrono::hours(5));

    json::Value result = Run(R"({"operation":"orphaned_chunks"})");
    // Both rows of dropped are counted, the shared chunk included, although that chunk's file
    // stays on disk for keep.
    EXPECT_EQ(result["deleted_count"], 2);
    EXPECT_THAT(result["chunks"].get<std::vector<std::string>>(),
                UnorderedElementsAre(crypto::sha256_hex(shared).substr(0, 8), dropped_tail.substr(0, 8)));
    EXPECT_EQ(result["stray_files"], 1);
    // Only bytes that leave the disk count: the tail of 3000 and the stray of 22, together 3022.
    // The 4096 bytes of the shared chunk are not in the sum.
    EXPECT_EQ(result["bytes_freed"], 3000 + std::string("left by a failed store").size());

    // Read after the clean-up, so the directory is compared with the rows that are left. Exact
    // equality catches both a file left behind and one removed too many; the two names added below
    // are the only files allowed without a row.
    std::set<std::string> want = listed_chunks();
    EXPECT_EQ(want.size(), 6u);  // three chunks each for keep and other
    EXPECT_TRUE(want.contains(crypto::sha256_hex(shared)));
    want.insert(fresh_stray);
    want.insert("README");
    EXPECT_EQ(dir_names(chunkDir()), want);
    EXPECT_EQ(download(keep), keep_content);
    EXPECT_EQ(download(other), pattern(9000, 'd'));

    // A second pass finds nothing left to do.
    json::Value again = Run(R"({"operation":"orphaned_chunks"})");
    // An empty list of chunks is reported as null, not as an empty array.
    EXPECT_EQ(again, (json::Value{{"bytes_freed", 0}, {"chunks", nullptr}, {"deleted_count", 0}, {"stray_files", 0}}));
}

TEST_F(Cleanup, OldFilesByAgeForms) {
    // Files 100 days, 80 days and one minute old; which of them each age removes.
    struct Form {
        const char* max_age;
        bool removes[3];
    } forms[] = {
        {"", {true, false, false}},     {"90d", {true, false, false}}, {"2160h", {true, false, false}},
        {"1900h", {true, true, false}}, {"0d", {true, true, true}},
    };
    const char* ages[] = {"-100 days", "-80 days", "-1 minute"};
    // The seed moves on with each file, from 'e' to 's' over the 15 stores, so no content and no
    // hash comes back in a later round.
    char seed = 'e';
    for (const auto& f : forms) {
        std::vector<std::string> hashes, want;
        int64_t size = 0;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            hashes.push_back(store_chunked(pattern(5000 + static_cast<std::size_t>(i), seed++), user_key_, name));
            exec("UPDATE files SET created_at = datetime('now', '" + std::string(ages[i]) + "') WHERE hash = '" +
                 hashes.back() + "'");
            if (f.removes[i]) {
                want.push_back(name + " (" + hashes.back().substr(0, 8) + ")");
                // The sizes are 5000, 5001 and 5002, so the total also tells which files went:
                // 1900h must report 10001.
                size += 5000 + i;
            }
        }
        json::Value result = Run(json::Value{{"operation", "old_files"}, {"max_age", f.max_age}}.dump());
        EXPECT_EQ(result["deleted_count"], want.size()) << f.max_age;
        EXPECT_EQ(result["total_size"], size) << f.max_age;
        // The names are compared in order, oldest file first.
        EXPECT_EQ(result["files"], want.empty() ? json::Value() : json::Value(want)) << f.max_age;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE hash = '" + hashes[static_cast<std::size_t>(i)] + "'"),
                      f.removes[i] ? 0 : 1)
                << f.max_age << " file " << i;
        // Removes what this age spared, so the next round starts without files. The count also
        // proves that the spared files were still there; a wrong one ends the test, as later
        // rounds would be counted wrongly.
        ASSERT_EQ(Run(R"({"operation":"old_files","max_age":"0s"})")["deleted_count"].get<std::size_t>(),
                  3 - want.size());
    }
}

TEST_F(Cleanup, InactiveUsersSparesBannedOwnersAndRecentOnes) {
    const std::string nameless(64, '1'), named(64, '2'), banned(64, '3'), owner(64, '4'), recent(64, '5');
    for (const auto& k : {nameless, named, banned, owner}) {
        exec("INSERT INTO users (pubkey, last_login) VALUES ('" + k + "', datetime('now', '-40 days'))");
        session_for(k);
        // The old date is written again after session_for, so the user counts as 40 days away
        // whatever opening a session does to last_login.
        exec("UPDATE users SET last_login = datetime('now', '-40 days') WHERE pubkey = '" + k + "'");
    }
    exec("INSERT INTO users (pubkey, last_login) VALUES ('" + recent + "', datetime('now', '-10 days'))");
    exec("UPDATE users SET display_name = 'Bob' WHERE pubkey = '" + named + "'");
    // No file is stored for this user; the count in the users row alone has to spare it.
    exec("UPDATE users SET file_count = 1 WHERE pubkey = '" + owner + "'");
    exec("INSERT INTO banned_users (pubkey, banned_by) VALUES ('" + banned + "', 'x')");

    // "30d" is no number of days: the default of 365 applies and nobody is that old.
    EXPECT_EQ(Run(R"({"operation":"inactive_users","max_age":"30d"})")["deleted_count"], 0);
    json::Value result = Run(R"({"operation":"inactive_users","max_age":"30"})");
    EXPECT_EQ(result["deleted_count"], 2);
    // A user without a display name is listed by the first eight characters of the key.
    EXPECT_THAT(result["users"].get<std::vector<std::string>>(), UnorderedElementsAre("11111111...", "Bob"));
    for (const auto& k : {nameless, named})
        EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE pubkey = '" + k + "'"), 0);
    for (const auto& k : {banned, owner, recent})
        EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE pubkey = '" + k + "'"), 1) << k.substr(0, 1);
}

// Holds CleanupOrphanedChunks until released, so a second request meets the running one.
class GatedCleanups final : public admin::Cleanups {
public:
    // Returns at once, so a second request that wrongly got past the running one would answer 200
    // and fail the check for 409 instead of hanging.
    util::Result<json::Value> CleanupOldFiles(std::chrono::nanoseconds) override { return json::Value::object(); }
    util::Result<json::Value> CleanupOrphanedChunks() override {
        // A promise can be set only once, so one GatedCleanups object serves a single
        // orphaned_chunks run.
        entered.set_value();
        release.get_future().wait();
        return json::Value{{"deleted_count", 0}};
    }
    util::Result<json::Value> CleanupInactiveUsers(int64_t) override { return util::Error("database is locked"); }
    std::promise<void> entered, release;
};

class FixedSessions final : public admin::Sessions {
public:
    // The one accepted token yields the key that the test below names as administrator.
    util::Result<std::string> ValidateSession(const std::string& token) override {
        if (token == "admin-token") return std::string(64, 'a');
        return util::Error("invalid or expired session");
    }
};

TEST_F(Cleanup, OneAtATimeAndFailuresReported) {
    FixedSessions sessions;
    GatedCleanups gated;
    auto files = admin::backend_files(*backend_);
    admin::AdminAuth auth({std::string(64, 'a')}, sessions, *index_);
    admin::AdminHandlers handlers(auth, *index_, *files, gated);
    http::SyncHandler h = handlers.AdminCleanupHandler();
    auto call = [&](const std::string& body) {
        http::Request req = make_request("POST", "/admin/cleanup", body, {{"Authorization", "Bearer admin-token"}});
        // The handler is called directly, without a server reading the body, so the request is
        // given its body already buffered.
        req.buffered_body = util::Result<std::string>(body);
        Recorder r;
        h(r, req);
        return r;
    };
    // launch::async is needed: a deferred call would not start before get(), and the wait on
    // entered below would never end.
    auto first = std::async(std::launch::async, [&] { return call(R"({"operation":"orphaned_chunks"})"); });
    gated.entered.get_future().wait();
    // The first request is known to be inside its clean-up here. A different operation is asked
    // for, so the refusal covers all clean-ups and not just a repeat of the same one. These checks
    // must not return early: the destructor of first would then wait for a release that never
    // comes.
    Recorder second = call(R"({"operation":"old_files","max_age":"1h"})");
    EXPECT_EQ(second.code, 409);
    EXPECT_EQ(second.body, "Cleanup already running\n");
    gated.release.set_value();
    EXPECT_EQ(first.get().code, 200);

    // Getting as far as the clean-up's own error shows that the finished run no longer blocks
    // others.
    Recorder failed = call(R"({"operation":"inactive_users"})");
    EXPECT_EQ(failed.code, 500);
    EXPECT_EQ(failed.body, "Cleanup failed: database is locked\n");
    // Of the three requests only the one that succeeded is logged, not the refused or the failed
    // one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin_actions WHERE action_type = 'cleanup'"), 1);
}

}  // namespace
}  // namespace admintest
