/*
 * Checks the request metrics from three sides: which label a path gets, what the registry renders
 * after requests have passed through its middleware, and who may fetch the rendered page. The
 * handler tests push a fake request through a Recorder, and the rendered text is then searched for
 * whole sample lines. Those lines include the closing newline, so a count of 2 cannot be matched
 * by 20. The last test leaves the handlers out and counts on one registry from many threads at
 * once.
 */
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "http_fakes.h"
#include "metrics/metrics.h"
#include "util/runtime.h"

namespace {

// Puts the same string into target and path without splitting it, so a query string passed here
// would end up in the path. The default peer is loopback, which the access test below has in its
// proxy list.
http::Request request(const std::string& path, const std::string& remote = "127.0.0.1:4000") {
    http::Request req;
    req.method = "GET";
    req.target = req.path = path;
    req.remote_addr = remote;
    return req;
}

TEST(Metrics, RouteLabelsComeFromAFixedList) {
    struct Case {
        const char* path;
        const char* label;
    };
    // Names under /api/ that are not on the list share /api/other, and the rest share other, so a
    // client that invents paths cannot add label values and with them new time series. /announce
    // matches exactly, since /announce/x falls to other, while /api/download and /static also take
    // what lies below them.
    const Case cases[] = {
        {"/", "/"},
        {"/api/upload", "/api/upload"},
        {"/api/download/0123abcd", "/api/download"},
        {"/api/webseed/aa/piece/3", "/api/webseed"},
        {"/api/users/me/files", "/api/users"},
        {"/api/made-up-name-1", "/api/other"},
        {"/api/", "/api/other"},
        {"/static/app.js", "/static"},
        {"/announce", "/announce"},
        {"/announce/x", "other"},
        {"/wp-login.php", "other"},
        {"/metrics", "/metrics"},
    };
    for (const auto& c : cases) EXPECT_EQ(metrics::route_label(c.path), c.label) << c.path;
}

TEST(Metrics, CountsRoutesStatusesBytesUploadsAndRefusals) {
    auto registry = std::make_shared<metrics::Registry>();
    metrics::Registry& r = *registry;
    auto counted =
        metrics::counting_middleware(registry)(http::inline_handler([](http::ResponseWriter& w, http::Request& req) {
            if (req.path.starts_with("/api/upload")) {
                w.write_header(429);
                return;
            }
            // Writes without setting a status, which has to be counted as 200. The text is 12
            // bytes long and three of the four requests get it, hence the 36 response bytes
            // expected below; the 429 answer has no body.
            w.write("twelve bytes");
        }));
    // The two downloads differ only in their last segment and must land on one line with the value
    // 2. The unknown page is answered by the same handler, so it counts as status 200 under the
    // label other.
    for (const char* p : {"/api/download/a", "/api/download/b", "/api/upload", "/no/such/page"}) {
        auto req = request(p);
        testsupport::Recorder w;
        testsupport::serve(counted, w, req);
    }
    // Uploads are counted by this call and not by the middleware: the refused /api/upload request
    // above leaves the upload total at 1.
    r.count_upload(1000);
    // The gauge gets its value from a callback, and 7.0 has to be rendered as a plain 7.
    r.add_gauge("quenlow_tracker_peers", "Peers.", [] { return 7.0; });
    const std::string text = r.render();
    for (const char* line : {
             "quenlow_http_requests_total{route=\"/api/download\",status=\"200\"} 2\n",
             "quenlow_http_requests_total{route=\"/api/upload\",status=\"429\"} 1\n",
             "quenlow_http_requests_total{route=\"other\",status=\"200\"} 1\n",
             "quenlow_http_response_bytes_total 36\n",
             "quenlow_rate_limited_total 1\n",
             "quenlow_uploads_total 1\n",
             "quenlow_upload_bytes_total 1000\n",
             "# TYPE quenlow_tracker_peers gauge\nquenlow_tracker_peers 7\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(Metrics, OnlyTrustedAddressesUnlessPublic) {
    auto r = std::make_shared<metrics::Registry>();
    auto trusted = http::TrustedProxies::parse({"10.0.0.0/8", "127.0.0.1"});
    ASSERT_TRUE(trusted);
    struct Case {
        const char* name;
        std::string remote;
        std::string forwarded_for;
        bool open_to_all;
        int status;
    };
    const Case cases[] = {
        {"loopback", "127.0.0.1:1", "", false, 200},
        {"proxy range", "10.2.3.4:1", "", false, 200},
        {"outside", "203.0.113.5:1", "", false, 403},
        {"outside claiming a proxy", "203.0.113.5:1", "10.0.0.1", false, 403},
        {"outside client through the proxy", "127.0.0.1:1", "203.0.113.5", false, 403},
        {"inside client through the proxy", "127.0.0.1:1", "10.9.9.9", false, 200},
        {"public", "203.0.113.5:1", "", true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = http::inline_handler(metrics::metrics_handler(r, *trusted, c.open_to_all));
        auto req = request("/metrics", c.remote);
        // An empty field means that the header is absent, not that it is sent empty.
        if (!c.forwarded_for.empty()) req.headers.set("X-Forwarded-For", c.forwarded_for);
        testsupport::Recorder w;
        testsupport::serve(h, w, req);
        EXPECT_EQ(w.status(), c.status);
        if (c.status == 200) {
            EXPECT_NE(w.body.find("# TYPE quenlow_http_requests_total counter"), std::string::npos);
        } else {
            // A refusal must not give away even the name of a metric.
            EXPECT_EQ(w.body.find("quenlow_"), std::string::npos);
        }
    }
}

}  // namespace

// Every loop and other threads count at once, each into its own table: the rendered totals
// are the sum of all of them, none lost to a race on a table being made.
TEST(Metrics, CountsFromEveryLoopAndThreadAddUp) {
    metrics::Registry r;
    constexpr int kEach = 2000;
    const unsigned loops = util::io_threads();
    std::vector<std::future<void>> done;
    for (unsigned i = 0; i < loops; ++i) {
        // A packaged_task can only be moved, so it sits behind a shared_ptr that the posted lambda
        // can copy. The copy also keeps the task alive until the loop has run it.
        auto task = std::make_shared<std::packaged_task<void()>>([&r] {
            for (int n = 0; n < kEach; ++n) r.count_request("/api/health", 200, 3);
        });
        done.push_back(task->get_future());
        boost::asio::post(util::io_loop(i), [task] { (*task)(); });
    }
    constexpr int kOthers = 12;
    for (int t = 0; t < kOthers; ++t)
        done.push_back(std::async(std::launch::async, [&r] {
            for (int n = 0; n < kEach; ++n) {
                r.count_request("/api/health", 200, 3);
                r.count_upload(1);
            }
        }));
    // Waits for all the work before rendering, and passes on an exception thrown in a task. The
    // tasks hold r by reference, so none may outlive this point.
    for (auto& d : done) d.get();
    const std::string text = r.render();
    // With 4 loops this is 2000 * (4 + 12) = 32000 requests and 96000 bytes. Uploads stay at 2000
    // * 12 = 24000, because the loop tasks count requests only.
    const auto requests = static_cast<uint64_t>(kEach) * (loops + kOthers);
    for (const std::string& line : std::vector<std::string>{
             "quenlow_http_requests_total{route=\"/api/health\",status=\"200\"} " + std::to_string(requests) + "\n",
             "quenlow_http_response_bytes_total " + std::to_string(3 * requests) + "\n",
             "quenlow_uploads_total " + std::to_string(kEach * kOthers) + "\n",
             "quenlow_http_request_duration_seconds_count{route=\"/api/health\"} " + std::to_string(requests) + "\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text.substr(0, 2000);
}
