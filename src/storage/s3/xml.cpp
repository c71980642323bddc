/*
 * Turns the object store's XML listing answers into entries and paging markers by plain text
 * search, without building a document tree. Both kinds of listing go through one shared routine,
 * which walks the repeated item elements with a moving position and then looks up fields inside
 * each. Missing or malformed fields become empty strings, zero or the epoch, so a caller gets a
 * page whatever the body holds. No state is kept between calls.
 */
#include "storage/s3/xml.h"

#include <charconv>
#include <ctime>
#include <utility>

#include "util/time_text.h"

namespace storage::s3xml {

// Works in a single pass and never looks again at what it has written, so "&amp;lt;" becomes
// "&lt;" and not "<". Numeric references such as "&#39;" are not in the table and stay as they
// are.
std::string unescape(std::string_view s) {
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        bool matched = false;
        for (const auto& [name, c] : kEntities)
            if (s.substr(i).starts_with(name)) {
                out += c;
                // One less than the entity's length, because the loop's own ++i steps over the
                // last character.
                i += name.size() - 1;
                matched = true;
                break;
            }
        if (!matched) out += '&';
    }
    return out;
}

// Matches the bare tag only, so an element written with attributes is not found. When nothing is
// found, *pos keeps its old value.
std::optional<std::string> Value(std::string_view xml, std::string_view tag, std::size_t* pos) {
    const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    const std::size_t from = pos ? *pos : 0;
    if (from > xml.size()) return std::nullopt;
    const auto a = xml.find(open, from);
    if (a == std::string_view::npos) return std::nullopt;
    const auto b = xml.find(close, a + open.size());
    if (b == std::string_view::npos) return std::nullopt;
    // For "<K>a</K><K>b</K>" the first call finds the closing tag at 4 and leaves *pos at 8, where
    // the second element starts.
    if (pos) *pos = b + close.size();
    return unescape(xml.substr(a + open.size(), b - a - open.size()));
}

namespace {

// Digits at the front of s, as many as n, into out; false when there are fewer.
bool digits(std::string_view& s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, out);
    // from_chars stops quietly at the first character that does not fit, so "1a" would pass as 1
    // without the check on p. s moves on only after success.
    if (ec != std::errc() || p != s.data() + n) return false;
    s.remove_prefix(n);
    return true;
}

bool expect(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

int64_t number(const std::optional<std::string>& s) {
    if (!s) return 0;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    // The whole text has to be a number: "12x", a negative value and one too large for 64 bits all
    // give 0.
    return ec == std::errc() && p == s->data() + s->size() && v >= 0 ? v : 0;
}

Page page(std::string_view body, std::string_view item, bool uploads) {
    Page out;
    std::size_t pos = 0;
    // Each call moves pos past the item it returned, which is what ends the loop.
    while (auto e = Value(body, item, &pos)) {
        Entry entry;
        entry.key = Value(*e, "Key").value_or("");
        if (uploads) {
            entry.upload_id = Value(*e, "UploadId").value_or("");
            entry.modified = time(Value(*e, "Initiated").value_or(""));
        } else {
            entry.size = number(Value(*e, "Size"));
            entry.modified = time(Value(*e, "LastModified").value_or(""));
        }
        out.entries.push_back(std::move(entry));
    }
    // Anything but the exact text "true", or no element at all, counts as the last page.
    out.truncated = Value(body, "IsTruncated").value_or("false") == "true";
    out.next = Value(body, uploads ? "NextKeyMarker" : "NextContinuationToken").value_or("");
    if (uploads) out.next_id = Value(body, "NextUploadIdMarker").value_or("");
    return out;
}

}  // namespace

std::chrono::system_clock::time_point time(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // Each step consumes its part of s, so the order is the format itself. Whatever follows the
    // seconds, such as ".000Z", is left unread, and the result is in whole seconds.
    if (!(digits(s, 4, y) && expect(s, '-') && digits(s, 2, mo) && expect(s, '-') && digits(s, 2, d) &&
          expect(s, 'T') && digits(s, 2, h) && expect(s, ':') && digits(s, 2, mi) && expect(s, ':') &&
          digits(s, 2, sec)))
        return {};
    // The clock counts nanoseconds in 64 bits: years past 2262 do not fit.
    if (y < 1970 || y > 2200) return {};
    return util::utc_time(y, mo, d, h, mi, sec).value_or(std::chrono::system_clock::time_point{});
}

Page object_page(std::string_view body) { return page(body, "Contents", false); }
Page upload_page(std::string_view body) { return page(body, "Upload", true); }

}  // namespace storage::s3xml
