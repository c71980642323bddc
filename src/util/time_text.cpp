/*
 * Formats a time in the local zone through the C library, then reshapes the numeric offset at the
 * end.
 */
#include "util/time_text.h"

#include <ctime>

namespace util {

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s(buf, n);
    // The %z offset comes without a colon: +0200 becomes +02:00, +0000 becomes Z.
    if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) {
        if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
        s.insert(s.size() - 2, ":");
    }
    return s;
}

}  // namespace util
