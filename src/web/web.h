// The pages and static files compiled into the binary from the web/ folder.
#pragma once

#include <optional>
#include <string_view>

#include "http/http.h"

namespace web {

// Contents of an embedded file by its path under web/ ("index.html", "static/app.js").
std::optional<std::string_view> File(std::string_view path);

// Serves the embedded "static" folder; the request path is relative to it (prefix removed).
void ServeStatic(http::ResponseWriter& w, http::Request& req);

// An exact-path page: Content-Type "text/html" and the file, or "Page not found" (404).
http::SyncHandler PageHandler(std::string name);

}  // namespace web
