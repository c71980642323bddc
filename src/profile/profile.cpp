/*
 * Finds a user's profile by asking relays in two steps and caches the result. GetUserProfile first
 * looks in the cache, then fetches the user's relay list from the default relays, then the
 * metadata from the list's read relays. Both steps go through RelaySearch, whose implementation
 * here tries relays in turn until one returns an event. The parsers turn events into structs and
 * fill gaps with defaults, so odd content yields a usable result instead of an error.
 */
#include "profile/profile.h"

#include <algorithm>
#include <mutex>

#include "log/log.h"

namespace profile {
namespace {

using Steady = std::chrono::steady_clock;

// Asks relays strictly one after another. A relay that cannot be reached, refuses the subscription
// or yields no event is passed over without its own error; the caller sees only notFound.
class NostrRelaySearch : public RelaySearch {
public:
    util::Result<nostr::Event> FindFirst(const std::vector<std::string>& relays,
                                         const nostr::Filter& filter,
                                         std::chrono::milliseconds overall,
                                         std::chrono::milliseconds perRelay,
                                         const std::string& notFound,
                                         nostr::ConnectOptions options) override {
        const auto deadline = Steady::now() + overall;
        for (const auto& url : relays) {
            if (Steady::now() >= deadline) break;
            // One deadline covers connecting and waiting for the event, and it never passes the
            // overall one. With 10 s overall and 5 s per relay, two relays that use up their time
            // leave none for a third.
            const auto relay_deadline = std::min(deadline, Steady::now() + perRelay);
            auto relay = nostr::Relay::Connect(url, relay_deadline, options);
            if (!relay) continue;
            auto sub = (*relay)->Subscribe({filter});
            if (!sub) {
                (*relay)->Close();
                continue;
            }
            auto got = (*sub)->Next(relay_deadline);
            (*sub)->Close();
            (*relay)->Close();
            // The first event ends the search; the remaining relays are not asked.
            if (got.status == nostr::SubscriptionQueue::Status::event) return std::move(got.event);
        }
        return util::Error(notFound);
    }
};

// A missing key and a value that is not a string both give "", so one badly typed field does not
// spoil the rest of the profile.
std::string member(const json::Value& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::shared_ptr<RelaySearch> NewNostrRelaySearch() { return std::make_shared<NostrRelaySearch>(); }

json::Ordered ToJSON(const ProfileMetadata& p) {
    json::Ordered j;
    j["name"] = p.name;
    j["display_name"] = p.display_name;
    j["about"] = p.about;
    j["picture"] = p.picture;
    j["banner"] = p.banner;
    j["website"] = p.website;
    j["nip05"] = p.nip05;
    j["lud16"] = p.lud16;
    return j;
}

// ["r", url] counts for both reading and writing, as does an empty marker; "read" or "write" puts
// the URL in that list alone. Tags with another marker add nothing.
RelaySet parseRelaySet(const nostr::Event& ev, const std::vector<std::string>& defaults) {
    RelaySet set;
    for (const auto& t : ev.tags) {
        if (t.size() < 2 || t[0] != "r") continue;
        if (t.size() == 2) {
            set.read.push_back(t[1]);
            set.write.push_back(t[1]);
            continue;
        }
        const std::string& marker = t[2];
        if (marker == "read" || marker.empty()) set.read.push_back(t[1]);
        if (marker == "write" || marker.empty()) set.write.push_back(t[1]);
    }
    // Each list falls back on its own: a user who names only write relays is read from the
    // defaults.
    if (set.read.empty()) set.read = defaults;
    if (set.write.empty()) set.write = defaults;
    return set;
}

// Does not fail: content that is not a JSON object gives a profile with only the fallback name.
ProfileMetadata parseProfile(const nostr::Event& ev) {
    ProfileMetadata p;
    const std::string fallback = "User " + ev.pubkey.substr(0, 8);
    auto j = json::parse(ev.content);
    if (!j || !j->is_object()) {
        logx::logf("Failed to parse profile content: {}",
                   j ? std::string("content is not a JSON object") : j.error().message());
        p.name = fallback;
        return p;
    }
    p.name = member(*j, "name");
    p.display_name = member(*j, "display_name");
    p.about = member(*j, "about");
    p.picture = member(*j, "picture");
    p.banner = member(*j, "banner");
    p.website = member(*j, "website");
    p.nip05 = member(*j, "nip05");
    p.lud16 = member(*j, "lud16");
    // A display_name alone is enough, and name then stays empty.
    if (p.name.empty() && p.display_name.empty()) p.name = fallback;
    return p;
}

// A null search or clock is replaced by the real one, so the other methods call both without
// checking.
ProfileFetcher::ProfileFetcher(std::vector<std::string> relays, std::chrono::nanoseconds timeout,
                               std::shared_ptr<RelaySearch> search, Clock now)
    : defaultRelays(std::move(relays)),
      search_(search ? std::move(search) : NewNostrRelaySearch()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      cacheTimeout(timeout) {}

// The two searches are bounded at 10 s and 15 s, so a caller can wait for their sum on a cache
// miss.
util::Result<ProfileMetadata> ProfileFetcher::GetUserProfile(const std::string& pubkey) {
    {
        std::shared_lock lock(cacheMutex);
        auto it = cache.find(pubkey);
        // The age must be strictly below the timeout, so a timeout of zero turns every lookup into
        // a fetch. The profile is copied out while the shared lock is held.
        if (it != cache.end() && now_() - it->second.FetchedAt < cacheTimeout) return it->second.Profile;
    }
    const std::string short_key = pubkey.substr(0, 8);
    RelaySet relays;
    // A missing relay list is not fatal: the defaults then serve for both reading and writing.
    if (auto set = fetchRelaySet(pubkey); set) {
        relays = std::move(*set);
    } else {
        logx::logf("Failed to fetch relay set for {}: {}", short_key, set.error().message());
        relays = {defaultRelays, defaultRelays};
    }
    auto prof = fetchProfileFromRelays(pubkey, relays.read);
    // Failures are not cached, so the next call asks the relays again. An expired entry stays in
    // the map but is not served in place of the error.
    if (!prof) {
        logx::logf("Failed to fetch profile for {}: {}", short_key, prof.error().message());
        return prof.error();
    }
    // Taken only after the network work. Two callers missing on the same key may therefore both
    // fetch, and the later one overwrites the entry.
    std::unique_lock lock(cacheMutex);
    cache[pubkey] = CachedProfile{*prof, std::move(relays), now_()};
    return prof;
}

util::Result<RelaySet> ProfileFetcher::fetchRelaySet(const std::string& pubkey) {
    nostr::Filter f{.authors = {pubkey}, .kinds = {10002}, .limit = 1};
    auto ev = search_->FindFirst(defaultRelays, f, std::chrono::seconds(10), std::chrono::seconds(5),
                                 "no relay set found", {.allow_private = true});
    if (!ev) return ev.error();
    return parseRelaySet(*ev, defaultRelays);
}

util::Result<ProfileMetadata> ProfileFetcher::fetchProfileFromRelays(
    const std::string& pubkey, const std::vector<std::string>& relays) {
    nostr::Filter f{.authors = {pubkey}, .kinds = {0}, .limit = 1};
    // Compared as exact strings, so a default relay spelled with an extra trailing slash counts as
    // foreign. One foreign URL ends the exemption for the whole search unless allowPrivateRelays_
    // is set.
    const bool defaults_only = std::all_of(relays.begin(), relays.end(), [&](const std::string& r) {
        return std::find(defaultRelays.begin(), defaultRelays.end(), r) != defaultRelays.end();
    });
    auto ev = search_->FindFirst(relays, f, std::chrono::seconds(15), std::chrono::seconds(5), "no profile found",
                                 {.allow_private = defaults_only || allowPrivateRelays_.load()});
    if (!ev) return ev.error();
    return parseProfile(*ev);
}

}  // namespace profile
