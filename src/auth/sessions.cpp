/*
 * Turns a pubkey into a session token and back. CreateSession returns the raw token and gives the
 * store only its SHA-256 hash; ValidateSession and RevokeSession hash the token they receive to
 * find the same row, so all three must go on using hash_session_token. The other methods pass
 * straight through to the session store.
 */
#include "auth/auth.h"
#include "crypto/hash.h"
#include "log/log.h"

namespace auth {

std::string hash_session_token(std::string_view token) { return crypto::sha256_hex(token); }

util::Result<std::string> NostrAuth::CreateSession(const std::string& pubkey) {
    std::string raw = crypto::random_bytes(32);
    if (raw.size() != 32) return util::wrap("failed to generate session token", util::Error("random source failed"));
    std::string token = crypto::to_hex(raw);
    const TimePoint now = now_();
    if (auto st = sessions_->CreateSession(hash_session_token(token), pubkey, now, now + std::chrono::hours(24)); !st)
        return st.error();
    // The session already exists at this point, so a failed login record is only a warning.
    if (auto st = sessions_->record_login(pubkey, now); !st) logx::logf("Warning: {}", st.error().message());
    return token;
}

util::Result<std::string> NostrAuth::ValidateSession(const std::string& token) {
    auto owner = sessions_->session_owner(hash_session_token(token), now_());
    if (!owner) return owner.error();
    if (!*owner) return util::Error(util::Errc::not_found, "invalid or expired session");
    // Two layers are unwrapped: the store's result, then the optional owner, which was checked
    // above.
    return std::move(**owner);
}

util::Result<std::optional<User>> NostrAuth::GetUser(const std::string& pubkey) { return sessions_->GetUser(pubkey); }

util::Status NostrAuth::UpdateUserStats(const std::string& pubkey, int64_t storage_used, int64_t file_count) {
    return sessions_->UpdateUserStats(pubkey, storage_used, file_count, now_());
}

util::Status NostrAuth::RevokeSession(const std::string& token) {
    return sessions_->delete_session(hash_session_token(token));
}

util::Result<bool> NostrAuth::is_banned(const std::string& pubkey) { return sessions_->is_banned(pubkey); }

}  // namespace auth
