// The head of a content answer on the Blossom port (blobs and chunked files alike).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/http.h"

namespace proxy {

struct ByteSpan {
    int64_t offset = 0;
    int64_t length = 0;
};

// The headers of a blob answer on the port, before beginContentReply: its type (with
// nosniff, the stored-content policy and, for active types, "attachment"; see
// http::SetStoredContentHeaders) and a year's caching, the content never changing under its hash.
void set_blob_headers(http::ResponseWriter& w, std::string_view mime);

// Decides a GET or HEAD answer for `size` bytes named by hash: ETag and Accept-Ranges are set;
// an If-None-Match holding the hash answers 304; a single Range answers 206 with
// Content-Range; a Range that cannot be served answers 416 with "bytes */size"; otherwise
// 200. Returns the bytes to send after the status went out, or nullopt when the answer is
// complete (304, 416). The caller sets Content-Type and Cache-Control first.
//
// This is the whole of the port's range handling, kept in one place so that it can follow
// the gateway's shared range answers.
std::optional<ByteSpan> begin_content_reply(http::ResponseWriter& w, const http::Request& req, int64_t size,
                                            std::string_view hash);

}  // namespace proxy
