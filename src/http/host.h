// The authority a client names in Host or X-Forwarded-Host, checked before it goes into links
// other machines will use (torrents, magnets, web seeds, events).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// A host name (letters, digits and hyphens in dot-separated labels of 1 to 63 characters, at
// most 253 in all, a trailing dot allowed), a dotted IPv4 address or a bracketed IPv6 address,
// each with an optional decimal port 1 to 65535. Anything else (blanks, slashes, user-info,
// percent escapes, empty labels, over-long text) is refused. The result is the authority in
// lower case, as it may be written after "scheme://".
std::optional<std::string> parse_host_authority(std::string_view text);

// "http" or "https" (any case, surrounding blanks ignored), in lower case; nullopt otherwise.
std::optional<std::string> parse_scheme(std::string_view text);

// The origin ("scheme://authority") of an Origin header or of an absolute URL such as a
// Referer: an http or https scheme, an authority ParseHostAuthority accepts and anything after
// the first '/', '?' or '#' dropped. Lower case, the scheme's default port left out, so two
// spellings of one origin compare equal. nullopt for "null", other schemes and bad hosts.
std::optional<std::string> parse_origin(std::string_view text);

}  // namespace http
