/*
 * Matches a request path against routes in the order they were added and runs the handler of the
 * first that fits. serve redirects an unclean path, then find asks each route; a route with a
 * subrouter hands the rest of the path to that router's find. The routers on the way form a chain,
 * whose middleware is wrapped around the handler. Routes and middleware must be set up before
 * requests are served, since the wrapped handler is built once and kept.
 */
#include "http/router.h"

#include <algorithm>

namespace http {
namespace {

// Lexically cleaned absolute path, keeping a trailing slash (as routers commonly redirect to).
std::string clean_path(std::string_view p) {
    if (p.empty()) return "/";
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg == "..") {
            // A ".." at the root drops nothing, so the result never climbs above it: "/a/../../b/"
            // gives "/b/".
            if (!out.empty()) out.pop_back();
        } else if (!seg.empty() && seg != ".") {
            out.push_back(seg);
        }
        i = j;
    }
    std::string r;
    for (auto s : out) {
        r += '/';
        r += s;
    }
    if (r.empty()) return std::string(1, '/');
    if (p.back() == '/') r += '/';
    return r;
}

// True when clean_path would return p as it is: absolute, with no empty, "." or ".." segment
// (a trailing slash is kept).
bool is_clean(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    for (std::size_t i = 0; i < p.size();) {
        const std::size_t end = std::min(p.find('/', i + 1), p.size());
        const std::string_view seg = p.substr(i + 1, end - i - 1);
        if (seg == "." || seg == ".." || (seg.empty() && end != p.size())) return false;
        i = end;
    }
    return true;
}

std::vector<Route::Part> parse_template(const std::string& tmpl);

}  // namespace

Route& Route::methods(std::vector<std::string> m) {
    methods_ = std::move(m);
    return *this;
}

Route& Route::handler(Handler h) {
    handler_ = std::move(h);
    return *this;
}

// Having a subrouter makes the route match as a prefix and leaves its own handler and methods
// unused.
Router& Route::subrouter() {
    if (!sub_) sub_ = std::make_unique<Router>();
    return *sub_;
}

// Tries the parts from i on against path and backtracks on failure. Variables are stored only as a
// successful attempt unwinds, so failed ones leave no trace in vars.
bool Route::match_parts(const std::vector<Part>& parts, std::size_t i, std::string_view path,
                        std::map<std::string, std::string>& vars, bool prefix_only, std::size_t* consumed) {
    if (i == parts.size()) {
        if (prefix_only) {
            // Despite its name this is the length left unmatched, which match uses to cut out the
            // rest for the subrouter.
            if (consumed) *consumed = path.size();
            return true;
        }
        return path.empty();
    }
    const Part& part = parts[i];
    if (!part.is_var) {
        if (path.substr(0, part.text.size()) != part.text) return false;
        return match_parts(parts, i + 1, path.substr(part.text.size()), vars, prefix_only, consumed);
    }
    std::size_t max = part.rest ? path.size() : std::min(path.find('/'), path.size());
    std::size_t min = part.rest ? 0 : 1;
    // Longest first: "/{a}-{b}" on "/x-y-z" tries 5 and 4 characters for a, then 3 fit, giving a =
    // "x-y" and b = "z". An ordinary variable needs at least one character, a rest variable may be
    // empty.
    for (std::size_t len = max + 1; len-- > min;) {
        if (match_parts(parts, i + 1, path.substr(len), vars, prefix_only, consumed)) {
            vars[part.text] = std::string(path.substr(0, len));
            return true;
        }
    }
    return false;
}

Route::Match Route::match(Request& req, std::string_view path, const Route*& out, RouterChain& chain) const {
    std::map<std::string, std::string> vars;
    std::size_t rest = 0;
    if (!match_parts(parts_, 0, path, vars, prefix_ || sub_ != nullptr, &rest)) return Match::none;
    if (sub_) {
        // For the prefix "/api" and the path "/api/files" rest is 6, so the subrouter sees
        // "/files".
        Match m = sub_->find(req, path.substr(path.size() - rest), out, chain);
        // The inner route has already stored its variables, and emplace leaves them alone, so on
        // equal names the inner value wins.
        if (m == Match::full)
            for (auto& [k, v] : vars) req.vars.emplace(k, v);
        return m;
    }
    // Methods are checked after the path, so a wrong method can be told from an unknown path. An
    // empty list takes every method.
    auto listed = [this](std::string_view m) {
        return std::find(methods_.begin(), methods_.end(), m) != methods_.end();
    };
    // HEAD is answered wherever GET is: the same handler, whose body the server drops.
    if (!methods_.empty() && !listed(req.method) && !(req.method == "HEAD" && listed("GET")))
        return Match::method_mismatch;
    for (auto& [k, v] : vars) req.vars[k] = v;
    out = this;
    return Match::full;
}

