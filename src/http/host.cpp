/*
 * Checks client-supplied host, scheme and origin texts and returns them in lower case, or nullopt
 * at the first rule broken. parse_origin builds on the other two: it cuts the text at "://", hands
 * the left part to parse_scheme and the right part, up to its path, to parse_host_authority, then
 * joins the results again. The helpers only judge a piece of the text; they don't rewrite it.
 */
#include "http/host.h"

#include <arpa/inet.h>

#include <cctype>

namespace http {
namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool valid_port(std::string_view p) {
    // Five digits at most keep v at 99999 or below, so it cannot overflow before the range test.
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

bool valid_name(std::string_view n) {
    // Only one trailing dot is forgiven: "a.." becomes "a.", whose last label is empty and fails
    // below.
    if (!n.empty() && n.back() == '.') n.remove_suffix(1);
    if (n.empty() || n.size() > kMaxHostName) return false;
    std::size_t start = 0;
    for (;;) {
        auto dot = n.find('.', start);
        std::string_view label = n.substr(start, dot == std::string_view::npos ? n.npos : dot - start);
        if (label.empty() || label.size() > kMaxLabel) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!alnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool valid_ipv6(std::string_view a) {
    // INET6_ADDRSTRLEN counts the terminating NUL, so the longest text that fits is one byte
    // shorter.
    if (a.empty() || a.size() >= INET6_ADDRSTRLEN) return false;
    // inet_pton stops at a NUL; zone suffixes have no place in a link either.
    if (a.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    std::string s(a);
    in6_addr out{};
    return inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

}  // namespace

std::optional<std::string> parse_host_authority(std::string_view text) {
    // The 6 leaves room for ":65535". This is only an early bound; valid_name applies the exact
    // limit to the name.
    if (text.empty() || text.size() > kMaxHostName + 6) return std::nullopt;
    std::string_view host = text, port;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (!valid_ipv6(text.substr(1, close - 1))) return std::nullopt;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || !valid_port(rest.substr(1))) return std::nullopt;
        }
    } else {
        // An IPv6 address without brackets fails here: "::1" splits into host ":" and port "1",
        // and ":" is not a valid name.
        auto colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (!valid_port(port)) return std::nullopt;
        }
        // A dotted IPv4 address is also a valid name; all-digit labels need no special case.
        if (!valid_name(host)) return std::nullopt;
    }
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

std::optional<std::string> parse_scheme(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string s(text);
    for (char& c : s) c = lower(c);
    if (s == "http" || s == "https") return s;
    return std::nullopt;
}

}  // namespace http

namespace http {

std::optional<std::string> parse_origin(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view scheme_text = text.substr(0, sep);
    // parse_scheme trims blanks, which suits a header value but would let " http" pass as the
    // scheme of an origin.
    if (scheme_text.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    auto scheme = parse_scheme(scheme_text);
    if (!scheme) return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    auto authority = parse_host_authority(rest);
    if (!authority) return std::nullopt;
    // Browsers leave the scheme's own port out of an Origin; so does the comparison.
    const std::string_view default_port = *scheme == "https" ? ":443" : ":80";
    if (authority->ends_with(default_port)) authority->resize(authority->size() - default_port.size());
    return *scheme + "://" + *authority;
}

}  // namespace http
