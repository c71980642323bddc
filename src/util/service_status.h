// Which of the process's services failed to start ("gateway", "blossom", "dht"), for the
// health and statistics reports. Written at start-up, read by handlers; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace util {

void mark_service_down(const std::string& name);
bool service_down(const std::string& name);
std::vector<std::string> services_down();

}  // namespace util
