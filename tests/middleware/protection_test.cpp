/*
 * Tests the protective middleware, partly as a whole chain and partly piece by piece. The
 * ChainTest cases send a request through the gateway-shaped router and look at two things: the
 * answer recorded by the writer, and what the last handler saw, which shows whether the request
 * got that far. The other tests wrap a small handler in a single middleware, or call the cleaning
 * function directly, to reach limits, chunk sizes and header combinations that the router does not
 * offer. Expected results sit in tables, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_fakes.h"
#include "middleware/protection.h"
#include "middleware_support.h"

namespace {

using mwtest::FakeWriter;
using mwtest::RequestSpec;

// The limiter is declared first because members are built in order and the router takes a
// reference to it. The second argument limits bodies to 16 bytes. The framework makes a new
// fixture for each test, so neither rate limits nor the seen record carry over.
class ChainTest : public ::testing::Test {
protected:
    std::unique_ptr<middleware::RateLimiter> limiter_ = middleware::NewRateLimiter();
    mwtest::GatewayRouter gw_{*limiter_, 16};
};

void expect_security_headers(const FakeWriter& w, const std::string& label) {
    for (const auto& [name, value] : mwtest::security_headers()) {
        // Presence is checked apart from the value, since reading a missing header gives an empty
        // string and would not say which of the two went wrong.
        EXPECT_TRUE(w.sent().has(name)) << label << ": " << name;
        EXPECT_EQ(w.sent().get(name), value) << label << ": " << name;
    }
}

TEST_F(ChainTest, StatusAndHeadersThroughTheWholeChain) {
    using H = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        RequestSpec req;
        int status;
        bool secured;           // carries the security headers
        bool no_cache = false;  // carries the three no-cache headers
        std::optional<std::string> body = std::nullopt;
        // The JSON catch-all counts as a handler too, so an unknown path under /api is a 404 with
        // this still true. False means that the middleware or the router itself gave the answer.
        bool handler_runs = true;
    };
    // A negative Content-Length is refused on POST and PUT but ignored on GET. "Robotics-App" is
    // taken for a crawler because it contains "bot"; that blocks the download but not /api/info or
    // /announce. Refusals with 400 and 403 carry the security headers, because the middleware that
    // sets them runs earlier in the chain.
    const std::vector<Case> cases = {
        {.req = {.target = "/api/files"}, .status = 200, .secured = true},
        {.req = {.target = "/api/nothing/here"}, .status = 404, .secured = true},
        {.req = {.method = "GET", .target = "/api/upload"}, .status = 404, .secured = true},
        {.req = {.target = "/admin"}, .status = 200, .secured = true, .no_cache = true},
        {.req = {.target = "/api/admin/stats"}, .status = 200, .secured = true, .no_cache = true},
        {.req = {.method = "POST", .target = "/api/auth/login"}, .status = 200, .secured = true, .no_cache = true},
        {.req = {.target = "/api/users/me/files"}, .status = 200, .secured = true, .no_cache = true},
        // Substring, not prefix: the catch-all under a nested /admin still gets no-cache.
        {.req = {.target = "/api/x/admin"}, .status = 404, .secured = true, .no_cache = true},
        {.req = {.method = "POST", .target = "/api/upload", .headers = H{{"Content-Length", "-1"}}},
         .status = 400,
         .secured = true,
         .body = "Invalid Content-Length\n",
         .handler_runs = false},
        {.req = {.method = "PUT", .target = "/api/users/me/files/abc/access", .headers = H{{"Content-Length", "-5"}}},
         .status = 400,
         .secured = true,
         .no_cache = true,
         .body = "Invalid Content-Length\n",
         .handler_runs = false},
        {.req = {.target = "/api/files", .headers = H{{"Content-Length", "-1"}}}, .status = 200, .secured = true},
        {.req = {.target = "/api/download/abc", .headers = H{{"User-Agent", "Robotics-App/1.0"}}},
         .status = 403,
         .secured = true,
         .body = "Automated access not allowed\n",
         .handler_runs = false},
        {.req = {.target = "/api/stream/abc", .headers = H{{"User-Agent", "curl/8.1"}}},
         .status = 403,
         .secured = true,
         .body = "Automated access not allowed\n",
         .handler_runs = false},
        {.req = {.target = "/api/info/abc", .headers = H{{"User-Agent", "Robotics-App/1.0"}}},
         .status = 200,
         .secured = true},
        {.req = {.target = "/announce", .headers = H{{"User-Agent", "Googlebot"}}}, .status = 200, .secured = true},
        {.req = {.target = "/api/download/abc"}, .status = 200, .secured = true},
        // Not matched by method or path at the root: the router answers without the chain.
        {.req = {.method = "POST", .target = "/announce"}, .status = 405, .secured = false, .handler_runs = false},
        {.req = {.target = "/nothing"},
         .status = 404,
         .secured = false,
         .body = "404 page not found\n",
         .handler_runs = false},
    };
    for (const auto& c : cases) {
        std::string label = c.req.method + " " + c.req.target;
        // One router serves all rows, so the call count has to be cleared before each request.
        gw_.seen = {};
        FakeWriter w = gw_.serve(c.req);
        EXPECT_EQ(w.status(), c.status) << label;
        if (c.secured) {
            expect_security_headers(w, label);
        } else {
            // Neither header being there shows that the router answered without running the chain.
            EXPECT_FALSE(w.sent().has("Content-Security-Policy")) << label;
            EXPECT_FALSE(w.sent().has("Access-Control-Allow-Origin")) << label;
        }
        // The table holds plain HTTP requests only; the TLS case has its own test below.
        EXPECT_FALSE(w.sent().has("Strict-Transport-Security")) << label;
        // A missing header reads as an empty string, so one comparison covers rows with and
        // without the no-cache headers.
        EXPECT_EQ(w.sent().get("Cache-Control"), c.no_cache ? "no-store, no-cache, must-revalidate, private" : "")
            << label;
        EXPECT_EQ(w.sent().get("Pragma"), c.no_cache ? "no-cache" : "") << label;
        EXPECT_EQ(w.sent().get("Expires"), c.no_cache ? "0" : "") << label;
        if (c.body) {
            EXPECT_EQ(w.body(), *c.body) << label;
        }
        // Of the rows that name a body, this leaves the 400 and 403 refusals, which must be plain
        // text. The 404 row is left out on purpose of this check, and the 405 row names no body.
        if (c.body && c.status >= 400 && c.status != 404) {
            EXPECT_EQ(w.sent().get("Content-Type"), "text/plain; charset=utf-8") << label;
        }
        EXPECT_EQ(gw_.seen.calls, c.handler_runs ? 1 : 0) << label;
    }
}

TEST_F(ChainTest, StrictTransportSecurityOnlyOverTLS) {
    // The tls flag of the request is the only thing that brings out this header; the same target
    // over plain HTTP goes without it in the table above.
    FakeWriter w = gw_.serve({.target = "/api/files", .tls = true});
    EXPECT_EQ(w.sent().get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
    expect_security_headers(w, "tls");
}

TEST_F(ChainTest, OptionsIsAnsweredByCORSBeforeAnyHandler) {
    // Public routes let any origin read them, without credentials (browsers refuse a wildcard
    // with credentials); the routes that act for the logged-in user name no origin at all.
    struct Case {
        std::string target;
        bool wildcard;
    };
    // The path alone decides, whether or not it has a route: /api/whatever falls to the catch-all
    // and is still public. /api/files is open to any origin, while /api/files/abc/report below it
    // is not, so a plain prefix match on /api/files would be wrong here.
    const Case cases[] = {
        {"/api/stream/abc", true},
        {"/api/whatever", true},
        {"/api/files", true},
        {"/api/upload", false},
        {"/api/users/me/files", false},
        {"/api/auth/login", false},
        {"/api/admin/users/x/ban", false},
        {"/api/files/abc/report", false},
    };
    for (const auto& c : cases) {
        gw_.seen = {};
        FakeWriter w = gw_.serve({.method = "OPTIONS", .target = c.target});
        EXPECT_EQ(w.status(), 200) << c.target;
        EXPECT_EQ(w.body(), "") << c.target;
        EXPECT_EQ(gw_.seen.calls, 0) << c.target;
        // The stream route accepts OPTIONS and sits behind the rate limiter, so a limit header
        // here would mean that the preflight got past CORS and used up some of the client's
        // allowance.
        EXPECT_FALSE(w.sent().has("X-RateLimit-Limit")) << c.target;
        EXPECT_FALSE(w.sent().has("Access-Control-Allow-Credentials")) << c.target;
        // For routes that act for a user the three CORS headers must be missing altogether; the
        // browser then refuses the cross-origin call although the status is 200.
        EXPECT_EQ(w.sent().get("Access-Control-Allow-Origin"), c.wildcard ? "*" : "") << c.target;
        EXPECT_EQ(w.sent().get("Access-Control-Allow-Methods"),
                  c.wildcard ? "GET, HEAD, POST, PUT, DELETE, OPTIONS" : "")
            << c.target;
        EXPECT_EQ(w.sent().get("Access-Control-Allow-Headers"),
                  c.wildcard ? "Content-Type, Authorization, X-Requested-With" : "")
            << c.target;
        expect_security_headers(w, c.target);
    }
}

// Paths under the listed prefixes answer their own preflight, and OPTIONS elsewhere is still
// answered by CORS. The trailing slash is part of the prefix, so /api/webseedx does not match
// /api/webseed/. Methods other than OPTIONS go through to the route, as the GET row shows.
TEST(CORSExcept, PreflightUnderOwnPrefixesReachesTheRoute) {
    int calls = 0;
    http::Handler route = [&calls](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        ++calls;
        w.write_header(204);
        co_return;
    };
    const http::Handler chain = middleware::cors_except({"/api/webseed/", "/api/torrent/"})(route);
    struct Case {
        std::string method, path;
        bool reaches_route;
    };
    const Case cases[] = {
        {"OPTIONS", "/api/webseed/abc/", true}, {"OPTIONS", "/api/torrent/abc", true},
        {"OPTIONS", "/api/upload", false},      {"OPTIONS", "/api/webseedx", false},
        {"GET", "/api/upload", true},
    };
    for (const auto& c : cases) {
        calls = 0;
        http::Request req;
        req.method = c.method;
        req.path = c.path;
        testsupport::Recorder w;
        testsupport::serve(chain, w, req);
        EXPECT_EQ(calls, c.reaches_route ? 1 : 0) << c.method << " " << c.path;
        // The route answers 204 and CORS answers 200, so the status tells which of them replied.
        EXPECT_EQ(w.code, c.reaches_route ? 204 : 200) << c.method << " " << c.path;
        // The origin header does not depend on who answers: the routes under the listed prefixes
        // get the wildcard as well, and /api/upload gets none even when its GET reaches the route.
        EXPECT_EQ(w.sent.get("Access-Control-Allow-Origin"), c.path == "/api/upload" ? "" : "*");
    }
}

TEST_F(ChainTest, QueryIsCleanedAndReencoded) {
    struct Case {
        std::string query;
        std::string want;
    };
    // The query is decoded, cleaned and written again with its keys in order, so "b=2&a=1" comes
    // out as "a=1&b=2". Repeated keys keep their order. A pair with a broken escape such as %zz is
    // dropped and the others stay. Only values are cleaned: %07 vanishes from a value, but the key
    // k%01 keeps its control character. Tab, line feed, carriage return and %7F survive, a space
    // is written as +, and a key without a value gains an equals sign.
    const std::vector<Case> cases = {
        {"b=2&a=1", "a=1&b=2"},
        {"q=a%00b%07c", "q=abc"},
        {"q=a%09b%0Ac%0Dd", "q=a%09b%0Ac%0Dd"},
        {"q=%1F%20%7F", "q=+%7F"},
        {"q=%FF", "q=%EF%BF%BD"},
        {"q=a+b&q=c d", "q=a+b&q=c+d"},
        {"bad=%zz&ok=1", "ok=1"},
        {"k%01=v", "k%01=v"},
        {"flag", "flag="},
        {"", ""},
        // Binary BitTorrent parameters keep every byte.
        {"info_hash=%FF%00%8A%C8&peer_id=-LT2080-%01%FE&port=1",
         "info_hash=%FF%00%8A%C8&peer_id=-LT2080-%01%FE&port=1"},
    };
    for (const auto& c : cases) {
        std::string target = "/api/files";
        // The question mark is added only for a non-empty query, so the empty row tests a target
        // without any query part.
        if (!c.query.empty()) target += "?" + c.query;
        gw_.serve({.target = target});
        EXPECT_EQ(gw_.seen.raw_query, c.want) << c.query;
    }
}

TEST(CleanQueryValue, ControlCharactersAndInvalidUTF8) {
    // The three UTF-8 bytes of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    };
    // The first input gives its length because a plain C string would end at the NUL. Literals are
    // split before "b" because b is a hex digit and would be read as part of the \x escape.
    const std::vector<Case> cases = {
        {std::string("a\0b", 3), "ab"},
        {"a\x01\x1f"
         "b",
         "ab"},
        {"\t\n\r", "\t\n\r"},
        {"\x7f ", "\x7f "},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xC3", fffd},
        {"\xE2\x82", fffd + fffd},                        // truncated sequence: one per byte
        {"\xC0\x80", fffd + fffd},                        // overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
    };
    // Control characters below 0x20 go, apart from tab, line feed and carriage return, and valid
    // UTF-8 passes unchanged. Invalid bytes are replaced one for one: the two bytes of a cut-off
    // sequence give two replacement characters, the three of a surrogate give three.
    for (const auto& c : cases) EXPECT_EQ(middleware::clean_query_value(c.in), c.want);
}

// Checks the agent as the handler sees it, after the chain has rewritten the request. A missing
// header and an empty one both become "unknown".
TEST_F(ChainTest, UserAgentDefaultedAndTruncated) {
    using H = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        H headers;
        std::string want;
    };
    // Exactly at the limit of 500 bytes, so it must pass uncut; with "overflow" added it must come
    // back to this same string.
    const std::string exact(500, 'a');
    // The two-byte character takes bytes 500 and 501, so the cut at 500 keeps its first byte only.
    // Whoever uses the shortened agent must expect broken UTF-8 at its end.
    const std::string multi = std::string(499, 'x') + "\xC3\xA9" + "tail";
    const std::vector<Case> cases = {
        {{}, "unknown"},
        {{{"User-Agent", ""}}, "unknown"},
        {{{"User-Agent", "Mozilla/5.0"}}, "Mozilla/5.0"},
        {{{"User-Agent", exact}}, exact},
        {{{"User-Agent", exact + "overflow"}}, exact},
        {{{"User-Agent", multi}}, multi.substr(0, 500)},  // bytes, not characters
    };
    for (const auto& c : cases) {
        // The download path also proves "unknown" is not taken for a crawler.
        FakeWriter w = gw_.serve({.target = "/api/download/abc", .headers = c.headers});
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(gw_.seen.user_agent, c.want);
    }
}

TEST_F(ChainTest, CrawlerMarksAreCaseInsensitiveAndOnlyGuardDownloadAndStream) {
    // The marks may stand anywhere in the agent and in any case: "WebCrawler", "LinkedInBot" and
    // "spider-x" all count.
    const std::vector<std::string> agents = {"Bot",
                                             "WebCrawler",
                                             "spider-x",
                                             "ScraperKit",
                                             "ia_archiver (archive.org)",
                                             "Wget/1.21",
                                             "curl/8.0",
                                             "python-requests/2.31",
                                             "Go-http-client/1.1",
                                             "facebookexternalhit/1.1",
                                             "Twitterbot/1.0",
                                             "LinkedInBot/1.0"};
    for (const auto& ua : agents) {
        // The third path has no route of its own and would end in the catch-all. Its 403 shows
        // that "/download/" is looked for inside the path and not just at its start.
        for (std::string target : {"/api/download/abc", "/api/stream/abc", "/api/x/download/y"}) {
            FakeWriter w = gw_.serve({.target = target, .headers = {{"User-Agent", ua}}});
            EXPECT_EQ(w.status(), 403) << ua << " " << target;
        }
        // The same agent is served on a path that is neither download nor stream, so the refusal
        // depends on agent and path together.
        FakeWriter w = gw_.serve({.target = "/api/info/abc", .headers = {{"User-Agent", ua}}});
        EXPECT_EQ(w.status(), 200) << ua;
    }
    // An ordinary browser agent must get the download, or the marks would be too broad.
    FakeWriter w =
        gw_.serve({.target = "/api/download/abc", .headers = {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}}});
    EXPECT_EQ(w.status(), 200);
}

// Body limit: the handler in the test router reads the body and answers 413 on failure.
TEST_F(ChainTest, BodyOverTheLimitFailsWhenRead) {
    // 16 bytes is exactly the limit given to the fixture's router and passes; the 17 bytes below
    // are one too many.
    FakeWriter ok = gw_.serve({.method = "POST", .target = "/api/auth/login", .body = std::string(16, 'x')});
    EXPECT_EQ(ok.status(), 200);
    FakeWriter big = gw_.serve({.method = "POST", .target = "/api/auth/login", .body = std::string(17, 'x')});
    EXPECT_EQ(big.status(), 413);
    EXPECT_EQ(big.body(), "request body too large\n");
    // The rest of an oversized body is left unread, so the connection cannot simply be used for
    // the next request.
    EXPECT_EQ(big.sent().get("Connection"), "close");
}

TEST(RequestSizeLimit, YieldsAtMostTheLimit) {
    struct Case {
        int64_t limit;
        std::string body;
        std::size_t chunk;  // read size
        bool ok;
    };
    // A body as long as the limit is accepted and one byte more fails, whatever the read size.
    // With limit 5, "123456" and reads of 1, five reads succeed and the sixth fails. Negative
    // limits act like 0: an empty body is fine, and any byte is too many.
    const std::vector<Case> cases = {
        {5, "12345", 64, true},  {5, "12345", 2, true}, {5, "123456", 64, false},
        {5, "123456", 1, false}, {0, "", 64, true},     {0, "x", 64, false},
        {-3, "", 64, true},      {-3, "x", 64, false},  {100, "short", 3, true},
    };
    for (const auto& c : cases) {
        std::string label = std::to_string(c.limit) + "/" + c.body + "/" + std::to_string(c.chunk);
        mwtest::FakeWriter w;
        http::Request req = mwtest::make_request({.method = "POST", .body = c.body});
        std::string got;
        // Stays empty when the body ends normally, which tells a body that just fits from one that
        // was cut.
        std::optional<util::Error> err;
        auto handler =
            middleware::RequestSizeLimit(c.limit)([&](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
                std::vector<char> buf(c.chunk);
                for (;;) {
                    // Has three outcomes: an error, 0 at the end of the body, or the number of
                    // bytes placed in the buffer, which may be fewer than it holds.
                    auto n = co_await r.body->read(buf.data(), buf.size());
                    if (!n) {
                        err = n.error();
                        // A failed read stays failed.
                        EXPECT_FALSE((co_await r.body->read(buf.data(), buf.size())).ok()) << label;
                        co_return;
                    }
                    if (*n == 0) co_return;
                    got.append(buf.data(), *n);
                }
            });
        testsupport::serve(handler, w, req);
        if (c.ok) {
            EXPECT_FALSE(err) << label;
            EXPECT_EQ(got, c.body) << label;
            // Looks at header() and not at sent(), because this handler never sends a status and
            // so nothing is frozen into sent().
            EXPECT_FALSE(w.header().has("Connection")) << label;
        } else {
            ASSERT_TRUE(err) << label;
            EXPECT_EQ(err->message(), "request body too large") << label;
            // The bytes within the limit are handed over before the error comes, even when one
            // read could hold the whole body: "123456" with limit 5 yields "12345" and then fails.
            // A handler that works on data as it arrives must therefore be ready to undo it.
            EXPECT_EQ(got.size(), static_cast<std::size_t>(std::max<int64_t>(c.limit, 0))) << label;
            EXPECT_EQ(w.header().get("Connection"), "close") << label;
        }
    }
}

TEST(RequestSizeLimit, ConnectionHeaderLeftAloneOnceTheResponseStarted) {
    mwtest::FakeWriter w;
    http::Request req = mwtest::make_request({.method = "POST", .body = "too long"});
    testsupport::serve(
        middleware::RequestSizeLimit(2)([](http::ResponseWriter& rw, http::Request& r) -> http::Task<void> {
            // Sends the status and headers before the 8-byte body is found to exceed the limit of
            // 2. A Connection header set after that could no longer reach the client, so the
            // middleware has to leave the headers alone.
            rw.write("started");
            EXPECT_FALSE((co_await http::read_all(*r.body)).ok());
        }),
        w, req);
    EXPECT_FALSE(w.header().has("Connection"));
}

TEST(RequestSizeLimit, BodyKeptPastTheHandlerNoLongerTouchesTheWriter) {
    // Holds the wrapped body beyond the life of the request and the writer, both of which end with
    // the block below.
    std::shared_ptr<http::Body> kept;
    {
        auto w = std::make_unique<mwtest::FakeWriter>();
        http::Request req = mwtest::make_request({.method = "POST", .body = "too long"});
        testsupport::serve(middleware::RequestSizeLimit(2)(
                               http::inline_handler([&](http::ResponseWriter&, http::Request& r) { kept = r.body; })),
                           *w, req);
    }
    // The limit still applies and gives the same error, but the writer is gone by now. The body
    // must not try to set the Connection header on it, as it does while the handler runs.
    auto all = testsupport::run(http::read_all(*kept));
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().message(), "request body too large");
}

}  // namespace

namespace {

// The session cookie rides along with every request a page of the same site makes, the
// Blossom port's included: the chain lets a cookie request change something only when it comes
// from the gateway's own pages, and only with a JSON body where one is expected.
TEST(CrossSiteGuard, CookieRequestsMustComeFromTheGatewaysOwnOrigin) {
    using H = std::vector<std::pair<std::string, std::string>>;
    const std::string cookie = "session_token=abc";
    struct Case {
        const char* name;
        // The configured public address of the gateway. When it is empty, the guard has only the
        // request's own host to compare with, or the forwarded host when a listed proxy sends it.
        std::string public_url;
        RequestSpec req;
        int status;  // 200: the route ran
    };
    const H json = {{"Content-Type", "application/json"}};
    // Takes both lists by value and returns the joined copy, so the shared json headers stay as
    // they are for the next row.
    auto with = [](H base, H more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // Scheme, host and port must all match, with host case ignored: gw.test:8081 is foreign to
    // gw.test:9876, and a default port counts as equal to none given. Referer stands in only when
    // Origin is missing, so "null" is refused despite a good Referer, and with neither the answer
    // is 403. A body must then be JSON or a +json type, else 415; multipart passes only on
    // /api/upload, which is listed for the guard. Requests without the cookie and GET requests are
    // not checked. Forwarded host and scheme count only when the peer is a listed proxy.
    const Case cases[] = {
        {"own origin, JSON",
         "",
         {.method = "POST",
          .target = "/api/admin/users/x/ban",
          .headers = with(json, {{"Cookie", cookie}, {"Host", "gw.test:9876"}, {"Origin", "http://gw.test:9876"}}),
          .body = "{}"},
         200},
        {"own origin, charset and +json",
         "",
         {.method = "PUT",
          .target = "/api/users/me/files/x/access",
          .headers = {{"Cookie", cookie},
                      {"Host", "gw.test:9876"},
                      {"Origin", "http://GW.test:9876"},
                      {"Content-Type", "application/merge-patch+json; charset=utf-8"}},
          .body = "{}"},
         200},
        {"own referer",
         "",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers = {{"Cookie", cookie}, {"Host", "gw.test:9876"}, {"Referer", "http://gw.test:9876/admin#users"}}},
         200},
        {"own origin, no body",
         "",
         {.method = "DELETE",
          .target = "/api/users/me/files/x",
          .headers = {{"Cookie", cookie}, {"Host", "gw.test:9876"}, {"Origin", "http://gw.test:9876"}}},
         200},
        {"own origin, multipart upload",
         "",
         {.method = "POST",
          .target = "/api/upload",
          .headers = {{"Cookie", cookie},
                      {"Host", "gw.test:9876"},
                      {"Origin", "http://gw.test:9876"},
                      {"Content-Type", "multipart/form-data; boundary=x"}},
          .body = "--x--"},
         200},
        {"foreign origin",
         "",
         {.method = "POST",
          .target = "/api/admin/users/x/ban",
          .headers = with(json, {{"Cookie", cookie}, {"Host", "gw.test:9876"}, {"Origin", "http://evil.test"}}),
          .body = "{}"},
         403},
        {"the Blossom port of the same host",
         "",
         {.method = "POST",
          .target = "/api/admin/users/x/ban",
          .headers = with(json, {{"Cookie", cookie}, {"Host", "gw.test:9876"}, {"Origin", "http://gw.test:8081"}}),
          .body = "{}"},
         403},
        {"other scheme",
         "",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers = {{"Cookie", cookie}, {"Host", "gw.test:9876"}, {"Origin", "https://gw.test:9876"}}},
         403},
        {"opaque origin",
         "",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers =
              {{"Cookie", cookie}, {"Host", "gw.test:9876"}, {"Origin", "null"}, {"Referer", "http://gw.test:9876/"}}},
         403},
        {"neither Origin nor Referer",
         "",
         {.method = "POST", .target = "/api/auth/logout", .headers = {{"Cookie", cookie}, {"Host", "gw.test:9876"}}},
         403},
        {"foreign referer",
         "",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers = {{"Cookie", cookie}, {"Host", "gw.test:9876"}, {"Referer", "http://evil.test/gw.test:9876"}}},
         403},
        {"own origin, text/plain body",
         "",
         {.method = "POST",
          .target = "/api/admin/users/x/ban",
          .headers = {{"Cookie", cookie},
                      {"Host", "gw.test:9876"},
                      {"Origin", "http://gw.test:9876"},
                      {"Content-Type", "text/plain"}},
          .body = "{\"reason\":\"x\"}"},
         415},
        {"own origin, form body",
         "",
         {.method = "POST",
          .target = "/api/auth/login",
          .headers = {{"Cookie", cookie},
                      {"Host", "gw.test:9876"},
                      {"Origin", "http://gw.test:9876"},
                      {"Content-Type", "application/x-www-form-urlencoded"}},
          .body = "a=b"},
         415},
        {"own origin, multipart where JSON is expected",
         "",
         {.method = "POST",
          .target = "/api/admin/users/x/ban",
          .headers = {{"Cookie", cookie},
                      {"Host", "gw.test:9876"},
                      {"Origin", "http://gw.test:9876"},
                      {"Content-Type", "multipart/form-data; boundary=x"}},
          .body = "--x--"},
         415},
        {"bearer without cookie, any origin and body",
         "",
         {.method = "POST",
          .target = "/api/admin/users/x/ban",
          .headers = {{"Authorization", "Bearer abc"}, {"Origin", "http://evil.test"}, {"Content-Type", "text/plain"}},
          .body = "x"},
         200},
        {"reads are not refused",
         "",
         {.method = "GET",
          .target = "/api/users/me/files",
          .headers = {{"Cookie", cookie}, {"Origin", "http://evil.test"}}},
         200},
        {"public URL origin",
         "https://files.example.org/",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers = {{"Cookie", cookie}, {"Host", "10.0.0.5:9876"}, {"Origin", "https://files.example.org"}}},
         200},
        {"public URL with its default port",
         "https://files.example.org",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers = {{"Cookie", cookie}, {"Host", "10.0.0.5:9876"}, {"Origin", "https://files.example.org:443"}}},
         200},
        {"own Host still accepted beside the public URL",
         "https://files.example.org",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers = {{"Cookie", cookie}, {"Host", "10.0.0.5:9876"}, {"Origin", "http://10.0.0.5:9876"}}},
         200},
        {"forwarded host from a trusted proxy",
         "",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers = {{"Cookie", cookie},
                      {"Host", "127.0.0.1:9876"},
                      {"X-Forwarded-Host", "gw.example"},
                      {"X-Forwarded-Proto", "https"},
                      {"Origin", "https://gw.example"}},
          .remote = "127.0.0.1:40000"},
         200},
        {"forwarded host from anyone else",
         "",
         {.method = "POST",
          .target = "/api/auth/logout",
          .headers = {{"Cookie", cookie},
                      {"Host", "127.0.0.1:9876"},
                      {"X-Forwarded-Host", "gw.example"},
                      {"X-Forwarded-Proto", "https"},
                      {"Origin", "https://gw.example"}},
          .remote = "203.0.113.9:40000"},
         403},
    };
    for (const auto& c : cases) {
        int calls = 0;
        http::Handler route = [&calls](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
            ++calls;
            w.write_header(200);
            co_return;
        };
        // Built anew for each row because the public URL is fixed when the guard is made. The
        // guard wraps the route directly, with no router between, so the paths need not exist as
        // routes.
        const http::Handler chain =
            middleware::cross_site_guard(c.public_url, http::TrustedProxies::defaults(), {"/api/upload"})(route);
        http::Request req = mwtest::make_request(c.req);
        testsupport::Recorder w;
        testsupport::serve(chain, w, req);
        EXPECT_EQ(w.code, c.status) << c.name;
        // A refusal must keep the route from running at all; an error status sent after the change
        // was made would protect nothing.
        EXPECT_EQ(calls, c.status == 200 ? 1 : 0) << c.name;
        if (c.status != 200) {
            EXPECT_EQ(w.sent.get("Content-Type"), "application/json") << c.name;
            // The status is repeated inside the JSON error, so the code in the body and the one in
            // the response have to agree.
            EXPECT_NE(w.body.find("\"code\":" + std::to_string(c.status)), std::string::npos)
                << c.name << ": " << w.body;
        }
    }
}

}  // namespace
