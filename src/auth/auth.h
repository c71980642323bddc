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
    void Record(const std::string& challenge, TimePoint now);
    // Removes and accepts a challenge that is present and unexpired.
    bool Take(const std::string& challenge, TimePoint now);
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
    virtual util::Status Record(const std::string& challenge) = 0;
    // True when the challenge was pending and unexpired; it is then gone for everyone.
    virtual util::Result<bool> Take(const std::string& challenge) = 0;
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
    void SetSharedChallenges(std::shared_ptr<SharedChallenges> shared) { sharedChallenges_ = std::move(shared); }
    // Records a challenge handed to a client (the challenge endpoint).
    void RecordChallenge(const std::string& challenge);
    // GenerateChallenge plus RecordChallenge.
    util::Result<std::string> IssueChallenge();

    // The proven public key of an AuthEvent JSON text {"event":{...},"challenge":"..."}.
    util::Result<std::string> ValidateNIP07(std::string_view authEventJSON);
    // The proven public key behind a bunker:// or nostrconnect:// URL. The URL's relays are
    // the caller's choice: unless SetAllowPrivateRelays(true), only public addresses are
    // connected to. Fails at once with kTooManyPendingNIP46 past SetMaxPendingNIP46.
    util::Result<std::string> ValidateNIP46(std::string_view bunkerURL);

    // Lets bunker URLs name relays on loopback, private, link-local or multicast addresses
    // (the nostr.allow_private_relays setting). Off by default.
    void SetAllowPrivateRelays(bool allow) { allowPrivateRelays_.store(allow); }
    void SetMaxPendingNIP46(std::size_t limit);

    util::Result<std::string> CreateSession(const std::string& pubkey);
    util::Result<std::string> ValidateSession(const std::string& token);
    util::Result<std::optional<User>> GetUser(const std::string& pubkey);
    util::Status UpdateUserStats(const std::string& pubkey, int64_t storageUsed, int64_t fileCount);
    util::Status RevokeSession(const std::string& token);
    util::Result<bool> IsBanned(const std::string& pubkey);

    // For tests: the NIP-46 exchange's overall limit and its pause between subscribing and
    // sending the first request.
    void SetNIP46Timing(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) {
        nip46Timeout_ = timeout;
        nip46Settle_ = settle;
    }

private:
    class PendingNIP46;

    // Steps shared by NIP-07 and the NIP-46 sign_event answer: kind, age and signature.
    util::Status checkEvent(const nostr::Event& ev);
    // The user's key once the signer's signed login event checks out against the challenge
    // (which it takes).
    util::Result<std::string> checkNIP46Login(const std::string& signed_event, const std::string& challenge,
                                              const std::string& user_pubkey);
    util::Result<std::string> establishNIP46Connection(const std::string& remotePubkey,
                                                       const std::vector<std::string>& relays,
                                                       const std::string& secret);
    util::Status sendNIP46Request(nostr::RelayPool& pool,
                                  const std::vector<std::string>& relays, const std::string& clientSecret,
                                  const std::string& remotePubkey, const nlohmann::json& request);
    util::Result<nlohmann::json> decryptNIP46Response(const std::string& clientSecret,
                                                      const std::string& remotePubkey,
                                                      const nostr::Event& ev);

    std::shared_ptr<storage::SessionStore> sessions_;
    Clock now_;
    util::Result<bool> takeChallenge(const std::string& challenge);

    ChallengeStore challenges_{kChallengeTTL, kMaxPendingChallenges};
    std::shared_ptr<SharedChallenges> sharedChallenges_;
    std::chrono::milliseconds nip46Timeout_{60000};
    std::chrono::milliseconds nip46Settle_{2000};
    std::atomic<bool> allowPrivateRelays_{false};
    std::mutex nip46Mu_;  // guards nip46Pending_ and nip46Limit_
    std::size_t nip46Pending_ = 0;
    std::size_t nip46Limit_ = kDefaultMaxPendingNIP46;
};

// The value stored in sessions.token for a token: its SHA-256 in hex.
std::string HashSessionToken(std::string_view token);

}  // namespace auth
