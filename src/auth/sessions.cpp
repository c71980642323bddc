#include "auth/auth.h"
#include "crypto/hash.h"
#include "log/log.h"

namespace auth {

std::string HashSessionToken(std::string_view token) { return crypto::sha256_hex(token); }

util::Result<std::string> NostrAuth::CreateSession(const std::string& pubkey) {
    std::string raw = crypto::random_bytes(32);
    if (raw.size() != 32)
        return util::wrap("failed to generate session token", util::Error("random source failed"));
    std::string token = crypto::to_hex(raw);
    const TimePoint now = now_();
    if (auto st = sessions_->CreateSession(HashSessionToken(token), pubkey, now, now + std::chrono::hours(24)); !st)
        return st.error();
    if (auto st = sessions_->RecordLogin(pubkey, now); !st) logx::logf("Warning: {}", st.error().message());
    return token;
}

util::Result<std::string> NostrAuth::ValidateSession(const std::string& token) {
    auto owner = sessions_->SessionOwner(HashSessionToken(token), now_());
    if (!owner) return owner.error();
    if (!*owner) return util::Error(util::Errc::not_found, "invalid or expired session");
    return std::move(**owner);
}

util::Result<std::optional<User>> NostrAuth::GetUser(const std::string& pubkey) { return sessions_->GetUser(pubkey); }

util::Status NostrAuth::UpdateUserStats(const std::string& pubkey, int64_t storageUsed, int64_t fileCount) {
    return sessions_->UpdateUserStats(pubkey, storageUsed, fileCount, now_());
}

util::Status NostrAuth::RevokeSession(const std::string& token) {
    return sessions_->DeleteSession(HashSessionToken(token));
}

util::Result<bool> NostrAuth::IsBanned(const std::string& pubkey) { return sessions_->IsBanned(pubkey); }

}  // namespace auth
