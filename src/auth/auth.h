// Nostr login: NIP-07 signed events and NIP-46 remote signers prove a public key against a
// challenge the server issued; sessions turn a login into a bearer token. NostrAuth is safe
// for concurrent use. Session tokens are stored only as their SHA-256, never in the clear.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nostr/event.h"
#include "nostr/relay.h"
#include "storage/session_store.h"
#include "util/result.h"

namespace auth {

using TimePoint = std::chrono::system_clock::time_point;

// 16 random bytes as 32 lower-case hex characters.
util::Result<std::string> GenerateChallenge();

struct Session {
    std::string Token;
    std::string Pubkey;
    TimePoint CreatedAt;
    TimePoint ExpiresAt;
};

using User = storage::UserRecord;

// Issued login challenges: each valid for ttl and accepted once; at most capacity pending,
// the oldest dropped first. Guarded by its own mutex.
class ChallengeStore {
public:
    ChallengeStore(std::chrono::seconds ttl, std::size_t capacity) : ttl_(ttl), capacity_(capacity) {}
    void record(const std::string& challenge, TimePoint now);
    // Removes and accepts a challenge that is present and unexpired.
    bool take(const std::string& challenge, TimePoint now);
    std::size_t size();

private:
    void sweep(TimePoint now);

    std::chrono::seconds ttl_;
    std::size_t capacity_;
    std::mutex mu_;  // guards issued_ and order_
    std::map<std::string, TimePoint> issued_;
    std::deque<std::pair<TimePoint, std::string>> order_;  // issue order; may hold taken entries
};

// Issued challenges kept outside the process (cluster::RedisChallenges), so that a challenge
// issued by one process of a cluster is accepted once by any. Calls are blocking round trips.
class SharedChallenges {
public:
    virtual ~SharedChallenges() = default;
    // Pending for ttl; at most capacity pending, the oldest dropped first.
    virtual util::Status record(const std::string& challenge) = 0;
    // True when the challenge was pending and unexpired; it is then gone for everyone.
    virtual util::Result<bool> take(const std::string& challenge) = 0;
};

// A challenge could not be issued or checked because the shared store cannot be reached
// (Errc::unavailable).
inline constexpr std::string_view kChallengesUnavailable = "login challenges unavailable";

// A NIP-46 login refused because the limit of logins waiting on remote signers is reached
// (Errc::busy).
inline constexpr std::string_view kTooManyPendingNIP46 = "too many pending remote-signer logins";

class NostrAuth {
public:
    // NIP-46 logins in progress at once. Anyone may start one and each holds a worker and
    // relay connections until its signer answers, so they are bounded apart from the relay
    // connection limit.
    static constexpr std::size_t kDefaultMaxPendingNIP46 = 32;
    // Relays of one bunker URL that a login uses (the first ones named, without repeats).
    static constexpr std::size_t kMaxNIP46Relays = 4;
    // A login challenge is accepted within this time of being handed out; at most this many pending.
    static constexpr std::chrono::seconds kChallengeTTL{600};
    static constexpr std::size_t kMaxPendingChallenges = 10000;

    using Clock = std::function<TimePoint()>;
    explicit NostrAuth(std::shared_ptr<storage::SessionStore> sessions, Clock now = nullptr);
    NostrAuth(const NostrAuth&) = delete;
    NostrAuth& operator=(const NostrAuth&) = delete;

    // Keeps issued challenges there instead of in this process; set before serving.
    void set_shared_challenges(std::shared_ptr<SharedChallenges> shared) { shared_challenges_ = std::move(shared); }
    // Records a challenge handed to a client (the challenge endpoint).
    void record_challenge(const std::string& challenge);
    // GenerateChallenge plus RecordChallenge.
    util::Result<std::string> issue_challenge();

    // The proven public key of an AuthEvent JSON text {"event":{...},"challenge":"..."}.
    util::Result<std::string> ValidateNIP07(std::string_view auth_event_json);
    // The proven public key behind a bunker:// or nostrconnect:// URL. The URL's relays are
    // the caller's choice: unless SetAllowPrivateRelays(true), only public addresses are
    // connected to. Fails at once with kTooManyPendingNIP46 past SetMaxPendingNIP46.
    util::Result<std::string> ValidateNIP46(std::string_view bunker_url);

    // Lets bunker URLs name relays on loopback, private, link-local or multicast addresses
    // (the nostr.allow_private_relays setting). Off by default.
    void set_allow_private_relays(bool allow) { allow_private_relays_.store(allow); }
    void set_max_pending_ni_p46(std::size_t limit);

    util::Result<std::string> CreateSession(const std::string& pubkey);
    util::Result<std::string> ValidateSession(const std::string& token);
    util::Result<std::optional<User>> GetUser(const std::string& pubkey);
    util::Status UpdateUserStats(const std::string& pubkey, int64_t storage_used, int64_t file_count);
    util::Status RevokeSession(const std::string& token);
    util::Result<bool> is_banned(const std::string& pubkey);

    // For tests: the NIP-46 exchange's overall limit and its pause between subscribing and
    // sending the first request.
    void set_ni_p46_timing(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) {
        nip46_timeout_ = timeout;
        nip46_settle_ = settle;
    }

private:
    class PendingNIP46;

    // Steps shared by NIP-07 and the NIP-46 sign_event answer: kind, age and signature.
    util::Status check_event(const nostr::Event& ev);
    // The user's key once the signer's signed login event checks out against the challenge
    // (which it takes).
    util::Result<std::string> check_ni_p46_login(const std::string& signed_event, const std::string& challenge,
                                                 const std::string& user_pubkey);
    util::Result<std::string> establishNIP46Connection(const std::string& remote_pubkey,
                                                       const std::vector<std::string>& relays,
                                                       const std::string& secret);
    util::Status sendNIP46Request(nostr::RelayPool& pool, const std::vector<std::string>& relays,
                                  const std::string& client_secret, const std::string& remote_pubkey,
                                  const nlohmann::json& request);
    util::Result<nlohmann::json> decryptNIP46Response(const std::string& client_secret,
                                                      const std::string& remote_pubkey, const nostr::Event& ev);

    std::shared_ptr<storage::SessionStore> sessions_;
    Clock now_;
    util::Result<bool> take_challenge(const std::string& challenge);

    ChallengeStore challenges_{kChallengeTTL, kMaxPendingChallenges};
    std::shared_ptr<SharedChallenges> shared_challenges_;
    std::chrono::milliseconds nip46_timeout_{60000};
    std::chrono::milliseconds nip46_settle_{2000};
    std::atomic<bool> allow_private_relays_{false};
    std::mutex nip46_mu_;  // guards nip46Pending_ and nip46Limit_
    std::size_t nip46_pending_ = 0;
    std::size_t nip46_limit_ = kDefaultMaxPendingNIP46;
};

// The value stored in sessions.token for a token: its SHA-256 in hex.
std::string hash_session_token(std::string_view token);

}  // namespace auth
