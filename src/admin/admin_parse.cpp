/*
 * Turns query and body text into bounded numbers without throwing. The other number parsers build
 * on parse_decimal and differ in what they do with bad text: the limit, offset and inactive-days
 * parsers fall back to a default, while parse_max_age reports failure.
 */
#include "admin/admin_parse.h"

#include <limits>

#include "config/config.h"

namespace admin {

std::optional<int64_t> parse_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range includes the minimum.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int64_t d = c - '0';
        // Tests for overflow before it can happen. Division truncates toward zero, so with value
        // -922337203685477580 a next digit 8 passes and reaches the minimum exactly, while 9 is
        // refused.
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (negative) return value;
    // The minimum has no positive counterpart in int64, so negating it would overflow.
    if (value == kMin) return std::nullopt;
    return -value;
}

int64_t parse_limit(std::string_view text) {
    auto v = parse_decimal(text);
    // Out-of-range values are replaced, not clamped: 101 gives 50, not 100.
    return v && *v >= 1 && *v <= 100 ? *v : 50;
}

int64_t parse_offset(std::string_view text) {
    auto v = parse_decimal(text);
    return v && *v > 0 ? *v : 0;
}

std::optional<std::chrono::nanoseconds> parse_max_age(std::string_view text) {
    using std::chrono::nanoseconds;
    if (text.empty()) text = "90d";
    if (text.ends_with('d')) {
        auto days = parse_decimal(text.substr(0, text.size() - 1));
        constexpr int64_t kDayNs = int64_t{86400} * 1000000000;
        // Dividing the maximum first keeps the product below in range: 106751 days is the largest
        // accepted.
        if (!days || *days < 0 || *days > std::numeric_limits<int64_t>::max() / kDayNs) return std::nullopt;
        return nanoseconds(*days * kDayNs);
    }
    auto d = config::parse_duration(text);
    if (!d || d->count() < 0) return std::nullopt;
    return *d;
}

int64_t parse_inactive_days(std::string_view text) {
    auto v = parse_decimal(text);
    return v && *v >= 0 ? *v : 365;
}

std::size_t count_characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace admin
