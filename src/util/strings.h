// Small text helpers shared by the parsers.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Without the blanks and tabs at either end (the optional white space of HTTP fields).
inline std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Without ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
inline std::string_view trim_space(std::string_view s) {
    constexpr std::string_view kWs = " \t\r\n\v\f";
    auto b = s.find_first_not_of(kWs);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

// ASCII letters in lower case; other bytes as they are.
inline std::string ascii_lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

}  // namespace util
