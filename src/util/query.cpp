/*
 * Splits raw query strings into pairs and decodes keys and values separately, and escapes them
 * again for output. Splitting comes before decoding, so an escaped %26 or %3D stays part of its
 * key or value. Both parsers share one splitter and so drop the same malformed pairs.
 */
#include "util/query.h"

namespace util {

namespace {
int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes unsigned char because isalnum is undefined for negative values other than EOF.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

std::string escape(std::string_view s, bool query) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (c == ' ' && query) {
            out += '+';
        } else {
            out += '%';
            // High half first: byte 0xC3 becomes %C3.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}
}  // namespace

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside s: "%4" fails with i + 2 == 2, "%41" passes.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_val(s[i + 1]), lo = hex_val(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 << 4 | 15 = 47, a slash.
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

QueryValues parse_query(std::string_view raw) {
    QueryValues out;
    for (auto& [k, v] : parse_query_pairs(raw)) out[k].push_back(std::move(v));
    return out;
}

QueryPairs parse_query_pairs(std::string_view raw) {
    QueryPairs out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2", and pairs holding a raw ';' are skipped.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto key = unescape(pair.substr(0, eq), true);
        // Without '=' the value is empty; otherwise the first '=' splits, so "a=b=c" gives a and
        // "b=c".
        auto val = eq == std::string_view::npos ? std::optional<std::string>("") : unescape(pair.substr(eq + 1), true);
        // A bad escape costs its own pair, not the rest of the query.
        if (!key || !val) continue;
        out.emplace_back(std::move(*key), std::move(*val));
    }
    return out;
}

std::string encode_query(const QueryValues& values) {
    std::string out;
    for (const auto& [k, vs] : values) {
        // A key with no values writes nothing.
        for (const auto& v : vs) {
            if (!out.empty()) out += '&';
            out += query_escape(k);
            out += '=';
            out += query_escape(v);
        }
    }
    return out;
}

std::string query_escape(std::string_view s) { return escape(s, true); }
std::string path_escape(std::string_view s) { return escape(s, false); }

}  // namespace util
