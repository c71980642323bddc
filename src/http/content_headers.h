// The headers of every answer that carries stored content (downloads, streams, web seed
// pieces, thumbnails, Blossom blobs). Stored bytes are whatever an uploader sent: the browser
// must neither guess their type nor run them as a page of the gateway's site.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// The Content-Security-Policy of stored content: a unique opaque origin, nothing loaded.
inline constexpr std::string_view kStoredContentPolicy = "sandbox; default-src 'none'";

// A media type a browser would run script in or render as a document: HTML, XHTML, SVG, XML
// and XSLT, JavaScript and ECMAScript. Parameters and case are ignored; a type that is not a
// plain "type/subtype" counts as active.
bool is_active_content_type(std::string_view content_type);

// content_type when it is a plain "type/subtype" of token characters with optional
// parameters (at most 255 bytes), nullopt otherwise.
std::optional<std::string> clean_content_type(std::string_view content_type);

// Sets Content-Type (application/octet-stream when empty or not clean), nosniff and the
// stored-content policy. Active types always get "Content-Disposition: attachment"; others get
// passive_disposition ("attachment" for downloads, "inline" for streams; none when empty, and
// an inline one only with a name). The file name, when there is one, goes with it.
void set_stored_content_headers(Headers& h, std::string_view content_type, std::string_view file_name,
                                std::string_view passive_disposition);

// True when an If-None-Match value (a list of entity tags, weak or strong, or "*") names etag
// by the weak comparison.
bool etag_list_matches(std::string_view list, std::string_view etag);

// A quoted-string header parameter (a file name in Content-Disposition): quotes and
// backslashes escaped, control characters dropped.
std::string quoted_header_value(std::string_view s);

// "public, max-age=<seconds>" for what anyone may read, "private, max-age=<seconds>"
// otherwise, so a shared cache never keeps a private file for the next client.
std::string cache_policy_for(bool readable_by_anyone, int seconds);

}  // namespace http
