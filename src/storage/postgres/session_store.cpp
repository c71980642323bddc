// Sessions, users and bans in PostgreSQL.
#include "storage/postgres/index.h"
#include "storage/postgres/pool.h"

namespace storage {
namespace {

// Time points cross as microseconds since the epoch.
std::string at(int n) { return pg_at(n); }

// Keeps login sessions, user rows and bans in PostgreSQL through the shared pool. Changes go
// through PgPool::write, one statement in its own transaction, and lookups through PgPool::read,
// so a missing row comes back as an empty value and a database failure as an error. The class
// holds no state but the pool, and times come from the caller rather than the server's clock.
class PgSessionStore final : public SessionStore {
public:
    explicit PgSessionStore(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

    // A plain INSERT with no ON CONFLICT: a unique-key violation comes back as Errc::exists and
    // the stored session is not overwritten.
    util::Status CreateSession(const std::string& token_hash, const std::string& pubkey, TimePoint created,
                               TimePoint expires) override {
        return pool_->write("failed to store session",
                            "INSERT INTO sessions (token, pubkey, created_at, expires_at) VALUES ($1, $2, " + at(3) +
                                ", " + at(4) + ")",
                            token_hash, pubkey, pg_micros(created), pg_micros(expires));
    }

    // An expired session looks the same as an unknown one. The comparison is strict, so a session
    // whose expires_at equals now has already ended.
    util::Result<std::optional<std::string>> session_owner(const std::string& token_hash, TimePoint now) override {
        return pool_->read<std::optional<std::string>>("failed to validate session", [&](pqxx::nontransaction& n) {
            auto r = n.exec_params("SELECT pubkey FROM sessions WHERE token = $1 AND expires_at > " + at(2), token_hash,
                                   pg_micros(now));
            return r.empty() ? std::optional<std::string>{} : std::optional(pg_text(r[0][0]));
        });
    }

    // Succeeds for an unknown token too, since write does not look at the number of rows deleted.
    util::Status delete_session(const std::string& token_hash) override {
        return pool_->write("failed to revoke session", "DELETE FROM sessions WHERE token = $1", token_hash);
    }

    // Parameter 2 fills both times of a new row; for a known user only last_login changes, so
    // created_at keeps its first value.
    util::Status record_login(const std::string& pubkey, TimePoint now) override {
        return pool_->write("failed to update user login time",
                            "INSERT INTO users (pubkey, last_login, created_at) VALUES ($1, " + at(2) + ", " + at(2) +
                                ") ON CONFLICT (pubkey) DO UPDATE SET last_login = EXCLUDED.last_login",
                            pubkey, pg_micros(now));
    }

    util::Result<std::optional<UserRecord>> GetUser(const std::string& pubkey) override {
        return pool_->read<std::optional<UserRecord>>("failed to get user", [&](pqxx::nontransaction& n) {
            auto r = n.exec_params(
                "SELECT pubkey, COALESCE(display_name, ''), COALESCE(profile_image, ''), "
                "(EXTRACT(EPOCH FROM created_at) * 1000000)::BIGINT, (EXTRACT(EPOCH FROM last_login) * "
                "1000000)::BIGINT, "
                "COALESCE(storage_used, 0), COALESCE(file_count, 0) FROM users WHERE pubkey = $1",
                pubkey);
            if (r.empty()) return std::optional<UserRecord>();
            const auto& x = r[0];
            // Fields are read by position, so the SELECT list and this order must change together.
            // A NULL last_login becomes 0 and so the epoch.
            return std::optional(UserRecord{pg_text(x[0]), pg_text(x[1]), pg_text(x[2]), pg_time(pg_num(x[3])),
                                            pg_time(pg_num(x[4])), pg_num(x[5]), pg_num(x[6])});
        });
    }

    // The totals replace the stored ones rather than add to them, so running it twice leaves the
    // same row. The time is used only when the user row is new.
    util::Status UpdateUserStats(const std::string& pubkey, int64_t storage_used, int64_t file_count,
                                 TimePoint now) override {
        return pool_->write(
            "failed to update user stats",
            "INSERT INTO users (pubkey, storage_used, file_count, created_at, last_login) VALUES ($1, $2, $3, " +
                at(4) + ", " + at(4) +
                ") ON CONFLICT (pubkey) DO UPDATE SET storage_used = EXCLUDED.storage_used, "
                "file_count = EXCLUDED.file_count",
            pubkey, storage_used, file_count, pg_micros(now));
    }

    util::Result<bool> is_banned(const std::string& pubkey) override {
        return pool_->read<bool>("failed to check ban", [&](pqxx::nontransaction& n) {
            // SELECT EXISTS returns one row whatever the table holds, so the first field can be
            // read without an empty check.
            return n.exec_params("SELECT EXISTS(SELECT 1 FROM banned_users WHERE pubkey = $1)", pubkey)[0][0]
                .as<bool>();
        });
    }

private:
    std::shared_ptr<PgPool> pool_;
};

}  // namespace

std::shared_ptr<SessionStore> new_pg_session_store(std::shared_ptr<PgPool> pool) {
    return std::make_shared<PgSessionStore>(std::move(pool));
}

}  // namespace storage
