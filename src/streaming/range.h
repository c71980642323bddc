// Single-range HTTP Range headers ("bytes=a-b", "bytes=a-", "bytes=-n").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace streaming {

struct RangeRequest {
    int64_t Start = 0;
    int64_t End = 0;   // inclusive
    int64_t Size = 0;  // End - Start + 1
};

// Empty header: no range (serve everything). Otherwise the range clamped to the file, or an
// error: "invalid range header format: <text>", "multiple ranges not supported",
// "invalid range format: <text>", "invalid start range: <cause>", "invalid end range: <cause>",
// "invalid range: start <n> > end <n>".
util::Result<std::optional<RangeRequest>> ParseRangeHeader(std::string_view header, int64_t file_size);

// The request headers that decide how stored content of a known size and entity tag is
// answered.
struct ConditionalRequest {
    std::string_view method = {};  // only GET honours Range
    std::string_view Range = {};
    std::string_view if_range = {};
    std::string_view if_none_match = {};
};

// How to answer: 304 when If-None-Match names the tag (or "*"); 206 for a satisfiable single
// range, unless If-Range carries anything but this strong tag (then 200, whole); 416 when the
// Range header cannot be satisfied or parsed (Error holds ParseRangeHeader's text); else 200.
// Start and Length are the body bytes of a 200 or 206. An empty etag never matches.
struct RangeDecision {
    int Status = 200;
    int64_t Start = 0;
    int64_t Length = 0;
    std::string Error;
    // "bytes <n>-<n>/<n>" for a 206, "bytes */<n>" for a 416, "" otherwise.
    std::string content_range;
};
RangeDecision decide_range(const ConditionalRequest& req, int64_t size, std::string_view etag);

}  // namespace streaming
