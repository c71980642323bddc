// Path router: routes are tried in registration order; a route matches when its path template
// (literal text, {name} for one segment, {name:.*} for the rest) and its method list both match.
// A route that lists GET also takes HEAD. A path match with a method miss falls through to later routes, and only when
// nothing matches is the answer an empty 405. Middleware added with use() wraps only requests matched by a route of
// this router (or of its sub-routers), the first added being the outermost. A route's handler is wrapped in its chain
// once, on its first request: routes and middleware are all in place before a router serves.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "http/http.h"

namespace http {

class Router;
// The routers a matched route sits under, outermost first.
using RouterChain = boost::container::small_vector<const Router*, 4>;

class Route {
public:
    Route& methods(std::vector<std::string> methods);
    // Path template with variables, matched against the whole path.
    Route& path(std::string tmpl);
    Route& path_prefix(std::string prefix);
    Route& handler(Handler h);
    // A router that is tried for requests under this route's prefix.
    Router& subrouter();

    struct Part {
        bool is_var = false;
        bool rest = false;  // {name:.*}
        std::string text;   // literal text or variable name
    };

private:
    friend class Router;
    enum class Match { none, method_mismatch, full };
    Match match(Request& req, std::string_view path, const Route*& out, RouterChain& chain) const;
    // The handler inside the middleware of chain, made on the first call.
    const Handler& wrapped(const RouterChain& chain) const;
    static bool match_parts(const std::vector<Part>& parts, std::size_t i, std::string_view path,
                            std::map<std::string, std::string>& vars, bool prefix_only, std::size_t* consumed);

    std::vector<std::string> methods_;
    std::vector<Part> parts_;
    bool prefix_ = false;
    Handler handler_;
    std::unique_ptr<Router> sub_;
    mutable std::once_flag wrap_once_;
    mutable Handler wrapped_;
};

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    Route& handle(std::string tmpl, Handler h);
    Route& handle_prefix(std::string prefix, Handler h);
    Route& route();                           // an empty route to configure
    Router& path_prefix(std::string prefix);  // sub-router for a prefix
    void use(Middleware mw);

    // Dispatches: the matched handler wrapped in the middleware chain, an empty 405, or the
    // server's plain 404.
    Task<void> serve(ResponseWriter& w, Request& req) const;
    Handler as_handler() const;

private:
    friend class Route;
    Route::Match find(Request& req, std::string_view path, const Route*& out, RouterChain& chain) const;
    std::vector<std::unique_ptr<Route>> routes_;
    std::vector<Middleware> middleware_;
};

}  // namespace http
