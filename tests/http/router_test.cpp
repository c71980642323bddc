/*
 * Drives http::Router through its handler with recorded responses, checking which route wins,
 * which variables it captures and when middleware runs. The fixture builds one router shaped like
 * a real one; its handlers answer with their own name and variables, so the response body shows
 * which route was taken. Order of registration matters, because specific routes stand before a
 * catch-all that would otherwise swallow them. The remaining tests cover middleware nesting and
 * the redirects sent for paths that are not in clean form.
 */
#include <gtest/gtest.h>

#include "http/router.h"
#include "http_support.h"

namespace {

using httptest::make_request;
using httptest::Recorder;

// The body is the name followed by " key=value" for each captured variable, so "files" with two
// variables reads "files hash=h1 path=a/b/c.txt".
http::Handler named(std::string name) {
    return http::inline_handler([name](http::ResponseWriter& w, http::Request& req) {
        std::string body = name;
        for (const auto& [k, v] : req.vars) body += " " + k + "=" + v;
        w.write(body);
    });
}

// The shape of the gateway's router: an /api sub-router with method lists and a catch-all,
// GET-only root routes, a prefix route and exact pages; one counting middleware per router.
struct RouterFixture : ::testing::Test {
    // The catch-all has no method list and comes last in the sub-router, so it also receives
    // requests whose path fits an earlier route but whose method does not. /announce has no such
    // fallback, which is why a POST there ends in 405.
    RouterFixture() {
        root.use(count(root_calls));
        http::Router& api = root.path_prefix("/api");
        api.use(count(api_calls));
        api.handle("/download/{hash}", named("download")).methods({"GET", "HEAD"});
        api.handle("/webseed/{hash}/files/{path:.*}", named("files")).methods({"GET"});
        api.handle("/webseed/{hash}/", named("webseed-slash")).methods({"GET"});
        api.handle("/webseed/{hash}", named("webseed")).methods({"GET"});
        api.handle("/thumbnail/{hash}.jpg", named("thumb")).methods({"GET"});
        api.handle("/upload", named("upload")).methods({"POST"});
        api.handle("/{path:.*}", named("catchall"));
        root.handle("/announce", named("announce")).methods({"GET"});
        root.handle_prefix("/static/", named("static"));
        root.handle("/", named("index"));
    }
    // Counts by reference, so the counter must outlive any request served through the router. The
    // inner lambda is a coroutine: its captures live in the handler object and not in the
    // coroutine frame, so that object has to stay alive until the task has finished.
    static http::Middleware count(int& n) {
        return [&n](http::Handler next) {
            return [&n, next](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
                ++n;
                co_await next(w, r);
            };
        };
    }
    http::Router root;
    int root_calls = 0, api_calls = 0;
};

TEST_F(RouterFixture, DispatchTable) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;  // expected body (prefix) for 200s
        bool through_chain;
    };
    // Middleware runs only when a route was matched: the rows with 404, 405 and 301 expect no
    // call. "/api" alone is a 404 because the sub-router's patterns all begin with a slash after
    // the prefix, and "/apix" shows that the prefix must end at a path segment. In "x.y.jpg" the
    // variable stops before the literal ".jpg", giving hash=x.y.
    const Case cases[] = {
        {"GET", "/api/download/abc", 200, "download hash=abc", true},
        {"HEAD", "/api/download/abc", 200, "download hash=abc", true},
        {"POST", "/api/download/abc", 200, "catchall path=download/abc", true},  // falls through
        {"GET", "/api/webseed/h1/files/a/b/c.txt", 200, "files hash=h1 path=a/b/c.txt", true},
        {"GET", "/api/webseed/h1/", 200, "webseed-slash hash=h1", true},
        {"GET", "/api/webseed/h1", 200, "webseed hash=h1", true},
        {"GET", "/api/thumbnail/x.y.jpg", 200, "thumb hash=x.y", true},
        {"GET", "/api/upload", 200, "catchall path=upload", true},
        {"GET", "/api/nothing/here", 200, "catchall path=nothing/here", true},
        {"GET", "/announce", 200, "announce", true},
        {"POST", "/announce", 405, "", false},
        // HEAD wherever GET: the GET route's handler (the server drops the body).
        {"HEAD", "/announce", 200, "announce", true},
        {"HEAD", "/api/thumbnail/x.y.jpg", 200, "thumb hash=x.y", true},
        {"HEAD", "/api/upload", 200, "catchall path=upload", true},
        {"GET", "/static/app.js", 200, "static", true},
        {"GET", "/", 200, "index", true},
        {"DELETE", "/", 200, "index", true},
        {"GET", "/index.html", 404, "404 page not found\n", false},
        {"GET", "/api", 404, "404 page not found\n", false},
        {"GET", "/apix/download/abc", 404, "404 page not found\n", false},
        {"GET", "/api//download/abc", 301, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // The fixture is shared by all rows, so the count has to restart for each of them.
        root_calls = 0;
        Recorder w;
        auto req = make_request(c.method, c.target);
        testsupport::serve(root.as_handler(), w, req);
        EXPECT_EQ(w.code, c.status);
        // Redirect bodies are left unchecked.
        if (c.status == 200 || c.status == 404 || c.status == 405) {
            EXPECT_EQ(w.body, c.body);
        }
        EXPECT_EQ(root_calls, c.through_chain ? 1 : 0);
    }
}

