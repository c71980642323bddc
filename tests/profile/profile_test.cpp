/*
 * Exercises the path from a public key to a parsed profile without a network: parsing relay lists
 * and profile content, the caching fetcher, and the HTTP handler over it. Scripted searches stand
 * in for the relays and record what the fetcher asked, so a test judges caching and sharing by
 * counting searches. A fresh look-up makes two of them, kind 10002 for the author's relay list and
 * then kind 0 for the profile, and the second goes to the read relays the first one yielded. Cache
 * tests pass in their own clock and move it by hand; the concurrency test runs on real time.
 */
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "api/system_handlers.h"
#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "http_fakes.h"
#include "json/json.h"
#include "profile/profile.h"

namespace {

using namespace std::chrono_literals;
using profile::ProfileFetcher;

// Answers from canned events per kind and counts the searches.
class FakeSearch : public profile::RelaySearch {
public:
    // Keyed by kind alone: whichever author or relays a search names, it gets the same event.
    // Tests add or clear entries between look-ups to change what the relays hold.
    std::map<int, nostr::Event> events;
    std::vector<std::pair<int, std::vector<std::string>>> calls;  // kind, relays searched
    std::vector<bool> allow_private;                              // per call

    util::Result<nostr::Event> find_first(const std::vector<std::string>& relays, const nostr::Filter& f,
                                          std::chrono::milliseconds, std::chrono::milliseconds,
                                          const std::string& not_found, nostr::ConnectOptions options) override {
        // Recorded before the answer is looked up, so searches that find nothing count as well. A
        // filter without kinds makes at(0) throw and fails the test.
        calls.emplace_back(f.kinds.at(0), relays);
        allow_private.push_back(options.allow_private);
        auto it = events.find(f.kinds.at(0));
        if (it == events.end()) return util::Error(not_found);
        return it->second;
    }
};

// Sixty-four hex digits, the length the handler accepts. The first eight, abcdef01, reappear in
// the fallback name "User abcdef01".
const std::string kKey = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// Fills in only the fields the parsers under test need; the rest of the event keeps its defaults,
// so nothing here can be used to test signatures or ids.
nostr::Event event(int kind, std::string content, nostr::Tags tags = {}) {
    nostr::Event ev;
    ev.kind = kind;
    ev.pubkey = kKey;
    ev.content = std::move(content);
    ev.tags = std::move(tags);
    return ev;
}

// An "r" tag with no marker, or an empty one, counts for both directions, while "read" and "write"
// count for one. A marker outside these, such as "both", drops the relay altogether, as do an "r"
// tag without a URL and tags of another name. Order within each set follows the tags.
TEST(ParseRelaySet, Markers) {
    std::vector<std::string> defaults = {"wss://d"};
    auto set = profile::parseRelaySet(event(10002, "",
                                            {{"r", "wss://both"},
                                             {"r", "wss://r", "read"},
                                             {"r", "wss://w", "write"},
                                             {"r", "wss://empty", ""},
                                             {"r", "wss://odd", "both"},
                                             {"r"},
                                             {"p", "wss://x"}}),
                                      defaults);
    EXPECT_EQ(set.read, (std::vector<std::string>{"wss://both", "wss://r", "wss://empty"}));
    EXPECT_EQ(set.write, (std::vector<std::string>{"wss://both", "wss://w", "wss://empty"}));

    auto write_only = profile::parseRelaySet(event(10002, "", {{"r", "wss://w", "write"}}), defaults);
    EXPECT_EQ(write_only.read, defaults);
    EXPECT_EQ(write_only.write, (std::vector<std::string>{"wss://w"}));
}

// Content that isn't JSON still gives a profile, named after the key's first eight digits. The
// same fallback applies when neither name is given, but a display name alone suppresses it and
// leaves the name empty. Unknown fields such as "extra" are ignored.
TEST(ParseProfile, ContentForms) {
    struct Case {
        const char* content;
        const char* name;
        const char* display_name;
    } cases[] = {
        {"hello", "User abcdef01", ""},
        {R"({"display_name":"Dee"})", "", "Dee"},
        {R"({"about":"x"})", "User abcdef01", ""},
        {R"({"name":"Nia","display_name":"N","extra":1})", "Nia", "N"},
    };
    for (const auto& c : cases) {
        auto p = profile::parseProfile(event(0, c.content));
        EXPECT_EQ(p.name, c.name) << c.content;
        EXPECT_EQ(p.display_name, c.display_name) << c.content;
    }
    // Compares the serialised text, so both the order of the fields and the presence of an empty
    // display_name are part of what is checked.
    auto full = profile::parseProfile(
        event(0, R"({"name":"a","about":"b","picture":"c","banner":"d","website":"e","nip05":"f","lud16":"g"})"));
    EXPECT_EQ(
        profile::to_json(full).dump(),
        R"({"name":"a","display_name":"","about":"b","picture":"c","banner":"d","website":"e","nip05":"f","lud16":"g"})");
}

// A relay list that names only a write relay must send the profile search to the default relays.
// The found profile is then served from memory for 30 minutes: at 29 minutes the count stays at 2
// searches, at 31 it rises to 4 because the relay list is fetched again too.
TEST(ProfileFetcher, ReadRelaysFallbackAndCacheLifetime) {
    auto search = std::make_shared<FakeSearch>();
    search->events[10002] = event(10002, "", {{"r", "wss://w", "write"}});
    search->events[0] = event(0, R"({"name":"Nia"})");
    auto now = std::chrono::system_clock::now();
    // The clock captures now by reference, so advancing the variable ages the cache without
    // sleeping.
    ProfileFetcher f({"wss://d1", "wss://d2"}, 30min, search, [&] { return now; });

    auto p = f.GetUserProfile(kKey);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Nia");
    ASSERT_EQ(search->calls.size(), 2u);
    EXPECT_EQ(search->calls[1].first, 0);
    EXPECT_EQ(search->calls[1].second, (std::vector<std::string>{"wss://d1", "wss://d2"}));

    now += 29min;
    ASSERT_TRUE(f.GetUserProfile(kKey));
    EXPECT_EQ(search->calls.size(), 2u);
    now += 2min;
    ASSERT_TRUE(f.GetUserProfile(kKey));
    EXPECT_EQ(search->calls.size(), 4u);
}

// A miss has a shorter life than a hit. The profile appears right after the first look-up, but at
// 4 minutes the kept miss still answers; at 6 minutes it is past its 5 and two new searches find
// the profile.
TEST(ProfileFetcher, MissesAreCachedForTheirOwnTime) {
    auto search = std::make_shared<FakeSearch>();
    auto now = std::chrono::system_clock::now();
    ProfileFetcher f({"wss://d"}, {.found_ttl = 30min, .missing_ttl = 5min}, search, [&] { return now; });
    auto p = f.GetUserProfile(kKey);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "no profile found");
    EXPECT_EQ(p.error().code(), util::Errc::not_found);
    // The missing relay list falls back to the defaults for reading.
    ASSERT_EQ(search->calls.size(), 2u);
    EXPECT_EQ(search->calls[1].second, (std::vector<std::string>{"wss://d"}));
    search->events[0] = event(0, R"({"name":"Late"})");
    now += 4min;
    EXPECT_FALSE(f.GetUserProfile(kKey));
    EXPECT_EQ(search->calls.size(), 2u) << "the miss is kept";
    now += 2min;
    ASSERT_TRUE(f.GetUserProfile(kKey));
    EXPECT_EQ(search->calls.size(), 4u);
}

