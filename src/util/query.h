// URL query strings and percent-escaping, for requests and for the links the system writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// Parsed query string: keys in ascending order, values in arrival order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues parse_query(std::string_view raw_query);
// The same pairs in arrival order, keys repeated as they came.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query_pairs(std::string_view raw_query);
// Keys in ascending order, each value escaped as a query component.
std::string encode_query(const QueryValues& values);
std::string query_escape(std::string_view s);  // spaces as '+'
std::string path_escape(std::string_view s);   // one path segment, spaces as %20
// Percent-decoding; '+' becomes a blank when plus_is_space. Empty optional on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space);

}  // namespace util
