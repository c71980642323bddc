// Values of admin requests: clean-up ages, paging numbers and report reasons.
#include <string>

#include "admin/admin_parse.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    if (auto age = admin::parse_max_age(input)) FUZZ_CHECK(age->count() >= 0);
    if (auto n = admin::parse_decimal(input)) {
        // A decimal integer reads back as itself.
        auto again = admin::parse_decimal(std::to_string(*n));
        FUZZ_CHECK(again && *again == *n);
    }
    const int64_t limit = admin::parse_limit(input);
    FUZZ_CHECK(limit >= 1 && limit <= 100);
    FUZZ_CHECK(admin::parse_offset(input) >= 0);
    FUZZ_CHECK(admin::parse_inactive_days(input) >= 0);
    FUZZ_CHECK(admin::count_characters(input) <= input.size());
    return 0;
}
