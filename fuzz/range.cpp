// Range headers against a file size (never negative) taken from the input's first eight bytes.
#include <cstring>

#include "fuzz_support.h"
#include "streaming/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    int64_t file_size = 0;
    std::memcpy(&file_size, data, 8);
    file_size &= INT64_MAX;
    auto r = streaming::ParseRangeHeader(fuzz::text(data + 8, size - 8), file_size);
    if (!r || !*r) return 0;
    const auto& range = **r;
    FUZZ_CHECK(range.Start >= 0);
    FUZZ_CHECK(range.Start <= range.End);
    FUZZ_CHECK(range.End < file_size);
    FUZZ_CHECK(range.Size == range.End - range.Start + 1);
    return 0;
}
