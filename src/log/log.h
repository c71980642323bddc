// The process logger: lines to standard error prefixed with the local date and time
// ("2006/01/02 15:04:05 "). debugf() lines (traces of single datagrams, loops starting) are
// written only when QUENLOW_LOG=debug is set in the environment. printed() lines go to
// standard output unprefixed.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace logx {

void line(std::string_view text);
bool debug_enabled();
void printed(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    printed(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void debugf(fmt::format_string<Args...> f, Args&&... args) {
    if (debug_enabled()) line(fmt::format(f, std::forward<Args>(args)...));
}

// First eight characters of a hash or key, as log lines show them.
inline std::string_view short_id(std::string_view s) { return s.substr(0, 8); }

}  // namespace logx
