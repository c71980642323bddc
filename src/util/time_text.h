// Times as text for answers that show them to people.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace util {

// RFC 3339 in the local zone, "Z" for UTC: "2006-01-02T15:04:05+02:00".
std::string local_rfc3339(std::chrono::system_clock::time_point t);

// The time of these UTC calendar fields (month 1-12, day 1-31, second up to 60); nullopt for
// fields out of range or a year the clock cannot hold (it counts nanoseconds in 64 bits).
std::optional<std::chrono::system_clock::time_point> utc_time(int year, int month, int day, int hour, int minute,
                                                              int second);

}  // namespace util
