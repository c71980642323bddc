// Range header parsing for the streaming endpoints.
#include <limits>
#include <string>
#include <vector>

#include "http/content_headers.h"
#include "streaming/range.h"

namespace streaming {

namespace {

// A signed decimal 64-bit integer with nothing around it. The error texts are part of the
// range error details clients see ("\"x\" is not a whole number").
util::Result<int64_t> parse_int64(std::string_view s) {
    const auto fail = [&](const char* why) { return util::Error("\"" + std::string(s) + "\" " + why); };
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return fail("is not a whole number");
    uint64_t v = 0;
    // Overflow is remembered rather than returned at once, so a later non-digit still yields "is
    // not a whole number" instead of "is out of range".
    bool overflow = false;
    // The magnitude of the smallest int64_t, one more than that of the largest.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("is not a whole number");
        const auto d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d stays at or below kLimit and the unsigned
        // arithmetic cannot wrap.
        if (v > (kLimit - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    if (overflow || v > (negative ? kLimit : kLimit - 1)) return fail("is out of range");
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    if (negative) return v == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

}  // namespace

util::Result<std::optional<RangeRequest>> ParseRangeHeader(std::string_view header, int64_t file_size) {
    // Success with an empty optional means no range was asked for, which callers must tell apart
    // from an error.
    if (header.empty()) return std::optional<RangeRequest>{};
    constexpr std::string_view kPrefix = "bytes=";
    if (header.substr(0, kPrefix.size()) != kPrefix)
        return util::Error("invalid range header format: " + std::string(header));
    const std::string_view spec = header.substr(kPrefix.size());
    if (spec.find(',') != std::string_view::npos) return util::Error("multiple ranges not supported");

    const auto dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find('-', dash + 1) != std::string_view::npos)
        return util::Error("invalid range format: " + std::string(spec));
    const std::string_view first = spec.substr(0, dash);
    const std::string_view second = spec.substr(dash + 1);

    int64_t start_value = 0;
    if (!first.empty()) {
        auto v = parse_int64(first);
        if (!v) return util::Error("invalid start range: " + v.error().message());
        start_value = *v;
    }
    // An open range such as "bytes=100-" keeps this default and runs to the last byte.
    int64_t end_value = file_size - 1;
    if (!second.empty()) {
        auto v = parse_int64(second);
        if (!v) return util::Error("invalid end range: " + v.error().message());
        end_value = *v;
    }

    // With an empty first part, the second number is a count, not a position: for 1000 bytes,
    // "bytes=-200" gives start 800 and end 999.
    int64_t start = start_value;
    int64_t end = end_value;
    if (first.empty()) {
        // Suffix form: the last endValue bytes.
        if (__builtin_sub_overflow(file_size, end_value, &start)) start = 0;
        end = file_size - 1;
    }
    // A suffix longer than the file starts below zero: "bytes=-2000" of 1000 bytes gives -1000, so
    // the whole file is sent.
    if (start < 0) start = 0;
    if (end >= file_size) end = file_size - 1;
    // Also catches a start past the end: "bytes=1000-" of 1000 bytes has start 1000 and end 999.
    // No range fits an empty file, whose end is -1.
    if (end < start)
        return util::Error("invalid range: start " + std::to_string(start) + " > end " + std::to_string(end));
    return std::optional<RangeRequest>{RangeRequest{start, end, end - start + 1}};
}

namespace {

// Returns a view into the same characters, so the result lives no longer than the input.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

RangeDecision decide_range(const ConditionalRequest& req, int64_t size, std::string_view etag) {
    RangeDecision d;
    d.Length = size;
    // Comes before any look at Range, so a matching tag gives 304 even when a range was also asked
    // for.
    if (!req.if_none_match.empty() && http::etag_list_matches(req.if_none_match, etag)) {
        d.Status = 304;
        d.Length = 0;
        return d;
    }
    if (req.method != "GET" || req.Range.empty()) return d;
    // A range is only worth sending for the representation the client already holds part of;
    // dates cannot prove that here, so only this strong tag does.
    if (!req.if_range.empty() && (etag.empty() || trim(req.if_range) != etag)) return d;
    auto r = ParseRangeHeader(req.Range, size);
    // The header is known to be non-empty here, so ParseRangeHeader returns either a range or an
    // error.
    if (!r || !*r) {
        d.Status = 416;
        d.Length = 0;
        d.Error = r ? "invalid range: empty" : r.error().message();
        d.content_range = "bytes */" + std::to_string(size);
        return d;
    }
    // For "bytes=-200" of 1000 bytes: Start 800, Length 200 and "bytes 800-999/1000".
    d.Status = 206;
    d.Start = (*r)->Start;
    d.Length = (*r)->Size;
    d.content_range =
        "bytes " + std::to_string((*r)->Start) + "-" + std::to_string((*r)->End) + "/" + std::to_string(size);
    return d;
}

}  // namespace streaming
