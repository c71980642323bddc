/*
 * Keeps login sessions and user records in the database. CreateSession returns a random token but
 * stores just its hash, so ValidateSession and RevokeSession hash the token they are given before
 * looking for the row. User rows are made on demand, by a first login or a first stats update,
 * whichever comes first.
 */
#include "auth/auth.h"
#include "crypto/hash.h"
#include "log/log.h"

namespace auth {

// Creating, validating and revoking must all go through this one function; changing it would leave
// the stored sessions unreachable.
std::string HashSessionToken(std::string_view token) { return crypto::sha256_hex(token); }

util::Result<std::string> NostrAuth::CreateSession(const std::string& pubkey) {
    std::string raw = crypto::random_bytes(32);
    if (raw.size() != 32)
        return util::wrap("failed to generate session token", util::Error("random source failed"));
    // The 32 random bytes become 64 hex digits. This string is the one copy of the token, since
    // the row holds its hash.
    std::string token = crypto::to_hex(raw);
    const TimePoint now = now_();
    const std::string now_s = storage::format_time(now);
    if (auto st = db_->exec("INSERT INTO sessions (token, pubkey, created_at, expires_at) VALUES (?, ?, ?, ?)",
                            HashSessionToken(token), pubkey, now_s,
                            storage::format_time(now + std::chrono::hours(24)));
        !st)
        return util::wrap("failed to store session", st.error());
    // A returning user keeps the original created_at and gets a new last_login. A failure here is
    // just logged, because the session is already stored and the login can stand without it.
    if (auto st = db_->exec("INSERT INTO users (pubkey, last_login, created_at) VALUES (?, ?, ?) "
                            "ON CONFLICT(pubkey) DO UPDATE SET last_login = ?",
                            pubkey, now_s, now_s, now_s);
        !st)
        logx::logf("Warning: failed to update user login time: {}", st.error().message());
    return token;
}

util::Result<std::string> NostrAuth::ValidateSession(const std::string& token) {
    // Expiry is tested in the query, by comparing the stored text with format_time output, so that
    // format must sort in time order. A session made at 10:00 is refused from 10:00 the next day,
    // that instant included.
    auto row = db_->query_row(
        "SELECT token, pubkey, created_at, expires_at FROM sessions WHERE token = ? AND expires_at > ?",
        HashSessionToken(token), storage::format_time(now_()));
    if (!row) return util::wrap("failed to validate session", row.error());
    if (!*row) return util::Error("invalid or expired session");
    return (*row)->text(1);
}

util::Result<std::optional<User>> NostrAuth::GetUser(const std::string& pubkey) {
    auto row = db_->query_row(
        "SELECT pubkey, COALESCE(display_name, ''), COALESCE(profile_image, ''), created_at, last_login, "
        "COALESCE(storage_used, 0), COALESCE(file_count, 0) FROM users WHERE pubkey = ?",
        pubkey);
    if (!row) return util::wrap("failed to get user", row.error());
    // An unknown pubkey is an empty optional, not an error; errors are kept for a failed query.
    if (!*row) return std::optional<User>();
    const storage::Row& r = **row;
    return std::optional<User>(User{r.text(0), r.text(1), r.text(2), r.time(3), r.time(4), r.int64(5), r.int64(6)});
}

util::Status NostrAuth::UpdateUserStats(const std::string& pubkey, int64_t storageUsed, int64_t fileCount) {
    const std::string now_s = storage::format_time(now_());
    // The numbers are new totals that replace the old ones, not amounts to add. For an existing
    // user last_login stays as it was; a new row gets the current time in both date columns.
    if (auto st = db_->exec("INSERT INTO users (pubkey, storage_used, file_count, created_at, last_login) "
                            "VALUES (?, ?, ?, ?, ?) ON CONFLICT(pubkey) DO UPDATE SET storage_used = ?, "
                            "file_count = ?",
                            pubkey, storageUsed, fileCount, now_s, now_s, storageUsed, fileCount);
        !st)
        return util::wrap("failed to update user stats", st.error());
    return util::OK();
}

util::Status NostrAuth::RevokeSession(const std::string& token) {
    // Revoking a token that has no row deletes nothing and still returns OK.
    if (auto st = db_->exec("DELETE FROM sessions WHERE token = ?", HashSessionToken(token)); !st)
        return util::wrap("failed to revoke session", st.error());
    return util::OK();
}

}  // namespace auth
