/*
 * Decides which headers go out with stored bytes and checks the values that feed them. The pieces
 * meet in set_stored_content_headers: the media type is cleaned first, the cleaned or fallback
 * type is tested for active content, and that result picks the disposition. No function keeps
 * state between calls, so they can be used in any order.
 */
#include "http/content_headers.h"

#include <array>
#include <cctype>

namespace http {
namespace {

constexpr std::size_t kMaxContentType = 255;

bool token_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!token_char(c)) return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Applied to both sides, this gives the weak comparison: W/"a1" and "a1" compare equal, quotes
// included. The mark is matched in upper case only.
std::string_view opaque(std::string_view tag) {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
}

}  // namespace

bool etag_list_matches(std::string_view list, std::string_view etag) {
    if (etag.empty()) return false;
    const std::string_view ours = opaque(etag);
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        if (item == "*" || (!item.empty() && opaque(item) == ours)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::string> clean_content_type(std::string_view content_type) {
    if (content_type.empty() || content_type.size() > kMaxContentType) return std::nullopt;
    // A comma is refused even among the parameters, because browsers split a combined Content-Type
    // at commas: in "text/plain;a=,text/html" the later type could win, while the essence checked
    // below is only "text/plain".
    for (char c : content_type)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == ',')
            return std::nullopt;
    // Without a semicolon find gives npos and substr keeps the whole text. Nothing is trimmed, so
    // "text/plain ;a=b" fails on the blank before the semicolon.
    const std::string_view essence = content_type.substr(0, content_type.find(';'));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos || !token(essence.substr(0, slash)) || !token(essence.substr(slash + 1)))
        return std::nullopt;
    return std::string(content_type);
}

bool is_active_content_type(std::string_view content_type) {
    auto clean = clean_content_type(content_type);
    if (!clean) return true;
    const std::string essence = lower(std::string_view(*clean).substr(0, clean->find(';')));
    // Substrings rather than a list of names: every spelling of these kinds is refused inline.
    static constexpr std::array<std::string_view, 5> kMarks = {"html", "xml", "svg", "script", "xsl"};
    for (std::string_view m : kMarks)
        if (essence.find(m) != std::string::npos) return true;
    return false;
}

std::string quoted_header_value(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void set_stored_content_headers(Headers& h, std::string_view content_type, std::string_view file_name,
                                std::string_view passive_disposition) {
    auto clean = clean_content_type(content_type);
    const std::string type = clean ? *clean : std::string("application/octet-stream");
    h.set("Content-Type", type);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Content-Security-Policy", std::string(kStoredContentPolicy));
    // The test sees type, not the caller's text: an unclean type has already become
    // application/octet-stream, which holds none of the marks and so takes passive_disposition.
    std::string_view disposition = is_active_content_type(type) ? std::string_view("attachment") : passive_disposition;
    // An attachment needs no name to be useful, so it alone is kept without one. The del clears a
    // disposition that h may already carry.
    if (disposition.empty() || (file_name.empty() && disposition != "attachment")) {
        h.del("Content-Disposition");
        return;
    }
    std::string value(disposition);
    if (!file_name.empty()) value += "; filename=" + quoted_header_value(file_name);
    h.set("Content-Disposition", value);
}

std::string cache_policy_for(bool readable_by_anyone, int seconds) {
    return std::string(readable_by_anyone ? "public" : "private") + ", max-age=" + std::to_string(seconds);
}

}  // namespace http
