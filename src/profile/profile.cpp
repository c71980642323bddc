/*
 * Looks up Nostr user profiles on relays and caches the outcome, misses included. Start answers
 * from the cache, joins a look-up already running for the same key, or hands the caller a job to
 * run; the job calls lookup, which finds the user's relay list, then searches the relays it names
 * for the profile, and finish passes the result to everyone waiting. The cache and the table of
 * running look-ups are guarded by mu_, which is not held during relay searches or callbacks.
 * GetUserProfile is the blocking form of the same path.
 */
#include "profile/profile.h"

#include <algorithm>
#include <future>
#include <mutex>

#include "log/log.h"

namespace profile {
namespace {

using Steady = std::chrono::steady_clock;

// Asks the relays one after another and returns the first event received, so the order of the list
// is the order of preference. A relay that cannot be reached, refuses the subscription or gives no
// event in time is passed over, and its own error is not reported; the caller gets not_found's
// text when none delivers.
class NostrRelaySearch : public RelaySearch {
public:
    util::Result<nostr::Event> find_first(const std::vector<std::string>& relays, const nostr::Filter& filter,
                                          std::chrono::milliseconds overall, std::chrono::milliseconds per_relay,
                                          const std::string& not_found, nostr::ConnectOptions options) override {
        const auto deadline = Steady::now() + overall;
        for (const auto& url : relays) {
            if (Steady::now() >= deadline) break;
            // One relay's limit covers connecting, subscribing and waiting together, and never
            // reaches past the overall deadline.
            const auto relay_deadline = std::min(deadline, Steady::now() + per_relay);
            auto relay = nostr::Relay::connect(url, relay_deadline, options);
            if (!relay) continue;
            auto sub = (*relay)->subscribe({filter});
            if (!sub) {
                (*relay)->Close();
                continue;
            }
            auto got = (*sub)->next(relay_deadline);
            (*sub)->Close();
            (*relay)->Close();
            if (got.status == nostr::SubscriptionQueue::Status::event) return std::move(got.event);
        }
        return util::Error(not_found);
    }
};

// A missing key and a value that is not a string both give an empty string, so one odd field does
// not spoil the rest of a profile.
std::string member(const json::Value& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::shared_ptr<RelaySearch> new_nostr_relay_search() { return std::make_shared<NostrRelaySearch>(); }

// Fields the profile lacks are written as empty strings, so a reader finds all the keys each time.
json::Ordered to_json(const ProfileMetadata& p) {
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

RelaySet parseRelaySet(const nostr::Event& ev, const std::vector<std::string>& defaults) {
    RelaySet set;
    for (const auto& t : ev.tags) {
        if (t.size() < 2 || t[0] != "r") continue;
        // A relay tag without a marker serves both directions. An empty marker is treated alike
        // below, while an unknown one adds the relay to neither list.
        if (t.size() == 2) {
            set.read.push_back(t[1]);
            set.write.push_back(t[1]);
            continue;
        }
        const std::string& marker = t[2];
        if (marker == "read" || marker.empty()) set.read.push_back(t[1]);
        if (marker == "write" || marker.empty()) set.write.push_back(t[1]);
    }
    // Each direction falls back on its own: a user who lists only write relays keeps them and is
    // read from the defaults.
    if (set.read.empty()) set.read = defaults;
    if (set.write.empty()) set.write = defaults;
    return set;
}

// Always yields a profile. Content that does not parse, or is no JSON object, gives one with only
// the fallback name, such as "User 3bf0c63f" from the key's first eight characters.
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
    // A display name alone is enough; name then stays empty and the fallback is not used.
    if (p.name.empty() && p.display_name.empty()) p.name = fallback;
    return p;
}

// An empty search or clock selects the real relays and the system clock, so only callers that want
// to replace them pass one.
ProfileFetcher::ProfileFetcher(std::vector<std::string> relays, Options options, std::shared_ptr<RelaySearch> search,
                               Clock now)
    : defaultRelays(std::move(relays)), options_(options),
      search_(search ? std::move(search) : new_nostr_relay_search()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

// The timeout here is how long a found profile stays cached, not a limit on the search; the other
// options keep their defaults.
ProfileFetcher::ProfileFetcher(std::vector<std::string> relays, std::chrono::nanoseconds timeout,
                               std::shared_ptr<RelaySearch> search, Clock now)
    : ProfileFetcher(std::move(relays), Options{.found_ttl = timeout}, std::move(search), std::move(now)) {}

// The caller holds mu_. An expired entry is removed when it is asked for, and nullopt means
// nothing is known, which differs from a remembered miss: that comes back as a not_found error.
std::optional<ProfileFetcher::Outcome> ProfileFetcher::cached_locked(const std::string& pubkey,
                                                                     std::chrono::system_clock::time_point now) {
    auto it = cache_.find(pubkey);
    if (it == cache_.end()) return std::nullopt;
    if (now >= it->second.until) {
        cache_.erase(it);
        return std::nullopt;
    }
    if (!it->second.found) return Outcome(util::Error(util::Errc::not_found, "no profile found"));
    return Outcome(it->second.found->Profile);
}

void ProfileFetcher::store_locked(const std::string& pubkey, CachedOutcome entry,
                                  std::chrono::system_clock::time_point now) {
    // Replacing an entry does not enlarge the cache, so only a new key makes room. Expired entries
    // go first; if that frees nothing, the container's first entry is dropped, whatever its age.
    if (cache_.size() >= options_.max_cached && !cache_.contains(pubkey)) {
        std::erase_if(cache_, [&](const auto& kv) { return now >= kv.second.until; });
        if (cache_.size() >= options_.max_cached) cache_.erase(cache_.begin());
    }
    cache_[pubkey] = std::move(entry);
}

// Reads the cache only; a miss starts no look-up.
std::optional<ProfileFetcher::Outcome> ProfileFetcher::cached(const std::string& pubkey) {
    std::lock_guard lock(mu_);
    return cached_locked(pubkey, now_());
}

// Returns a job only to the asker who opens a look-up; a null result means done was called already
// or will be called by the running one. Whoever receives a job has to run it or call abandon,
// since until then the key stays in flights_ and later askers merely queue behind it.
std::function<void()> ProfileFetcher::Start(const std::string& pubkey, Done done) {
    std::optional<Outcome> now_known;
    {
        std::lock_guard lock(mu_);
        if (auto hit = cached_locked(pubkey, now_())) {
            now_known = std::move(hit);
        } else if (auto f = flights_.find(pubkey); f != flights_.end()) {
            // The list includes the asker who opened the look-up, so that one counts towards
            // max_waiting too.
            if (f->second.size() < options_.max_waiting) {
                f->second.push_back(std::move(done));
                return nullptr;
            }
            now_known = Outcome(util::Error(util::Errc::busy, "too many profile look-ups in flight"));
        } else if (flights_.size() >= options_.max_in_flight) {
            now_known = Outcome(util::Error(util::Errc::busy, "too many profile look-ups in flight"));
        } else {
            // The entry in flights_ is what marks the look-up as running. It is made under the
            // same lock as the cache check, so two askers at once cannot both get a job for one
            // key.
            flights_[pubkey].push_back(std::move(done));
            // The deadline runs from the first ask, however long the job waits to run.
            return [this, pubkey, deadline = Steady::now() + options_.deadline] {
                // Whatever happens, the askers waiting on this look-up hear of it.
                std::optional<Outcome> outcome;
                try {
                    outcome.emplace(lookup(pubkey, deadline));
                } catch (const std::exception& e) {
                    outcome.emplace(util::Error(std::string("profile look-up failed: ") + e.what()));
                }
                // lookup has stored its outcome in the cache by now. Removing the flight only
                // afterwards means that an asker arriving in between finds either the one or the
                // other and does not search again.
                finish(pubkey, *outcome);
            };
        }
    }
    // Called after mu_ is released, so the callback may itself use the fetcher.
    done(*now_known);
    return nullptr;
}

// For a job that will not be run: those waiting hear "busy" and the key is free for a new attempt.
// Nothing goes into the cache, because nothing was searched.
void ProfileFetcher::abandon(const std::string& pubkey) {
    std::vector<Done> waiting;
    {
        std::lock_guard lock(mu_);
        auto f = flights_.find(pubkey);
        if (f == flights_.end()) return;
        waiting = std::move(f->second);
        flights_.erase(f);
    }
    const Outcome busy(util::Error(util::Errc::busy, "too many profile look-ups in flight"));
    for (auto& d : waiting) d(busy);
}

void ProfileFetcher::finish(const std::string& pubkey, const Outcome& outcome) {
    std::vector<Done> waiting;
    {
        std::lock_guard lock(mu_);
        auto f = flights_.find(pubkey);
        if (f != flights_.end()) {
            // The callbacks are moved out under the lock and called without it. If abandon already
            // took the entry, the list stays empty and nobody is told twice.
            waiting = std::move(f->second);
            flights_.erase(f);
        }
    }
    for (auto& d : waiting) d(outcome);
}

ProfileFetcher::Outcome ProfileFetcher::GetUserProfile(const std::string& pubkey) {
    std::promise<Outcome> got;
    auto result = got.get_future();
    auto job = Start(pubkey, [&got](const Outcome& o) { got.set_value(o); });
    // The first asker runs the look-up on its own thread; a later one blocks until the running job
    // finishes. It must therefore not be called on the thread that still has to run the job for
    // the same key.
    if (job) job();
    return result.get();
}

ProfileFetcher::Outcome ProfileFetcher::lookup(const std::string& pubkey, Steady::time_point deadline) {
    // A job that waited in the pool past its deadline has searched nothing: no miss to keep.
    if (Steady::now() >= deadline) return util::Error(util::Errc::busy, "too many profile look-ups in flight");
    const std::string short_key = pubkey.substr(0, 8);
    RelaySet relays;
    // The relay list gets half the time left at most, so the profile search always has some.
    if (auto set = fetchRelaySet(pubkey, Steady::now() + (deadline - Steady::now()) / 2); set) {
        relays = std::move(*set);
    } else {
        logx::logf("Failed to fetch relay set for {}: {}", short_key, set.error().message());
        relays = {defaultRelays, defaultRelays};
    }
    // The profile search may use all the time left. With 10 seconds in total, the relay list gets
    // 5 at most; if it takes 2, 8 remain here.
    auto prof = fetchProfileFromRelays(pubkey, relays.read, deadline);
    // Read after the search, so an entry's lifetime starts when the answer is known and slow
    // relays do not shorten it.
    const auto now = now_();
    std::lock_guard lock(mu_);
    // A failed search is remembered as well, for missing_ttl, so that repeated requests for an
    // unknown key do not each go to the relays.
    if (!prof) {
        logx::logf("Failed to fetch profile for {}: {}", short_key, prof.error().message());
        store_locked(
            pubkey,
            {std::nullopt, now + std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.missing_ttl)},
            now);
        return util::Error(util::Errc::not_found, prof.error().message());
    }
    store_locked(pubkey,
                 {CachedProfile{*prof, std::move(relays), now},
                  now + std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.found_ttl)},
                 now);
    return prof;
}

namespace {

// A deadline already past gives zero, not a negative duration.
std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// A relay that never answers takes its share of the time, not all of it; a second at least.
std::chrono::milliseconds per_relay(std::chrono::milliseconds overall, std::size_t relays) {
    // With 6000 ms and 3 relays each gets 2000 ms. With 12 relays the share of 500 is raised to
    // 1000, so six silent ones use up the time and the rest are not asked. The divisor is at least
    // 1 for an empty list.
    const auto share = overall / static_cast<int64_t>(std::max<std::size_t>(1, relays));
    return std::min(overall, std::max(share, std::chrono::milliseconds(1000)));
}

}  // namespace

util::Result<RelaySet> ProfileFetcher::fetchRelaySet(const std::string& pubkey, Steady::time_point deadline) {
    // Kind 10002 is the relay list event of NIP-65. It is looked for on the default relays alone,
    // which were given to the constructor; that is why private addresses are allowed here.
    nostr::Filter f{.authors = {pubkey}, .kinds = {10002}, .limit = 1};
    const auto overall = left(deadline);
    auto ev = search_->find_first(defaultRelays, f, overall, per_relay(overall, defaultRelays.size()),
                                  "no relay set found", {.allow_private = true});
    if (!ev) return ev.error();
    return parseRelaySet(*ev, defaultRelays);
}

util::Result<ProfileMetadata> ProfileFetcher::fetchProfileFromRelays(const std::string& pubkey,
                                                                     const std::vector<std::string>& relays,
                                                                     Steady::time_point deadline) {
    nostr::Filter f{.authors = {pubkey}, .kinds = {0}, .limit = 1};
    // These relays may come from an event the user published, so private addresses are allowed
    // only when every one of them is also a default, or when the setting permits it. One foreign
    // relay in the list withdraws the permission for all of them, defaults included.
    const bool defaults_only = std::all_of(relays.begin(), relays.end(), [&](const std::string& r) {
        return std::find(defaultRelays.begin(), defaultRelays.end(), r) != defaultRelays.end();
    });
    const auto overall = left(deadline);
    auto ev = search_->find_first(relays, f, overall, per_relay(overall, relays.size()), "no profile found",
                                  {.allow_private = defaults_only || allow_private_relays_.load()});
    if (!ev) return ev.error();
    return parseProfile(*ev);
}

}  // namespace profile
