/*
 * Builds the raw, hex and percent-encoded identifiers that the tracker tests send and compare.
 */
#include "tracker_support.h"

#include <fmt/format.h>

#include "crypto/hash.h"

namespace tracker::testing {

std::string escape_all(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("%{:02X}", c);
    return out;
}

std::string bytes20(int n) {
    // Eight prefix characters plus twelve zero-padded digits make 20 bytes.
    std::string s = fmt::format("-TT0001-{:012d}", n);
    return s.substr(0, 20);
}

std::string hex(const std::string& raw) { return crypto::to_hex(raw); }

}  // namespace tracker::testing
