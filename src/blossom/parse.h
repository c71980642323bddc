// The Blossom server's readers of outside text: blob paths and its own reading of
// max_blob_size ("50MB", "2 G"; the configuration loader reads the gateway's sizes differently).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace blossom {

inline constexpr int64_t kDefaultMaxBlobSize = 104857600;  // 100 MiB

// Empty text: kDefaultMaxBlobSize. Otherwise an integer, optional blanks and a unit of
// B, K/KB, M/MB, G/GB in any case. Errors "invalid size format: <text>" (no unit or no number)
// and "unknown unit: <text>".
util::Result<int64_t> parseSize(std::string_view text);

// The hash a blob path names: 64 hexadecimal digits of either case, optionally followed by an
// extension ('.' and up to 16 letters or digits), which the lookup ignores. Empty when the path
// is anything else.
std::optional<std::string> hash_from_path(std::string_view path_without_slash);

}  // namespace blossom
