// Which of the process's services failed to start ("gateway", "blossom", "dht"), and which of
// the parts it depends on fail their periodic check now ("database", "data directory"), for
// the health and statistics reports. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace util {

void mark_service_down(const std::string& name);
void mark_service_up(const std::string& name);
bool service_down(const std::string& name);
std::vector<std::string> services_down();

}  // namespace util
