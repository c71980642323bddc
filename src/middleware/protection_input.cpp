/*
 * Cleans request input before the handlers see it and turns automated clients away from download
 * and stream paths. InputSanitization rewrites the request in place: the query is decoded, cleaned
 * value by value through clean_query_value and encoded again, and the User-Agent is bounded.
 * AntiCrawler changes nothing; it refuses a request when both its User-Agent and its path match.
 */
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "middleware/protection.h"

namespace middleware {
namespace {

constexpr std::size_t kMaxUserAgent = 500;

// Searched as substrings of the lower-cased User-Agent, so entries must be in lower case; "bot"
// alone catches "ExampleBot/1.0".
constexpr std::array<std::string_view, 12> kCrawlerMarks = {
    "bot",        "crawler",    "spider",          "scraper",        "archive",
    "wget",       "curl",       "python-requests", "go-http-client", "facebookexternalhit",
    "twitterbot", "linkedinbot"};

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence at s[i] (shortest form, no surrogates, at most
// U+10FFFF), or 0 when the bytes there do not start one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // char may be signed, so without the cast a byte such as 0xC2 would be negative and miss the
    // ranges below.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = at(i);
    if (b < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin over-long forms of ASCII. Stray
    // continuation bytes, 0x80 to 0xBF, fall through to the final else.
    if (in_range(b, 0xC2, 0xDF)) {
        len = 2;
    } else if (in_range(b, 0xE0, 0xEF)) {
        len = 3;
        // E0 A0 80 is U+0800, the first character that needs three bytes; ED 9F BF is U+D7FF, the
        // last before the surrogates.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (in_range(b, 0xF0, 0xF4)) {
        len = 4;
        // F0 90 80 80 is U+10000, the first character that needs four bytes; F4 8F BF BF is
        // U+10FFFF, the last code point.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would run past the end on a sequence cut short.
    if (i + len > s.size()) return 0;
    if (!in_range(at(i + 1), lo, hi)) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (!in_range(at(i + k), 0x80, 0xBF)) return 0;
    return len;
}

// Looks at the header's text, not a parsed number: a leading '-' is enough, and other malformed
// values are not judged here.
bool negative_content_length(const http::Request& req) {
    if (req.method != "POST" && req.method != "PUT") return false;
    if (!req.headers.has("Content-Length")) return false;
    std::string v = req.headers.get("Content-Length");
    return !v.empty() && v.front() == '-';
}

}  // namespace

std::string clean_query_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        std::size_t len = utf8_sequence(value, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte so that good text after a broken sequence survives: E2 82 41
            // gives two U+FFFD and then "A".
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (len > 1 || c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.append(value.substr(i, len));
        i += len;
    }
    return out;
}

http::Handler InputSanitization(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        if (negative_content_length(req)) {
            http::plain_error(w, "Invalid Content-Length", 400);
            co_return;
        }
        // The edits are made on this local copy and take effect when it is encoded into raw_query
        // below. Keys are left as they are.
        http::QueryValues query = req.query();
        for (auto& [key, values] : query) {
            // BitTorrent announces carry these as raw 20-byte values; cleaning them as text
            // would change the torrent and peer a client names.
            if (key == "info_hash" || key == "peer_id") continue;
            for (auto& v : values) v = clean_query_value(v);
        }
        req.raw_query = http::encode_query(query);

        std::string agent = req.headers.get("User-Agent");
        if (agent.empty()) {
            req.headers.set("User-Agent", "unknown");
        } else if (agent.size() > kMaxUserAgent) {
            agent.resize(kMaxUserAgent);
            req.headers.set("User-Agent", std::move(agent));
        }
        co_await next(w, req);
    };
}

http::Handler AntiCrawler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        std::string agent = req.headers.get("User-Agent");
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        for (char& c : agent) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool automated = false;
        for (std::string_view mark : kCrawlerMarks)
            if (agent.find(mark) != std::string::npos) {
                automated = true;
                break;
            }
        // The slashes on both sides are part of the match: "/api/download/x" is guarded, a path
        // ending in "/download" is not.
        bool guarded =
            req.path.find("/download/") != std::string::npos || req.path.find("/stream/") != std::string::npos;
        if (automated && guarded) {
            http::plain_error(w, "Automated access not allowed", 403);
            co_return;
        }
        co_await next(w, req);
    };
}

}  // namespace middleware