// Built on the first request to this route and then reused; call_once covers requests that arrive
// on several threads. Both loops run backwards, because the last wrapper applied runs first: outer
// middleware A, B and inner C give A(B(C(handler))).
const Handler& Route::wrapped(const RouterChain& chain) const {
    std::call_once(wrap_once_, [&] {
        Handler h = handler_;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            for (auto mw = (*it)->middleware_.rbegin(); mw != (*it)->middleware_.rend(); ++mw) h = (*mw)(std::move(h));
        wrapped_ = std::move(h);
    });
    return wrapped_;
}

Router::Router() = default;
Router::~Router() = default;

Route& Router::route() {
    routes_.push_back(std::make_unique<Route>());
    return *routes_.back();
}

Route& Route::path(std::string tmpl) {
    parts_ = parse_template(tmpl);
    prefix_ = false;
    return *this;
}

Route& Route::path_prefix(std::string prefix) {
    parts_ = parse_template(prefix);
    prefix_ = true;
    return *this;
}

Route& Router::handle(std::string tmpl, Handler h) { return route().path(std::move(tmpl)).handler(std::move(h)); }

Route& Router::handle_prefix(std::string prefix, Handler h) {
    return route().path_prefix(std::move(prefix)).handler(std::move(h));
}

Router& Router::path_prefix(std::string prefix) { return route().path_prefix(std::move(prefix)).subrouter(); }

void Router::use(Middleware mw) { middleware_.push_back(std::move(mw)); }

Route::Match Router::find(Request& req, std::string_view path, const Route*& out, RouterChain& chain) const {
    bool mismatch = false;
    for (const auto& r : routes_) {
        std::size_t depth = chain.size();
        Route::Match m = r->match(req, path, out, chain);
        if (m == Route::Match::full) {
            // The inner find has already added its router at this spot, so inserting in front of
            // it keeps the chain outermost first.
            chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(depth), this);
            return m;
        }
        chain.resize(depth);
        // A later route may accept the method, as when GET and POST are registered separately, so
        // the search goes on.
        if (m == Route::Match::method_mismatch) mismatch = true;
    }
    return mismatch ? Route::Match::method_mismatch : Route::Match::none;
}

namespace {
// The cleaned path as a Location a browser reads as this host's path: backslashes (which
// browsers take for slashes, so "/\\host" would name another host), controls, blanks and
// non-ASCII bytes are escaped.
std::string location_path(std::string_view path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // A literal "%" would read as an escape, and "?" or "#" would end the path. A backslash,
        // 0x5C, becomes "%5C".
        if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '%' || c == '?' || c == '#') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
}  // namespace

Task<void> Router::serve(ResponseWriter& w, Request& req) const {
    if (req.method != "CONNECT" && !is_clean(req.path)) {
        std::string cleaned = clean_path(req.path);
        if (cleaned != req.path) {
            std::string loc = location_path(cleaned);
            if (!req.raw_query.empty()) loc += "?" + req.raw_query;
            w.header().set("Location", loc);
            w.write_header(301);
            co_return;
        }
    }
    const Route* route = nullptr;
    RouterChain chain;
    switch (find(req, req.path, route, chain)) {
        case Route::Match::full: {
            const Handler& h = route->wrapped(chain);
            if (h)
                co_await h(w, req);
            else
                not_found(w, req);
            co_return;
        }
        case Route::Match::method_mismatch:
            w.write_header(405);
            co_return;
        case Route::Match::none:
            not_found(w, req);
            co_return;
    }
}

// The handler keeps a bare pointer to this router, which must outlive it.
Handler Router::as_handler() const {
    return [this](ResponseWriter& w, Request& req) { return serve(w, req); };
}

namespace {
// "/files/{id}/{path:.*}" becomes the text "/files/", the variable id, the text "/" and the rest
// variable path. Of what may follow a colon, only ".*" changes the matching.
std::vector<Route::Part> parse_template(const std::string& tmpl) {
    std::vector<Route::Part> parts;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        std::size_t open = tmpl.find('{', i);
        if (open == std::string::npos) {
            parts.push_back({false, false, tmpl.substr(i)});
            break;
        }
        if (open > i) parts.push_back({false, false, tmpl.substr(i, open - i)});
        std::size_t close = tmpl.find('}', open);
        std::string inner = tmpl.substr(open + 1, close - open - 1);
        auto colon = inner.find(':');
        Route::Part p{true, false, inner.substr(0, colon)};
        if (colon != std::string::npos && inner.substr(colon + 1) == ".*") p.rest = true;
        parts.push_back(std::move(p));
        i = close + 1;
    }
    return parts;
}
}  // namespace

}  // namespace http