TEST_F(RouterFixture, SubRouterMiddlewareRunsInsideRootMiddleware) {
    std::vector<std::string> order;
    http::Router r;
    // The name is copied into each layer because the argument is gone by the time a request runs;
    // the order list is shared by reference.
    auto mark = [&order](std::string name) -> http::Middleware {
        return [&order, name](http::Handler next) {
            return [&order, name, next](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
                order.push_back(name);
                co_await next(w, req);
            };
        };
    };
    // The first middleware registered is the outermost, and the root's wrap those of the
    // sub-router.
    r.use(mark("outer"));
    r.use(mark("second"));
    auto& sub = r.path_prefix("/api");
    sub.use(mark("inner"));
    sub.handle("/x",
               http::inline_handler([&order](http::ResponseWriter&, http::Request&) { order.push_back("handler"); }));
    Recorder w;
    auto req = make_request("GET", "/api/x");
    testsupport::serve(r.as_handler(), w, req);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "second", "inner", "handler"}));
}

TEST_F(RouterFixture, RedirectKeepsQuery) {
    Recorder w;
    // The "." segment makes the path unclean, so the router redirects instead of serving the
    // download; losing the query would change the request the client repeats.
    auto req = make_request("GET", "/api/./download/abc?x=1");
    testsupport::serve(root.as_handler(), w, req);
    EXPECT_EQ(w.code, 301);
    EXPECT_EQ(w.headers.get("Location"), "/api/download/abc?x=1");
}

// A cleaned path must stay a path of this host when a browser reads the Location: "//x" and
// "/\\x" would both name host x.
TEST_F(RouterFixture, RedirectNeverNamesAnotherHost) {
    // In the first row, removing "/." would leave a backslash right after the leading slash, so it
    // is encoded as %5C. In the second the double slash shrinks to one while the trailing slash is
    // kept.
    const std::pair<const char*, const char*> cases[] = {
        {"/./\\evil.example/", "/%5Cevil.example/"},
        {"//evil.example/./", "/evil.example/"},
        {"/a b/./c", "/a%20b/c"},
    };
    for (const auto& [path, location] : cases) {
        SCOPED_TRACE(path);
        Recorder w;
        auto req = make_request("GET", "/");
        // Set directly so that the router sees these exact characters, whatever make_request does
        // with a target.
        req.path = path;
        testsupport::serve(root.as_handler(), w, req);
        EXPECT_EQ(w.code, 301);
        EXPECT_EQ(w.headers.get("Location"), location);
    }
}

}  // namespace
