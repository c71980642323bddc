/*
 * Turns clock times into local RFC 3339 text and UTC calendar fields into clock times; neither
 * function depends on the other.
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
    // strftime's %z gives the offset without a colon, so "+0200" becomes "+02:00" here and "+0000"
    // becomes "Z".
    if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) {
        if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
        s.insert(s.size() - 2, ":");
    }
    return s;
}

std::optional<std::chrono::system_clock::time_point> utc_time(int year, int month, int day, int hour, int minute,
                                                              int second) {
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC whatever the local zone, and carries second 60 into the next
    // minute.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace util
