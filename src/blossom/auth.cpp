/*
 * Decodes and checks the signed event in a Blossom Authorization header. verify_authorization runs
 * parse_authorization, which goes from header to base64 to event, and then check_authorization,
 * which tests kind, id, signature, action and times. Nothing here keeps state, so refusing a
 * second use of an event and matching the blob hash with has_blob_tag are left to the caller.
 */
#include "blossom/auth.h"

#include <charconv>
#include <optional>

#include "http/http.h"
#include "nostr/nip44.h"

namespace blossom {
namespace {

// Clients send the event in either base64 alphabet, with or without '=' padding; this brings
// it to the padded standard form the decoder reads.
std::optional<std::string> standard_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '-')
            out += '+';
        else if (c == '_')
            out += '/';
        else
            out += c;
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    // Base64 characters hold 6 bits, so a single one left over cannot make a byte: 5 characters
    // are refused, while 6 get two '=' and 7 get one.
    if (out.size() % 4 == 1) return std::nullopt;
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::optional<int64_t> parse_unix(std::string_view s) {
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number: "12a" stops early and fails, a value past int64 sets ec,
    // and "-5" is accepted.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

util::Result<nostr::Event> parse_authorization(std::string_view header) {
    if (header.size() > kMaxAuthHeader) return util::Error("authorization header too large");
    constexpr std::string_view kScheme = "Nostr ";
    // kScheme includes the space, so "nostr abc" passes and "Nostr" alone does not.
    if (header.size() < kScheme.size() || !http::iequals(header.substr(0, kScheme.size()), kScheme))
        return util::Error("authorization scheme must be Nostr");
    std::string_view payload = header.substr(kScheme.size());
    while (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    while (!payload.empty() && payload.back() == ' ') payload.remove_suffix(1);
    auto padded = standard_base64(payload);
    // An empty payload comes out of standard_base64 as an empty string, not nullopt, so it needs
    // its own test.
    if (!padded || payload.empty()) return util::Error("invalid base64 in authorization");
    auto raw = nostr::nip44::base64_decode(*padded);
    if (!raw) return util::Error("invalid base64 in authorization");
    auto ev = nostr::parse_event(*raw);
    if (!ev) return util::Error("invalid authorization event: " + ev.error().message());
    return ev;
}

util::Status check_authorization(const nostr::Event& ev, std::string_view action, int64_t now) {
    if (ev.kind != kAuthEventKind) return util::Error("wrong authorization kind");
    // The id is recomputed from the event, so a caller that remembers used ids can rely on it to
    // stand for this content.
    if (ev.id != nostr::compute_id(ev)) return util::Error("invalid authorization id");
    auto sig = nostr::verify_signature(ev);
    if (!sig || !*sig) return util::Error("invalid authorization signature");
    bool for_action = false;
    for (const auto& t : ev.tags)
        if (t.size() >= 2 && t[0] == "t" && t[1] == action) for_action = true;
    if (!for_action) return util::Error("authorization is not for " + std::string(action));
    auto expiration = authorization_expiration(ev);
    if (!expiration) return util::Error("authorization has no expiration");
    // An expiration equal to now has already passed: with now at 1000 it must be 1001 or later,
    // while created_at may reach 1060.
    if (*expiration <= now) return util::Error("authorization expired");
    if (ev.created_at > now + kAuthClockSkew) return util::Error("authorization created in the future");
    return util::ok();
}

bool has_blob_tag(const nostr::Event& ev, std::string_view sha256) {
    for (const auto& t : ev.tags)
        if (t.size() >= 2 && t[0] == "x" && t[1] == sha256) return true;
    return false;
}

util::Result<nostr::Event> verify_authorization(std::string_view header, std::string_view action, int64_t now) {
    auto ev = parse_authorization(header);
    if (!ev) return ev.error();
    if (auto s = check_authorization(*ev, action, now); !s) return s.error();
    return ev;
}

std::optional<int64_t> authorization_expiration(const nostr::Event& ev) {
    return parse_unix(nostr::first_tag_value(ev.tags, "expiration"));
}

}  // namespace blossom
