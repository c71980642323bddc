// Single-range HTTP Range headers ("bytes=a-b", "bytes=a-", "bytes=-n").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace streaming {

struct RangeRequest {
    int64_t Start = 0;
    int64_t End = 0;   // inclusive
    int64_t Size = 0;  // End - Start + 1
};

// Empty header: no range (serve everything). Otherwise the range clamped to the file, or an
// error: "invalid range header format: %s", "multiple ranges not supported",
// "invalid range format: %s", "invalid start range: %v", "invalid end range: %v",
// "invalid range: start %d > end %d".
util::Result<std::optional<RangeRequest>> ParseRangeHeader(std::string_view header, int64_t fileSize);

}  // namespace streaming
