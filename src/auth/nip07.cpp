/*
 * Checks a login made with an event the client signed itself, and holds the event checks that the
 * NIP-46 login shares. ValidateNIP07 parses the JSON, runs check_event for age and signature,
 * matches the challenge tag and then spends the challenge; the result is the event's pubkey. The
 * challenge must have been recorded beforehand.
 */
#include <ctime>

#include <fmt/chrono.h>

#include "auth/auth.h"
#include "log/log.h"

namespace auth {
namespace {

// A time as date, time, zone offset and zone name, in local time.
std::string describe_time(int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // localtime_r fills the caller's tm, where localtime would share one static buffer between
    // threads.
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return buf;
}

}  // namespace

NostrAuth::NostrAuth(std::shared_ptr<storage::SessionStore> sessions, Clock now)
    : sessions_(std::move(sessions)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

util::Status NostrAuth::check_event(const nostr::Event& ev) {
    if (ev.kind != 22242 && ev.kind != 27235)
        logx::logf("Warning: Non-standard auth event kind {}, accepting anyway", ev.kind);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
    // Both limits are inclusive: with now at 1000, created_at may be from 400 to 1120.
    if (now - ev.created_at > 10 * 60) return util::Error("event too old: " + describe_time(ev.created_at));
    if (ev.created_at > now + 2 * 60) return util::Error("event from future: " + describe_time(ev.created_at));
    auto verified = nostr::verify_signature(ev);
    if (!verified) return util::Error("invalid signature: " + verified.error().message());
    if (!*verified) return util::Error("invalid signature: it does not sign this event");
    return util::ok();
}

util::Result<std::string> NostrAuth::ValidateNIP07(std::string_view auth_event_json) {
    // With exceptions off, bad input comes back as a discarded value.
    auto j = nlohmann::json::parse(auth_event_json, nullptr, false);
    if (j.is_discarded()) return util::wrap("invalid auth event JSON", util::Error("invalid JSON"));
    if (!j.is_object()) return util::wrap("invalid auth event JSON", util::Error("auth event is not an object"));
    std::string claimed;
    if (auto it = j.find("challenge"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return util::wrap("invalid auth event JSON", util::Error("challenge is not a string"));
        claimed = it->get<std::string>();
    }
    auto it = j.find("event");
    if (it == j.end() || it->is_null()) return util::Error("missing event in auth data");
    auto ev = nostr::event_from_json(*it);
    if (!ev) return util::wrap("invalid auth event JSON", ev.error());
    if (auto st = check_event(*ev); !st) return st.error();

    std::string challenge = nostr::first_tag_value(ev->tags, "challenge");
    bool has_tag = false;
    for (const auto& t : ev->tags) has_tag = has_tag || (t.size() >= 2 && t[0] == "challenge");
    // The event must carry the tag itself; the outer challenge field is unsigned and optional, and
    // is compared only when it is not empty.
    if (!has_tag || (!claimed.empty() && claimed != challenge)) return util::Error("challenge mismatch");
    // Taken after the other checks, so an event that fails one of them does not use up the
    // challenge.
    auto taken = take_challenge(challenge);
    if (!taken) return taken.error();
    if (!*taken) return util::Error("challenge mismatch");
    return ev->pubkey;
}

}  // namespace auth
