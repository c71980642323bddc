// Secret keys as people and files hold them, and the gateway's own key kept across restarts.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace nostr {

// A secret key written as 64 hexadecimal characters or as an nsec, surrounding white space
// ignored; the key as 64 lower-case hex. Errors: "not a secret key (want 64 hex characters or
// an nsec)", "invalid nsec: <cause>", "not a valid secp256k1 secret key". The text itself is never
// quoted in an error.
util::Result<std::string> parse_secret_key(std::string_view text);

// The gateway's signing key from path; when the file does not exist, a fresh key is written
// there first (mode 0600, created exclusively so two starts agree on one key). A file that
// holds something else is an error ("gateway key file <path>: <cause>"), never replaced.
util::Result<std::string> load_or_create_key(const std::string& path);

}  // namespace nostr