// Relays that never answer: every search waits out the time it is given, counting itself.
class SilentRelays : public profile::RelaySearch {
public:
    // Atomics because look-ups for different keys run find_first on this one object at the same
    // time.
    std::atomic<int> searches{0}, running{0}, most_running{0};
    std::atomic<int64_t> longest_ms{0};

    util::Result<nostr::Event> find_first(const std::vector<std::string>&, const nostr::Filter&,
                                          std::chrono::milliseconds overall, std::chrono::milliseconds per_relay,
                                          const std::string& not_found, nostr::ConnectOptions) override {
        ++searches;
        const int now_running = ++running;
        // Raises the maximum without a lock. A failed exchange reloads m with the current value,
        // so the loop ends either when this thread's number is stored or when another thread has
        // stored one at least as high.
        for (int m = most_running; now_running > m && !most_running.compare_exchange_weak(m, now_running);) {}
        for (int64_t l = longest_ms; overall.count() > l && !longest_ms.compare_exchange_weak(l, overall.count());) {}
        EXPECT_LE(per_relay, overall);
        // Sleeping for the whole budget uses up the look-up's time, so a fetcher that gave each
        // search a fresh deadline would take visibly longer. The running count drops only
        // afterwards, which keeps overlapping searches visible in most_running.
        std::this_thread::sleep_for(overall);
        --running;
        return util::Error(not_found);
    }
};

