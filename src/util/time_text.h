// Times as text for answers that show them to people.
#pragma once

#include <chrono>
#include <string>

namespace util {

// RFC 3339 in the local zone, "Z" for UTC: "2006-01-02T15:04:05+02:00".
std::string local_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace util
