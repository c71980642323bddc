// Request protection for the gateway port: security headers, input checks, body-size limit,
// crawler screening and CORS. Each wraps the next handler; the gateway installs them outermost
// first: SecurityHeaders, InputSanitization, RequestSizeLimit, AntiCrawler, CrossSiteGuard, CORS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_ip.h"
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

// CORS headers: "Access-Control-Allow-Origin: *" without credentials, except on the routes that
// act for a logged-in user (login, account, admin, upload, reports), which send no CORS headers
// so that no other origin may read or drive them. OPTIONS is answered 200 with an empty body
// without calling next.
http::Handler CORS(http::Handler next);
// CORS, except that pre-flight requests under these path prefixes go on to their routes, which
// answer them with the request headers they accept.
http::Middleware cors_except(std::vector<std::string> preflight_prefixes);

// Refuses a state-changing request (any method but GET, HEAD and OPTIONS) that carries the
// session_token cookie unless its Origin, or without one its Referer, is the gateway's own: the
// origin of public_url, or the request's own scheme and Host (forwarded ones from trusted
// proxies only). 403 with the JSON error envelope. Such a request's body, when it has one, must
// be JSON (415) unless its path is one of form_paths (the multipart uploads). Requests without
// the cookie (a bearer token, or none) pass untouched.
http::Middleware cross_site_guard(std::string public_url, http::TrustedProxies trusted,
                                  std::vector<std::string> form_paths);

// "application/json" or "application/<anything>+json", parameters and case ignored.
bool is_json_media_type(std::string_view content_type);

// Lets handlers read at most maxBytes bytes of the body (negative counts as 0); reading more
// fails with "request body too large" and marks the connection "Connection: close".
http::Middleware RequestSizeLimit(int64_t max_bytes);

// A query value with control characters other than tab, line feed and carriage return removed
// and each byte of invalid UTF-8 replaced by U+FFFD.
std::string clean_query_value(std::string_view value);

}  // namespace middleware
