// Nostr user profiles for the web pages: the user's NIP-65 relay list, then the kind-0
// metadata from the relays it names for reading. Safe for concurrent use; no lock is held
// while relays are contacted. What one look-up found, or that it found nothing, is kept for a
// while per key; one look-up per key runs at a time (later askers wait for it), a bounded
// number run at all, and each ends by its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "nostr/event.h"
#include "nostr/relay.h"
#include "util/result.h"

namespace profile {

struct ProfileMetadata {
    std::string name;
    std::string display_name;
    std::string about;
    std::string picture;
    std::string banner;
    std::string website;
    std::string nip05;
    std::string lud16;
};
json::Ordered to_json(const ProfileMetadata& p);  // every member, in field order

struct RelaySet {
    std::vector<std::string> read;
    std::vector<std::string> write;
};

struct CachedProfile {
    ProfileMetadata Profile;
    profile::RelaySet RelaySet;
    std::chrono::system_clock::time_point FetchedAt;
};

// The search over relays, one after another, for the first event matching a filter.
class RelaySearch {
public:
    virtual ~RelaySearch() = default;
    // Fails with notFound when no relay produced an event within the bounds: overall for the
    // whole search, perRelay for each relay's connection and answer.
    virtual util::Result<nostr::Event> find_first(const std::vector<std::string>& relays, const nostr::Filter& filter,
                                                  std::chrono::milliseconds overall,
                                                  std::chrono::milliseconds per_relay, const std::string& not_found,
                                                  nostr::ConnectOptions options) = 0;
};
std::shared_ptr<RelaySearch> new_nostr_relay_search();

// NIP-65 "r" tags; an empty list falls back to defaults.
RelaySet parseRelaySet(const nostr::Event& ev, const std::vector<std::string>& defaults);
// The content as metadata; "User <first 8 of pubkey>" as name when it has none.
ProfileMetadata parseProfile(const nostr::Event& ev);

class ProfileFetcher {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    struct Options {
        std::chrono::nanoseconds found_ttl = std::chrono::minutes(30);   // a profile found is kept
        std::chrono::nanoseconds missing_ttl = std::chrono::minutes(5);  // so is a look-up that found none
        std::chrono::milliseconds deadline = std::chrono::seconds(5);    // of one whole look-up
        std::size_t max_in_flight = 32;   // look-ups running at once; past it askers are refused
        std::size_t max_waiting = 256;    // askers waiting on one look-up
        std::size_t max_cached = 10'000;  // keys kept
    };
    using Outcome = util::Result<ProfileMetadata>;
    using Done = std::function<void(const Outcome&)>;

    ProfileFetcher(std::vector<std::string> defaultRelays, Options options,
                   std::shared_ptr<RelaySearch> search = nullptr, Clock now = nullptr);
    ProfileFetcher(std::vector<std::string> defaultRelays, std::chrono::nanoseconds cacheTimeout,
                   std::shared_ptr<RelaySearch> search = nullptr, Clock now = nullptr);
    ProfileFetcher(const ProfileFetcher&) = delete;
    ProfileFetcher& operator=(const ProfileFetcher&) = delete;

    // The cached outcome for the key, when it is still fresh.
    std::optional<Outcome> cached(const std::string& pubkey);
    // Starts the key's look-up, or joins the one running. done is called once with the outcome:
    // before Start returns for a fresh cached outcome or a refusal ("too many profile look-ups
    // in flight", busy), else by whoever ends the look-up. When this call started it, the
    // returned job runs it (blocking on relays up to the deadline) and must be run, or given to
    // Abandon.
    std::function<void()> Start(const std::string& pubkey, Done done);
    // Ends a started look-up that will not run: its askers are told it is busy.
    void abandon(const std::string& pubkey);
    // Start, run and wait, on the calling thread. Errors: "no profile found" (not_found), the
    // refusal above.
    Outcome GetUserProfile(const std::string& pubkey);
    // The read relays of a user's relay list are chosen by whoever published it, so unless
    // this is set (nostr.allow_private_relays) only their public addresses are contacted. The
    // default relays are the operator's and never checked.
    void set_allow_private_relays(bool allow) { allow_private_relays_.store(allow); }
    const Options& options() const { return options_; }

private:
    struct CachedOutcome {
        std::optional<CachedProfile> found;  // none: the look-up found nothing
        std::chrono::system_clock::time_point until;
    };
    using Steady = std::chrono::steady_clock;

    Outcome lookup(const std::string& pubkey, Steady::time_point deadline);
    void finish(const std::string& pubkey, const Outcome& outcome);
    std::optional<Outcome> cached_locked(const std::string& pubkey, std::chrono::system_clock::time_point now);
    void store_locked(const std::string& pubkey, CachedOutcome entry, std::chrono::system_clock::time_point now);
    util::Result<profile::RelaySet> fetchRelaySet(const std::string& pubkey, Steady::time_point deadline);
    util::Result<ProfileMetadata> fetchProfileFromRelays(const std::string& pubkey,
                                                         const std::vector<std::string>& relays,
                                                         Steady::time_point deadline);

    std::vector<std::string> defaultRelays;
    Options options_;
    std::shared_ptr<RelaySearch> search_;
    Clock now_;
    std::atomic<bool> allow_private_relays_{false};
    std::mutex mu_;  // guards cache_ and flights_
    std::unordered_map<std::string, CachedOutcome> cache_;
    std::unordered_map<std::string, std::vector<Done>> flights_;  // key -> its waiting askers
};

}  // namespace profile
