// The paging values of the file lists.
#include <string>

#include "fuzz_support.h"
#include "http/list_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    // The first line is the limit, the rest the offset.
    auto nl = input.find('\n');
    std::string_view limit = input.substr(0, nl);
    std::string_view offset = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    if (auto p = http::parse_list_page(limit, offset)) {
        FUZZ_CHECK(p->limit >= 1 && p->limit <= http::kMaxListLimit);
        FUZZ_CHECK(p->offset >= 0);
        auto again = http::parse_list_page(std::to_string(p->limit), std::to_string(p->offset));
        FUZZ_CHECK(again && again->limit == p->limit && again->offset == p->offset);
    }
    return 0;
}
