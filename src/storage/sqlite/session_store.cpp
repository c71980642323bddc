// Sessions and users in the metadata database.
#include "storage/session_store.h"
#include "storage/sqlite/db.h"

namespace storage {
namespace {

class SqliteSessionStore final : public SessionStore {
public:
    explicit SqliteSessionStore(std::shared_ptr<DB> db) : db_(std::move(db)) {}

    util::Status CreateSession(const std::string& token_hash, const std::string& pubkey, TimePoint created,
                               TimePoint expires) override {
        if (auto st = db_->exec("INSERT INTO sessions (token, pubkey, created_at, expires_at) VALUES (?, ?, ?, ?)",
                                token_hash, pubkey, format_time(created), format_time(expires));
            !st)
            return util::wrap("failed to store session", st.error());
        return util::ok();
    }

    util::Result<std::optional<std::string>> session_owner(const std::string& token_hash, TimePoint now) override {
        auto row = db_->query_row("SELECT pubkey FROM sessions WHERE token = ? AND expires_at > ?", token_hash,
                                  format_time(now));
        if (!row) return util::wrap("failed to validate session", row.error());
        if (!*row) return std::optional<std::string>{};
        return std::optional((*row)->text(0));
    }

    util::Status delete_session(const std::string& token_hash) override {
        if (auto st = db_->exec("DELETE FROM sessions WHERE token = ?", token_hash); !st)
            return util::wrap("failed to revoke session", st.error());
        return util::ok();
    }

    util::Status record_login(const std::string& pubkey, TimePoint now) override {
        const std::string now_s = format_time(now);
        if (auto st = db_->exec("INSERT INTO users (pubkey, last_login, created_at) VALUES (?, ?, ?) "
                                "ON CONFLICT(pubkey) DO UPDATE SET last_login = ?",
                                pubkey, now_s, now_s, now_s);
            !st)
            return util::wrap("failed to update user login time", st.error());
        return util::ok();
    }

    util::Result<std::optional<UserRecord>> GetUser(const std::string& pubkey) override {
        auto row = db_->query_row(
            "SELECT pubkey, COALESCE(display_name, ''), COALESCE(profile_image, ''), created_at, last_login, "
            "COALESCE(storage_used, 0), COALESCE(file_count, 0) FROM users WHERE pubkey = ?",
            pubkey);
        if (!row) return util::wrap("failed to get user", row.error());
        if (!*row) return std::optional<UserRecord>();
        const Row& r = **row;
        return std::optional(UserRecord{r.text(0), r.text(1), r.text(2), r.time(3), r.time(4), r.int64(5), r.int64(6)});
    }

    util::Status UpdateUserStats(const std::string& pubkey, int64_t storage_used, int64_t file_count,
                                 TimePoint now) override {
        const std::string now_s = format_time(now);
        if (auto st = db_->exec("INSERT INTO users (pubkey, storage_used, file_count, created_at, last_login) "
                                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(pubkey) DO UPDATE SET storage_used = ?, "
                                "file_count = ?",
                                pubkey, storage_used, file_count, now_s, now_s, storage_used, file_count);
            !st)
            return util::wrap("failed to update user stats", st.error());
        return util::ok();
    }

    util::Result<bool> is_banned(const std::string& pubkey) override {
        auto row = db_->query_row("SELECT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = ?)", pubkey);
        if (!row) return util::wrap("failed to check ban", row.error());
        return *row && (*row)->int64(0) != 0;
    }

private:
    std::shared_ptr<DB> db_;
};

}  // namespace

std::shared_ptr<SessionStore> new_sqlite_session_store(std::shared_ptr<DB> db) {
    return std::make_shared<SqliteSessionStore>(std::move(db));
}

}  // namespace storage
