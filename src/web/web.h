// The pages and static files compiled into the binary from the web/ folder.
#pragma once

#include <optional>
#include <string_view>

#include "http/http.h"

namespace web {

// Contents of an embedded file by its path under web/ ("index.html", "static/app.js").
std::optional<std::string_view> file(std::string_view path);

// Every embedded file is answered with an ETag (its version, the first hex digits of its
// SHA-256; If-None-Match gives 304) and "Cache-Control: no-cache", except that a request whose
// "v" query names that version (the build writes such links for the vendor libraries) is
// "immutable" for a year.

// Serves the embedded "static" folder; the request path is relative to it (prefix removed).
void serve_static(http::ResponseWriter& w, http::Request& req);

// An exact-path page: Content-Type "text/html; charset=utf-8" and the file, or "Page not found" (404).
http::SyncHandler page_handler(std::string name);

}  // namespace web
