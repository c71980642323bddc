// Duration texts of the configuration ("300ms", "1h30m", "-1.5s").
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto d = config::parse_duration(input);
    if (d) {
        // A whole number of nanoseconds reads back as itself.
        auto again = config::parse_duration(std::to_string(d->count()) + "ns");
        FUZZ_CHECK(again && *again == *d);
    }
    return 0;
}
