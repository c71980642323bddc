// Request protection for the gateway port: security headers, input checks, body-size limit,
// crawler screening and CORS. Each wraps the next handler; the gateway installs them outermost
// first: SecurityHeaders, InputSanitization, RequestSizeLimit, AntiCrawler, CORS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace middleware {

// Security headers on every response (HSTS only over TLS), plus no-cache headers for the
// user, login and admin paths. Headers are set before the next handler runs.
http::Handler SecurityHeaders(http::Handler next);

// Refuses a negative Content-Length on POST and PUT (400), rewrites the query in its cleaned
// canonical form and bounds the User-Agent ("unknown" when empty, at most 500 bytes).
http::Handler InputSanitization(http::Handler next);

// Refuses (403) known automated clients on download and stream paths only.
http::Handler AntiCrawler(http::Handler next);

// Permissive CORS headers; OPTIONS is answered 200 with an empty body without calling next.
http::Handler CORS(http::Handler next);
// CORS, except that pre-flight requests under these path prefixes go on to their routes, which
// answer them with the request headers they accept.
http::Middleware CORSExcept(std::vector<std::string> preflight_prefixes);

// Lets handlers read at most maxBytes bytes of the body (negative counts as 0); reading more
// fails with "request body too large" and marks the connection "Connection: close".
http::Middleware RequestSizeLimit(int64_t maxBytes);

// A query value with control characters other than tab, line feed and carriage return removed
// and each byte of invalid UTF-8 replaced by U+FFFD.
std::string CleanQueryValue(std::string_view value);

}  // namespace middleware
