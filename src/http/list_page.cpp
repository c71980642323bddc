/*
 * Turns the two query texts into a page: an empty one keeps the struct's default, a bad one
 * refuses the page.
 */
#include "http/list_page.h"

#include <algorithm>

namespace http {
namespace {

std::optional<int64_t> decimal(std::string_view text) {
    // Eighteen nines is below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

std::optional<ListPage> parse_list_page(std::string_view limit, std::string_view offset) {
    ListPage page;
    if (!limit.empty()) {
        auto n = decimal(limit);
        if (!n || *n == 0) return std::nullopt;
        page.limit = std::min(*n, kMaxListLimit);
    }
    if (!offset.empty()) {
        auto n = decimal(offset);
        if (!n) return std::nullopt;
        page.offset = *n;
    }
    return page;
}

}  // namespace http
