// Nostr user profiles for the web pages: the user's NIP-65 relay list, then the kind-0
// metadata from the relays it names for reading, kept in memory for cacheTimeout. Safe for
// concurrent use; no lock is held while relays are contacted.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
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
json::Ordered ToJSON(const ProfileMetadata& p);  // every member, in field order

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
    virtual util::Result<nostr::Event> FindFirst(const std::vector<std::string>& relays,
                                                 const nostr::Filter& filter,
                                                 std::chrono::milliseconds overall,
                                                 std::chrono::milliseconds perRelay,
                                                 const std::string& notFound,
                                                 nostr::ConnectOptions options) = 0;
};
std::shared_ptr<RelaySearch> NewNostrRelaySearch();

// NIP-65 "r" tags; an empty list falls back to defaults.
RelaySet parseRelaySet(const nostr::Event& ev, const std::vector<std::string>& defaults);
// The content as metadata; "User <first 8 of pubkey>" as name when it has none.
ProfileMetadata parseProfile(const nostr::Event& ev);

class ProfileFetcher {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    ProfileFetcher(std::vector<std::string> defaultRelays, std::chrono::nanoseconds cacheTimeout,
                   std::shared_ptr<RelaySearch> search = nullptr, Clock now = nullptr);
    ProfileFetcher(const ProfileFetcher&) = delete;
    ProfileFetcher& operator=(const ProfileFetcher&) = delete;

    util::Result<ProfileMetadata> GetUserProfile(const std::string& pubkey);
    // The read relays of a user's relay list are chosen by whoever published it, so unless
    // this is set (nostr.allow_private_relays) only their public addresses are contacted. The
    // default relays are the operator's and never checked.
    void SetAllowPrivateRelays(bool allow) { allowPrivateRelays_.store(allow); }

private:
    util::Result<profile::RelaySet> fetchRelaySet(const std::string& pubkey);
    util::Result<ProfileMetadata> fetchProfileFromRelays(const std::string& pubkey,
                                                         const std::vector<std::string>& relays);

    std::vector<std::string> defaultRelays;
    std::shared_ptr<RelaySearch> search_;
    Clock now_;
    std::chrono::nanoseconds cacheTimeout;
    std::atomic<bool> allowPrivateRelays_{false};
    std::shared_mutex cacheMutex;  // guards cache
    std::map<std::string, CachedProfile> cache;
};


}  // namespace profile