// Many askers of one key share one look-up; distinct keys past the bound are refused at once;
// every asker has its answer by the deadline.
TEST(ProfileFetcher, LookUpsAreSharedBoundedAndEndByTheirDeadline) {
    auto relays = std::make_shared<SilentRelays>();
    ProfileFetcher f({"wss://d"}, {.deadline = 400ms, .max_in_flight = 3, .max_waiting = 20}, relays);
    // Each thread writes to its own Asker and the main thread reads them only after joining, so
    // the fields need no lock. The result is optional so that an asker that never got an answer
    // can be told from one that got an error.
    struct Asker {
        std::string key;
        std::optional<ProfileFetcher::Outcome> got;
        std::chrono::steady_clock::duration took{};
    };
    // Filled completely before a thread starts: the threads hold references to the elements, and a
    // later push_back could move them.
    std::vector<Asker> askers;
    for (int i = 0; i < 30; ++i) askers.push_back({std::string(64, 'a'), {}, {}});                 // one key, 30 askers
    for (int i = 0; i < 5; ++i) askers.push_back({std::string(63, 'b') + char('0' + i), {}, {}});  // 5 keys
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    // Index 30 is the first of the distinct keys. The pause before it lets the shared look-up take
    // one of the three slots, leaving two for the five keys that follow; without it the counts
    // below would depend on scheduling.
    for (auto& a : askers) {
        // The shared key's look-up starts first.
        if (&a == &askers[30]) std::this_thread::sleep_for(50ms);
        threads.emplace_back([&] {
            a.got.emplace(f.GetUserProfile(a.key));
            a.took = std::chrono::steady_clock::now() - start;
        });
    }
    for (auto& t : threads) t.join();

    int busy = 0, missing = 0;
    for (const auto& a : askers) {
        ASSERT_TRUE(a.got && !*a.got);
        // Measured from the common start, so it includes the 50 ms pause. The limit is well above
        // the 400 ms deadline to allow for a loaded machine.
        EXPECT_LT(a.took, 1500ms) << a.key;
        if (a.got->error().code() == util::Errc::busy) ++busy;
        if (a.got->error().code() == util::Errc::not_found) ++missing;
    }
    // Three look-ups at most ran (two searches each: relay list, then profile), the rest were
    // refused: the askers of the shared key past 20 waiting, and keys past the third.
    EXPECT_LE(relays->most_running.load(), 3);
    EXPECT_LE(relays->searches.load(), 6);
    // Of 30 askers of the shared key, 20 wait and 10 are refused; of 5 distinct keys, 2 get a slot
    // and 3 are refused. That makes 13 busy and 22 not found, 35 in all.
    EXPECT_EQ(busy, 10 + 3);
    EXPECT_EQ(busy + missing, 35);
    EXPECT_LE(relays->longest_ms.load(), 400);
    // The misses are cached: asking again answers at once.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.GetUserProfile(std::string(64, 'a')));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 50ms);
}

