/*
 * Writes the status and headers of a content answer and tells the caller which bytes, if any, are
 * still to be sent.
 */
#include "proxy/reply.h"

#include <string>

#include "http/content_headers.h"
#include "streaming/range.h"

namespace proxy {

void set_blob_headers(http::ResponseWriter& w, std::string_view mime) {
    http::set_stored_content_headers(w.header(), mime, "", "");
    w.header().set("Cache-Control", "public, max-age=31536000");
}

std::optional<ByteSpan> begin_content_reply(http::ResponseWriter& w, const http::Request& req, int64_t size,
                                            std::string_view hash) {
    auto& h = w.header();
    h.set("ETag", "\"" + std::string(hash) + "\"");
    h.set("Accept-Ranges", "bytes");
    const std::string inm = req.headers.get("If-None-Match");
    // A substring search, so quoted, weak (W/) and listed tags all match; tested before Range, so
    // a match gives 304 even for a range request.
    if (!inm.empty() && inm.find(hash) != std::string::npos) {
        w.write_header(304);
        return std::nullopt;
    }
    const std::string range_header = req.headers.get("Range");
    auto range = streaming::ParseRangeHeader(range_header, size);
    // Two levels of optional: an empty outer one means the range cannot be served, an empty inner
    // one means the whole content is sent.
    if (!range) {
        h.set("Content-Range", "bytes */" + std::to_string(size));
        h.set("Content-Length", "0");
        w.write_header(416);
        return std::nullopt;
    }
    if (!*range) {
        h.set("Content-Length", std::to_string(size));
        w.write_header(200);
        return ByteSpan{0, size};
    }
    const auto& r = **range;
    // The end is inclusive: the first 100 of 500 bytes read "bytes 0-99/500".
    h.set("Content-Range",
          "bytes " + std::to_string(r.Start) + "-" + std::to_string(r.End) + "/" + std::to_string(size));
    h.set("Content-Length", std::to_string(r.Size));
    w.write_header(206);
    return ByteSpan{r.Start, r.Size};
}

}  // namespace proxy
