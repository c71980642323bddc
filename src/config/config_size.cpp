// Size and duration texts of the configuration file.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"

namespace config {

namespace {

// Compares with fixed characters, so the result does not depend on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_blanks(std::string_view& s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

struct SizeUnit {
    std::string_view word;
    int64_t factor;
};

constexpr int64_t kKiB = 1024;
// Words are matched exactly: "Kb" and "KiB" are not listed and end as unknown units.
constexpr std::array<SizeUnit, 18> kSizeUnits{{
    {"B", 1},
    {"b", 1},
    {"K", kKiB},
    {"k", kKiB},
    {"KB", kKiB},
    {"kb", kKiB},
    {"M", kKiB* kKiB},
    {"m", kKiB* kKiB},
    {"MB", kKiB* kKiB},
    {"mb", kKiB* kKiB},
    {"G", kKiB* kKiB* kKiB},
    {"g", kKiB* kKiB* kKiB},
    {"GB", kKiB* kKiB* kKiB},
    {"gb", kKiB* kKiB* kKiB},
    {"T", kKiB* kKiB* kKiB* kKiB},
    {"t", kKiB* kKiB* kKiB* kKiB},
    {"TB", kKiB* kKiB* kKiB* kKiB},
    {"tb", kKiB* kKiB* kKiB* kKiB},
}};

}  // namespace

// Reads a whole number and a required unit: "10 GB" gives 10 * 1073741824 = 10737418240, while
// "1024" alone is refused. There are no fractions; in "1.5GB" the word after the 1 is ".5GB", an
// unknown unit.
util::Result<int64_t> parseSize(std::string_view text) {
    if (text.empty()) return util::Error("empty size string");
    const util::Error invalid("invalid size format: " + std::string(text));

    // A number then a word: blanks skipped before each item, a signed decimal, then a word.
    std::string_view s = text;
    skip_blanks(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Blanks are not skipped after the sign, so "- 5k" fails here.
    if (s.empty() || !is_digit(s.front())) return invalid;
    // Accumulated as a negative number so that the most negative 64-bit value fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    while (!s.empty() && is_digit(s.front())) {
        const int d = s.front() - '0';
        // Tests before multiplying, as signed overflow is undefined. With -922337203685477580 so
        // far, a digit 8 still fits and a 9 does not.
        if (value < (kMin + d) / 10) return invalid;
        value = value * 10 - d;
        s.remove_prefix(1);
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so 9223372036854775808 is refused without
        // a minus sign.
        if (value == kMin) return invalid;
        value = -value;
    }

    skip_blanks(s);
    size_t n = 0;
    while (n < s.size() && !is_blank(s[n])) ++n;
    if (n == 0) return invalid;
    const std::string_view word = s.substr(0, n);

    for (const auto& unit : kSizeUnits) {
        if (unit.word != word) continue;
        // Dividing the limits keeps the check itself from overflowing: 8388607TB passes, 8388608TB
        // does not, and -8388608TB is exactly the minimum.
        if (value > std::numeric_limits<int64_t>::max() / unit.factor || value < kMin / unit.factor) return invalid;
        return value * unit.factor;
    }
    return util::Error("unknown unit: " + std::string(word));
}

namespace {

std::string quoted(std::string_view s) {
    std::string q = "\"";
    q += s;
    q += '"';
    return q;
}

struct DurationUnit {
    std::string_view word;
    uint64_t ns;
};

constexpr std::array<DurationUnit, 8> kDurationUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
}};

}  // namespace

// Adds up number and unit pairs in unsigned nanoseconds and applies the sign last: "1h30m" is 3600
// s + 1800 s = 5400000000000 ns. Pairs may come in any order or repeat. Blanks are not skipped, so
// "1 h" has the unknown unit " h".
util::Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
    const std::string_view orig = text;
    const auto invalid = [&] { return util::Error("time: invalid duration " + quoted(orig)); };
    // 2^63 is the largest magnitude a result can have, and only a negative one can reach it.
    constexpr uint64_t kLimit = uint64_t{1} << 63;

    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit, with or without a sign.
    if (s == "0") return std::chrono::nanoseconds{0};
    if (s.empty()) return invalid();

    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s.front() == '.' || is_digit(s.front()))) return invalid();

        uint64_t whole = 0;
        const size_t before = s.size();
        while (!s.empty() && is_digit(s.front())) {
            const auto d = static_cast<uint64_t>(s.front() - '0');
            if (whole > (kLimit - d) / 10) return invalid();
            whole = whole * 10 + d;
            s.remove_prefix(1);
        }
        const bool have_whole = s.size() != before;

        uint64_t frac = 0;
        double scale = 1;
        bool have_frac = false;
        if (!s.empty() && s.front() == '.') {
            s.remove_prefix(1);
            const size_t at = s.size();
            bool overflow = false;
            while (!s.empty() && is_digit(s.front())) {
                const auto d = static_cast<uint64_t>(s.front() - '0');
                // Digits past what 63 bits hold only lose precision; they are still consumed.
                if (!overflow) {
                    if (frac > (kLimit - 1 - d) / 10) {
                        overflow = true;
                    } else {
                        frac = frac * 10 + d;
                        scale *= 10;
                    }
                }
                s.remove_prefix(1);
            }
            have_frac = s.size() != at;
        }
        // ".5s" and "1.s" are both accepted; a dot without digits on either side is not.
        if (!have_whole && !have_frac) return invalid();

        size_t n = 0;
        while (n < s.size() && s[n] != '.' && !is_digit(s[n])) ++n;
        if (n == 0) return util::Error("time: missing unit in duration " + quoted(orig));
        const std::string_view word = s.substr(0, n);
        s.remove_prefix(n);

        uint64_t unit = 0;
        for (const auto& u : kDurationUnits)
            if (u.word == word) unit = u.ns;
        // No unit in the table is 0, so 0 means the word was not found.
        if (unit == 0) return util::Error("time: unknown unit " + quoted(word) + " in duration " + quoted(orig));

        if (whole > kLimit / unit) return invalid();
        uint64_t v = whole * unit;
        if (frac > 0) {
            // For "1.5s", frac is 5 and scale 10, which adds 5 * (1000000000 / 10) = 500000000 ns.
            // Anything below a nanosecond is cut off.
            v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
            if (v > kLimit) return invalid();
        }
        // Subtracting from the limit avoids forming a sum beyond it.
        if (v > kLimit - total) return invalid();
        total += v;
    }
    if (negative) {
        // total <= 2^63, so its negation fits.
        if (total == kLimit) return std::chrono::nanoseconds{std::numeric_limits<int64_t>::min()};
        return std::chrono::nanoseconds{-static_cast<int64_t>(total)};
    }
    if (total > kLimit - 1) return invalid();
    return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

}  // namespace config
