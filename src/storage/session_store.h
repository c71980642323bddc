// Login sessions, user records and bans. Session tokens are kept only as their hash: the
// caller hashes a token before it reaches the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace storage {

struct UserRecord {
    std::string Pubkey;
    std::string DisplayName;
    std::string ProfileImage;
    std::chrono::system_clock::time_point CreatedAt;
    std::chrono::system_clock::time_point LastLogin;
    int64_t StorageUsed = 0;
    int64_t FileCount = 0;
};

class SessionStore {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~SessionStore() = default;

    virtual util::Status CreateSession(const std::string& token_hash, const std::string& pubkey, TimePoint created,
                                       TimePoint expires) = 0;
    // The key of a session that has not expired at now.
    virtual util::Result<std::optional<std::string>> session_owner(const std::string& token_hash, TimePoint now) = 0;
    virtual util::Status delete_session(const std::string& token_hash) = 0;

    // Creates the user record on first login.
    virtual util::Status record_login(const std::string& pubkey, TimePoint now) = 0;
    virtual util::Result<std::optional<UserRecord>> GetUser(const std::string& pubkey) = 0;
    virtual util::Status UpdateUserStats(const std::string& pubkey, int64_t storage_used, int64_t file_count,
                                         TimePoint now) = 0;
    virtual util::Result<bool> is_banned(const std::string& pubkey) = 0;
};

class DB;
std::shared_ptr<SessionStore> new_sqlite_session_store(std::shared_ptr<DB> db);

}  // namespace storage
