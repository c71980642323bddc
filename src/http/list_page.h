// The page of a file list from the query: `limit` (default 100, at most 1,000) and `offset`
// (default 0). Values come from the client; parsing is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

inline constexpr int64_t kDefaultListLimit = 100;
inline constexpr int64_t kMaxListLimit = 1000;

struct ListPage {
    int64_t limit = kDefaultListLimit;
    int64_t offset = 0;
};

// Empty values take the defaults and a limit above the maximum is lowered to it; anything
// but decimal digits, a limit of 0 or more than 18 digits is refused (nullopt).
std::optional<ListPage> parse_list_page(std::string_view limit, std::string_view offset);

}  // namespace http