// A relay list is anyone's to publish, so the relays it names may only be reached on public
// addresses unless the operator allows private ones; the operator's defaults are never checked.
TEST(ProfileFetcher, RelaysFromARelayListAreAddressChecked) {
    // The address rule covers a search as a whole: one listed relay that isn't a default is enough
    // to forbid private addresses for it, even with a default beside it. A list that names only
    // defaults is treated like no list at all.
    struct Case {
        const char* name;
        std::optional<nostr::Tags> relay_list;  // none: no kind 10002 event
        bool allow_private_relays;
        bool want_allow_private;  // for the kind 0 search
    } cases[] = {
        {"listed relay", nostr::Tags{{"r", "ws://10.0.0.1"}}, false, false},
        {"listed relay, private allowed", nostr::Tags{{"r", "ws://10.0.0.1"}}, true, true},
        {"listed default and other", nostr::Tags{{"r", "wss://d"}, {"r", "ws://10.0.0.1"}}, false, false},
        {"listed default only", nostr::Tags{{"r", "wss://d"}}, false, true},
        {"no relay list", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto search = std::make_shared<FakeSearch>();
        if (c.relay_list) search->events[10002] = event(10002, "", *c.relay_list);
        search->events[0] = event(0, R"({"name":"Nia"})");
        ProfileFetcher f({"wss://d"}, 30min, search);
        f.set_allow_private_relays(c.allow_private_relays);
        ASSERT_TRUE(f.GetUserProfile(kKey));
        // Exactly two calls must have been made before the indexes are used: 0 is the relay-list
        // search, 1 the profile search.
        ASSERT_EQ(search->calls.size(), 2u);
        EXPECT_TRUE(search->allow_private[0]) << "the relay list comes from the default relays";
        EXPECT_EQ(search->allow_private[1], c.want_allow_private);
    }
}

TEST(ProfileHandler, AnswersByPubkey) {
    auto search = std::make_shared<FakeSearch>();
    search->events[0] = event(0, R"({"name":"Nia","about":"<b>hi</b>"})");
    ProfileFetcher f({"wss://d"}, 30min, search);
    auto handler = api::ProfileHandler(f);
    struct Case {
        std::string pubkey;
        int status;
        std::string body;  // exact, or a prefix of the envelope
    };
    const Case cases[] = {
        {"", 400, R"({"error":{"code":400,"message":"Missing pubkey")"},
        {"abc", 400, R"({"error":{"code":400,"message":"Invalid pubkey format")"},
        {std::string(64, 'f'), 404, R"({"error":{"code":404,"message":"Profile not found")"},
    };
    // Emptied so that the well-formed key of the third case finds nothing and reaches 404. The two
    // malformed ones must be turned away with 400.
    search->events.clear();
    for (const auto& c : cases) {
        testsupport::Recorder w;
        http::Request req;
        req.method = "GET";
        req.vars["pubkey"] = c.pubkey;
        testsupport::serve(handler, w, req);
        EXPECT_EQ(w.code, c.status) << c.pubkey;
        // A match at position 0 makes this a prefix test; the expected bodies stop before the end
        // of the JSON object.
        EXPECT_EQ(w.body.rfind(c.body, 0), 0u) << w.body;
    }
    // The key asked for next has not been used on this fetcher yet, so no remembered miss stands
    // in the way of the new event.
    search->events[0] = event(0, R"({"name":"Nia","about":"<b>hi</b>"})");
    testsupport::Recorder w;
    http::Request req;
    req.method = "GET";
    req.vars["pubkey"] = kKey;
    testsupport::serve(handler, w, req);
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    auto v = json::parse(w.body);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["pubkey"], kKey);
    EXPECT_EQ((*v)["success"], true);
    EXPECT_EQ((*v)["profile"]["name"], "Nia");
    EXPECT_NE(w.body.find("\\u003cb\\u003ehi"), std::string::npos) << w.body;
}

// Refusals: too many look-ups in flight is 503 with Retry-After; one address starting look-ups
// faster than its bucket is 429, while cached answers are still given to it.
TEST(ProfileHandler, RefusesPastItsBounds) {
    auto search = std::make_shared<FakeSearch>();
    // With no slot at all, the first look-up is already refused, so no threads are needed to reach
    // the bound. The 3 s deadline is what shows up as Retry-After.
    ProfileFetcher none_in_flight({"wss://d"}, {.deadline = 3s, .max_in_flight = 0}, search);
    ProfileFetcher open({"wss://d"}, ProfileFetcher::Options{}, search);
    // Sends each request from the same address, so all of them draw on one bucket.
    auto ask = [](const http::Handler& h, const std::string& key, testsupport::Recorder& w) {
        http::Request req;
        req.method = "GET";
        req.remote_addr = "10.1.2.3:4000";
        req.vars["pubkey"] = key;
        testsupport::serve(h, w, req);
    };
    {
        testsupport::Recorder w;
        ask(api::ProfileHandler(none_in_flight), kKey, w);
        EXPECT_EQ(w.code, 503) << w.body;
        EXPECT_EQ(w.headers.get("Retry-After"), "3");
        EXPECT_TRUE(search->calls.empty());
    }
    auto handler = api::ProfileHandler(open);
    std::vector<int> codes;
    // Builds 25 different keys of 64 characters, ending in 10 to 34, so none can be answered from
    // the cache. The first 20 are looked up and missed, the remaining 5 are refused.
    for (int i = 0; i < 25; ++i) {
        testsupport::Recorder w;
        ask(handler, std::string(62, 'e') + std::to_string(10 + i), w);
        codes.push_back(w.code);
        if (w.code == 429) {
            EXPECT_EQ(w.headers.get("Retry-After"), "1");
        }
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 404), 20);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 429), 5);
    testsupport::Recorder cached;
    // The key ending in 10 was the first one asked, so its miss is remembered although the bucket
    // is used up.
    ask(handler, std::string(62, 'e') + "10", cached);
    EXPECT_EQ(cached.code, 404) << "a cached miss is answered past the rate";
}

}  // namespace
