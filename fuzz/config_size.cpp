// Size texts of the configuration ("10MB", "-1k").
#include "config/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto bytes = config::parseSize(input);
    if (bytes) {
        // A plain count of bytes reads back as itself.
        auto again = config::parseSize(std::to_string(*bytes) + "B");
        FUZZ_CHECK(again && *again == *bytes);
    }
    return 0;
}
