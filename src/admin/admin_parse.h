// Pure parsers of the admin API's query and body values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace admin {

// A decimal integer with an optional sign, nothing else, within int64.
std::optional<int64_t> parse_decimal(std::string_view text);

// The list paging rule: limit between 1 and 100, else 50; offset a decimal integer, else 0
// (and never below 0).
int64_t parse_limit(std::string_view text);
int64_t parse_offset(std::string_view text);

// The age of the old-files clean-up: "" (90 days), a whole number of days followed by "d",
// or a duration such as "2160h" or "1h30m". Empty for any other text or a negative age.
std::optional<std::chrono::nanoseconds> parse_max_age(std::string_view text);

// The days of the inactive-users clean-up: a decimal integer that is not negative, else 365.
int64_t parse_inactive_days(std::string_view text);

// The number of Unicode characters of valid UTF-8 text (bytes that start no character are
// not counted).
std::size_t count_characters(std::string_view text);

}  // namespace admin
