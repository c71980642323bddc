// The Blossom server's own reading of max_blob_size ("50MB", "2 G"); the configuration
// loader reads the gateway's sizes differently.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace blossom {

inline constexpr int64_t kDefaultMaxBlobSize = 104857600;  // 100 MiB

// Empty text: kDefaultMaxBlobSize. Otherwise an integer, optional blanks and a unit of
// B, K/KB, M/MB, G/GB in any case. Errors "invalid size format: %s" (no unit or no number)
// and "unknown unit: %s".
util::Result<int64_t> parseSize(std::string_view text);

}  // namespace blossom
