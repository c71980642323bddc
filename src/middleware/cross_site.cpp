// Refusal of cross-site requests that ride on the session cookie. Browsers attach the
// SameSite=Strict cookie to every request from the same site, which includes the Blossom
// port and any other port of the gateway's host, so the cookie alone does not prove that the
// gateway's own pages sent the request; Origin (or Referer) does.
#include <algorithm>
#include <cctype>

#include "http/api_errors.h"
#include "http/host.h"
#include "middleware/protection.h"
#include "middleware/public_url.h"

namespace middleware {
namespace {

// The comparison is case-sensitive, so a method not listed here, even "get" in lower case, counts
// as state-changing and is checked.
bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool has_body(const http::Request& req) { return req.content_length != 0; }

}  // namespace

// Cuts the parameters, trims blanks and lower-cases before comparing: "Application/LD+JSON ;
// charset=utf-8" becomes "application/ld+json" and passes by its suffix, while "text/json" fails
// both tests.
bool is_json_media_type(std::string_view content_type) {
    // Without a ';' find gives npos, and substr then keeps the whole value.
    std::string_view t = content_type.substr(0, content_type.find(';'));
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    std::string lower(t);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

http::Middleware cross_site_guard(std::string public_url, http::TrustedProxies trusted,
                                  std::vector<std::string> form_paths) {
    // trusted is copied here and moved into own on the next line, so the order matters. With an
    // empty public_url both bases work from the request itself.
    auto configured = std::make_shared<const LinkBase>(public_url, 0, trusted);
    auto own = std::make_shared<const LinkBase>("", 0, std::move(trusted));
    return [configured, own, form_paths = std::move(form_paths)](http::Handler next) -> http::Handler {
        return [next = std::move(next), configured, own, form_paths](http::ResponseWriter& w,
                                                                     http::Request& req) -> http::Task<void> {
            if (!changes_state(req.method) || !req.cookie("session_token")) {
                co_await next(w, req);
                co_return;
            }
            const std::string origin_header = req.headers.get("Origin");
            // Referer is consulted when Origin is empty; an Origin that is present but foreign is
            // not rescued by a matching Referer.
            const std::string claimed = !origin_header.empty() ? origin_header : req.headers.get("Referer");
            const auto origin = http::parse_origin(claimed);
            // The leading test of origin is needed because two empty optionals compare equal: an
            // unreadable claim would otherwise match a base that cannot be parsed either.
            const bool same = origin && (origin == http::parse_origin(configured->for_request(req)) ||
                                         origin == http::parse_origin(own->for_request(req)));
            if (!same) {
                http::writeError(w, 403, "Cross-site request refused", "The request's Origin is not this gateway's own",
                                 "forbidden_error");
                co_return;
            }
            // Form paths must match exactly. They are excused from the JSON test alone, since the
            // origin check above has already applied to them.
            const bool form =
                std::any_of(form_paths.begin(), form_paths.end(), [&](const std::string& p) { return req.path == p; });
            if (!form && has_body(req) && !is_json_media_type(req.headers.get("Content-Type"))) {
                http::writeError(w, 415, "Unsupported media type", "The request body must be application/json",
                                 "validation_error");
                co_return;
            }
            co_await next(w, req);
        };
    };
}

}  // namespace middleware
