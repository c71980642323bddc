/*
 * Writes log text to standard error or standard output one whole line at a time. Each writer
 * builds its complete string first and takes the shared mutex only to write and flush it, so lines
 * from different threads do not mix.
 */
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace logx {
namespace {
std::mutex mu;  // serializes whole lines on both streams
}

// The environment is read on the first call only; changing the variable later has no effect.
bool debug_enabled() {
    static const bool kOn = [] {
        const char* v = std::getenv("QUENLOW_LOG");
        return v != nullptr && std::string_view(v) == "debug";
    }();
    return kOn;
}

void line(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out(prefix);
    out += text;
    if (out.empty() || out.back() != '\n') out += '\n';
    std::lock_guard lock(mu);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void printed(std::string_view text) {
    std::string out(text);
    if (out.empty() || out.back() != '\n') out += '\n';
    std::lock_guard lock(mu);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace logx
