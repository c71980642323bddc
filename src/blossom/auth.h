// Authorization of Blossom requests: a kind 24242 Nostr event signed by the caller, sent as
// "Authorization: Nostr <base64 of the event JSON>". Pure functions over the header text and
// the time; the caller checks the blob hash once it knows it (HasBlobTag).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.h"
#include "util/result.h"

namespace blossom {

inline constexpr int kAuthEventKind = 24242;
// Longest Authorization header read; an event that needs more is refused unread.
inline constexpr std::size_t kMaxAuthHeader = 16 * 1024;
// How far created_at may lie ahead of the server's clock (clients' clocks drift a little).
inline constexpr int64_t kAuthClockSkew = 60;

// Decodes "Nostr <base64>" (standard or URL-safe alphabet, padded or not) into an event.
// Errors, used as the X-Reason of the refusal: "authorization header too large",
// "authorization scheme must be Nostr", "invalid base64 in authorization",
// "invalid authorization event: <text>".
util::Result<nostr::Event> parse_authorization(std::string_view header);

// Checks what does not depend on the body: kind 24242, the id and the signature, a "t" tag
// equal to action, an "expiration" tag after now and created_at not after now (give or
// take kAuthClockSkew). Errors: "wrong authorization kind", "invalid authorization id",
// "invalid authorization signature", "authorization is not for <text>", "authorization has no
// expiration", "authorization expired", "authorization created in the future".
util::Status check_authorization(const nostr::Event& ev, std::string_view action, int64_t now);

// The event's "expiration" tag, Unix seconds; std::nullopt without a valid one.
std::optional<int64_t> authorization_expiration(const nostr::Event& ev);

// True when one of the event's "x" tags names the blob hash (lower-case hex).
bool has_blob_tag(const nostr::Event& ev, std::string_view sha256);

// ParseAuthorization and CheckAuthorization together: the event when both pass.
util::Result<nostr::Event> verify_authorization(std::string_view header, std::string_view action, int64_t now);

}  // namespace blossom
