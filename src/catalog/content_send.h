// Sending stored content to a client without holding a thread or a whole chunk: files are
// opened on the blocking pool, bytes go out zero-copy from the blob or chunk files. Downloads,
// streams and the WebSeed answer Range, If-Range and If-None-Match through one function here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "http/http.h"
#include "storage/storage.h"
#include "streaming/range.h"
#include "util/result.h"

namespace catalog {

// Sends bytes [offset, offset + length) of a stored file as body bytes. The bytes sent, fewer
// when a content file ends early or the client leaves; an error when a content file cannot be
// opened (nothing more is sent then). Empty when the blocking pool is full.
http::Task<std::optional<util::Result<int64_t>>> send_stored_range(storage::Backend& store, http::ResponseWriter& w,
                                                                   const FileRecord& m, int64_t offset, int64_t length);

// Answers a 416: the decision's ContentRange is already set; Error says why.
using RangeRefusal = std::function<void(http::ResponseWriter&, const streaming::RangeDecision&)>;
// Sends body bytes [offset, offset + length); as sendStoredRange.
using RangeSender = std::function<http::Task<std::optional<util::Result<int64_t>>>(int64_t offset, int64_t length)>;

struct RangeOutcome {
    streaming::RangeDecision decision;
    // Body bytes sent (0 for HEAD, 304 and 416). An error when the content could not be read:
    // before the status went out when w.header_written() is false, so the caller may still
    // answer with an error of its own. Empty when the blocking pool was full.
    std::optional<util::Result<int64_t>> sent;
};

// Answers GET or HEAD for content of this size: 304, 206, 416 or 200 as streaming::DecideRange
// says, with Content-Length, Content-Range and, when etag is not empty, ETag. The caller sets
// every other header before.
http::Task<RangeOutcome> send_range_response(http::ResponseWriter& w, const http::Request& req, int64_t size,
                                             const std::string& etag, const RangeRefusal& refuse,
                                             const RangeSender& send);

// sendRangeResponse for a stored file, its hash (quoted) as the entity tag. A blob is opened
// before the status goes out.
http::Task<RangeOutcome> send_stored_response(storage::Backend& store, http::ResponseWriter& w,
                                              const http::Request& req, const FileRecord& m,
                                              const RangeRefusal& refuse);

// Sends length bytes of an open file from offset; a short count when it ends early or the
// client leaves.
http::Task<std::optional<util::Result<int64_t>>> send_file_range(http::ResponseWriter& w,
                                                                 const storage::ContentSource& f, int64_t offset,
                                                                 int64_t length);

// The file hash as an entity tag: in double quotes.
std::string file_e_tag(const std::string& file_hash);

}  // namespace catalog
