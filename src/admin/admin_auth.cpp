// Administrator keys, request authorization, the audit log and bans.
#include "admin/admin.h"
#include "auth/auth.h"
#include "crypto/hash.h"
#include "log/log.h"
#include "nostr/bech32.h"

namespace admin {
namespace {

// Adapts NostrAuth to the one call that administration needs. It holds a reference, so the
// NostrAuth object must outlive it.
class NostrSessionsImpl final : public Sessions {
public:
    explicit NostrSessionsImpl(auth::NostrAuth& a) : auth_(a) {}
    util::Result<std::string> ValidateSession(const std::string& token) override {
        return auth_.ValidateSession(token);
    }

private:
    auth::NostrAuth& auth_;
};

// Narrows the storage backend to the four calls of FileIndex. Each is passed straight on, so
// ordering and locking remain the backend's work. The backend is referenced, not owned.
class BackendFilesImpl final : public FileIndex {
public:
    explicit BackendFilesImpl(storage::Backend& b) : b_(b) {}
    util::Result<std::optional<storage::FileMetadata>> GetFileMetadata(const std::string& h) override {
        return b_.GetFileMetadata(h);
    }
    util::Status AdminDeleteFile(const std::string& h) override { return b_.AdminDeleteFile(h); }
    util::Result<bool> CheckFileAccess(const std::string& h, const std::string& requester) override {
        return b_.CheckFileAccess(h, requester);
    }
    util::Result<bool> remove_chunk_if_unreferenced(const std::string& h) override {
        return b_.remove_chunk_if_unreferenced(h);
    }

private:
    storage::Backend& b_;
};

// Shortens keys for log lines; a key of fewer than 8 characters is returned whole, since substr
// stops at the end.
std::string short_key(const std::string& key) { return key.substr(0, 8); }

// The session token of an admin request: the bearer token when the header has that form,
// even an empty one, else the first session_token cookie.
std::string admin_token(const http::Request& req) {
    const std::string header = req.headers.get("Authorization");
    // The prefix is 7 characters with its space and is case-sensitive: "Bearer abc" yields "abc",
    // while "bearer abc" is passed over and the cookie is used.
    if (header.starts_with("Bearer ")) return header.substr(7);
    return req.cookie("session_token").value_or("");
}

}  // namespace

// The caller owns the returned adapter but not the object behind it.
std::unique_ptr<Sessions> nostr_sessions(auth::NostrAuth& a) { return std::make_unique<NostrSessionsImpl>(a); }
std::unique_ptr<FileIndex> backend_files(storage::Backend& b) { return std::make_unique<BackendFilesImpl>(b); }

// Gives exactly one output per input, in the same order, with duplicates kept. Nothing is dropped,
// so a bad entry shows up as a warning and does not stop the others.
std::vector<std::string> normalize_admin_pubkeys(const std::vector<std::string>& configured) {
    std::vector<std::string> out;
    out.reserve(configured.size());
    for (std::size_t i = 0; i < configured.size(); ++i) {
        const std::string& key = configured[i];
        if (key.starts_with("npub1")) {
            // An npub that does not decode falls through to the check below, fails it and is kept
            // with the warning.
            if (auto hex = nostr::decode_npub(key)) {
                out.push_back(*hex);
                continue;
            }
        }
        if (!crypto::is_lower_hex(key, 64)) {
            // Only a prefix is shown: a secret key pasted here by mistake must not reach the log.
            const std::string shown = key.starts_with("nsec") ? "nsec..." : key.substr(0, 8) + "...";
            // The number is the entry's position counted from 1, so the third configured key is
            // reported as 3 even if its shown prefix is ambiguous.
            logx::logf(
                "Warning: admin public key {} ({}) is not 64 lower-case hexadecimal characters or an npub; "
                "it can never match a session",
                i + 1, shown);
        }
        out.push_back(key);
    }
    return out;
}

// The sessions and the index are kept as references and must outlive this object; refused may be
// empty and is tested before each call.
AdminAuth::AdminAuth(std::set<std::string> adminPubkeys, Sessions& sessions, storage::AdminIndex& index,
                     std::function<void()> refused)
    : admin_pubkeys_(std::move(adminPubkeys)), sessions_(sessions), index_(index), refused_(std::move(refused)) {}

util::Result<std::string> AdminAuth::caller_key(const http::Request& req, std::string& caller) {
    // Cleared first, so that a request without a valid session is never recorded under an earlier
    // key.
    caller.clear();
    const std::string token = admin_token(req);
    if (token.empty()) return util::Error("no session token found");
    auto pubkey = sessions_.ValidateSession(token);
    if (!pubkey) return util::wrap("invalid session", pubkey.error());
    // Set before the membership test: a refused user with a valid session is still named in the
    // audit row. It is filled for an administrator too, and stays empty when the token is missing
    // or invalid.
    caller = *pubkey;
    if (!admin_pubkeys_.contains(*pubkey)) return util::Error("access denied: user is not an admin");
    return pubkey;
}

// The check alone: a refusal here is not counted, takes nothing from the bucket and leaves no
// audit row, unlike in authorize.
util::Result<std::string> AdminAuth::ValidateAdminRequest(const http::Request& req) {
    std::string caller;
    return caller_key(req, caller);
}

util::Result<std::string> AdminAuth::authorize(const http::Request& req) {
    std::string caller;
    auto admin = caller_key(req, caller);
    if (admin) return admin;
    // Called before the bucket is asked, so the count includes attempts that never reach the audit
    // log.
    if (refused_) refused_();
    // Anyone can send these; the bucket keeps them from filling the audit log.
    if (!attempts_.take()) {
        std::lock_guard lock(dropped_mu_);
        ++dropped_;
        return admin;
    }
    std::string reason = admin.error().message();
    {
        // Reading and resetting under one lock puts each dropped attempt into one row only. The
        // lock is released before the database write, so a slow write does not hold up other
        // refusals.
        std::lock_guard lock(dropped_mu_);
        if (dropped_ > 0) reason += " (" + std::to_string(dropped_) + " earlier attempts not recorded)";
        dropped_ = 0;
    }
    // The caller is empty when there was no valid session. A failed write is only logged: the
    // refusal is returned either way.
    if (auto s = index_.LogAdminAction({caller, "unauthorized_admin_attempt", req.method + " " + req.path, reason}); !s)
        logx::logf("Warning: {}", s.error().message());
    return admin;
}

// Does not check that adminPubkey belongs to an administrator; callers must pass a key that
// authorize has accepted.
util::Status AdminAuth::LogAdminAction(const std::string& adminPubkey, const std::string& action_type,
                                       const std::string& target_id, const std::string& reason) {
    return index_.LogAdminAction({adminPubkey, action_type, target_id, reason});
}

util::Result<std::vector<storage::AdminActionRow>> AdminAuth::GetAdminActions(int64_t limit, int64_t offset,
                                                                              const std::string& adminPubkey) {
    return index_.GetAdminActions({limit, offset}, adminPubkey);
}

util::Status AdminAuth::BanUser(const std::string& user_pubkey, const std::string& adminPubkey,
                                const std::string& reason) {
    // The audit entry travels with the ban in one call to the index, not through LogAdminAction.
    // On failure the error goes back to the caller and the log line below is not written, so that
    // line always stands for a completed ban.
    if (auto s = index_.BanUser(user_pubkey, {adminPubkey, "ban_user", user_pubkey, reason}); !s) return s;
    logx::logf("Admin {} banned user {}", short_key(adminPubkey), short_key(user_pubkey));
    return util::ok();
}

util::Status AdminAuth::UnbanUser(const std::string& user_pubkey, const std::string& adminPubkey,
                                  const std::string& reason) {
    // Works as in BanUser: the audit entry goes along with the change, and only a success is
    // logged.
    if (auto s = index_.UnbanUser(user_pubkey, {adminPubkey, "unban_user", user_pubkey, reason}); !s) return s;
    logx::logf("Admin {} unbanned user {}", short_key(adminPubkey), short_key(user_pubkey));
    return util::ok();
}

}  // namespace admin
