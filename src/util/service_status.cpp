/*
 * Keeps one process-wide list of the names reported as down, behind a single mutex; marking adds a
 * name once, clearing removes it, and readers get a copy or a yes or no.
 */
#include "util/service_status.h"

#include <algorithm>
#include <mutex>

namespace util {
namespace {
std::mutex mu;  // guards down
std::vector<std::string> down;
}  // namespace

void mark_service_down(const std::string& name) {
    std::lock_guard lock(mu);
    if (std::find(down.begin(), down.end(), name) == down.end()) down.push_back(name);
}

void mark_service_up(const std::string& name) {
    std::lock_guard lock(mu);
    // Clearing a name that is not listed changes nothing.
    down.erase(std::remove(down.begin(), down.end(), name), down.end());
}

bool service_down(const std::string& name) {
    std::lock_guard lock(mu);
    return std::find(down.begin(), down.end(), name) != down.end();
}

std::vector<std::string> services_down() {
    std::lock_guard lock(mu);
    return down;
}

}  // namespace util
