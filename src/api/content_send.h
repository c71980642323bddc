// Sending stored content to a client without holding a thread or a whole chunk: files are
// opened on the blocking pool, bytes go out zero-copy from the blob or chunk files.
#pragma once

#include <cstdint>

#include "api/gateway.h"
#include "api/metadata.h"
#include "http/http.h"
#include "util/result.h"

namespace api {

// Sends bytes [offset, offset + length) of a stored file as body bytes. The bytes sent, fewer
// when a content file ends early or the client leaves; an error when a content file cannot be
// opened (nothing more is sent then). Empty when the blocking pool is full.
http::Task<std::optional<util::Result<int64_t>>> sendStoredRange(Gateway& g, http::ResponseWriter& w,
                                                                 const FileMetadata& m, int64_t offset,
                                                                 int64_t length);

}  // namespace api
