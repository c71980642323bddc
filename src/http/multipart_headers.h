// The header block of one multipart/form-data part, and the parameters of header values such
// as Content-Disposition and Content-Type. Pure functions over the bytes as they arrived.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/http.h"
#include "util/result.h"

namespace http {

struct MultipartPartHead {
    Headers headers;       // in arrival order, names and values without surrounding blanks
    std::string field;     // name parameter of a form-data Content-Disposition, else ""
    std::string filename;  // last path element of its filename parameter; "" for "." and ".."
    bool is_file = false;  // the disposition has a filename parameter, even one that ends up ""
};

// Parameters of a header value such as `form-data; name="a"; filename="b"`: the first item,
// lower-cased, under the empty key; parameter names lower-cased; quoted values unquoted, with
// \" and \\ unescaped and any other backslash kept as it is; `name*=charset'language'pct-encoded`
// (RFC 5987) decoded and preferred over a plain `name`; otherwise the first of repeated names
// is kept.
std::map<std::string, std::string> parse_header_params(std::string_view value);

// Parses the header block of one part: "Name: value" lines, each ending in CRLF, then the
// empty line that ends the block; nothing may follow it. A block that is only the empty line
// has no headers. Errors: "multipart: malformed MIME header line" for a line without a colon
// or with an empty name, "multipart: part header block not terminated" when the empty line
// is missing, "multipart: bytes after the part header block" when something follows it.
util::Result<MultipartPartHead> parse_part_headers(std::string_view block);

}  // namespace http
