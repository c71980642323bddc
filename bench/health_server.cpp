// Serves GET /api/health three times for the benchmark: through the gateway's whole router with
// its global middleware chain (first port), through a bare router (second port), and through a
// bare router whose handler writes the chain's response headers itself (third port), which
// separates the cost of the chain's code from the cost of the bytes it adds to every answer.
// With a fourth port it also serves a WebSocket echo at /ws there, for the connection benchmark:
// every text message comes back as it was sent.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/system_handlers.h"
#include "app/app.h"
#include "http/server.h"
#include "http/websocket.h"
#include "util/runtime.h"

namespace {

// The headers the full router's chain adds to /api/health.
http::Headers capture_chain_headers(const http::Router& full) {
    struct Capture : http::ResponseWriter {
        http::Headers h;
        http::Headers& header() override { return h; }
        void write_header(int) override {}
        bool write(std::string_view) override { return true; }
        http::Task<bool> flush() override { co_return true; }
        int status() const override { return 200; }
        bool header_written() const override { return false; }
    };
    auto capture = std::make_shared<Capture>();
    auto req = std::make_shared<http::Request>();
    req->method = "GET";
    req->path = req->target = "/api/health";
    req->headers.set("User-Agent", "wrk");
    boost::asio::co_spawn(
        util::io_runtime(), [&full, capture, req]() -> http::Task<void> { co_await full.serve(*capture, *req); },
        boost::asio::use_future)
        .get();
    return capture->h;
}

http::Task<void> echo(http::ResponseWriter& w, http::Request& req) {
    if (!http::iequals(req.headers.get("Upgrade"), "websocket")) {
        http::plain_error(w, "426 Upgrade Required", 426);
        co_return;
    }
    auto ws = co_await w.upgrade_websocket(req);
    if (!ws) co_return;
    for (;;) {
        auto msg = co_await (*ws)->read();
        if (!msg) break;
        if (!(*ws)->send(std::move(*msg))) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s config.yaml full_port bare_port headers_port [websocket_port]\n", argv[0]);
        return 2;
    }
    // Every descriptor the system allows: the connection benchmark holds thousands of sockets.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
    auto cfg = config::LoadConfig(argv[1]);
    if (!cfg) {
        std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
        return 1;
    }
    (void)util::set_io_threads(static_cast<unsigned>(std::max<int64_t>(0, cfg->gateway.io_threads)));
    auto storage = storage::NewBackend(cfg->storage.metadata_db, cfg->storage.chunk_storage, cfg->storage.blob_storage,
                                       cfg->storage.chunk_size, *cfg);
    if (!storage) {
        std::fprintf(stderr, "%s\n", storage.error().message().c_str());
        return 1;
    }
    std::shared_ptr<api::Gateway> gateway;
    auto full = app::build_gateway_router(*cfg, *storage, gateway);
    http::Router bare;
    bare.path_prefix("/api").handle("/health", http::inline_handler(api::health_handler)).methods({"GET"});

    const http::Headers chain_headers = capture_chain_headers(*full);
    http::Router headers_only;
    headers_only.path_prefix("/api")
        .handle("/health", http::inline_handler([&chain_headers](http::ResponseWriter& w, http::Request& r) {
                    chain_headers.for_each([&](const std::string& k, const std::string& v) { w.header().add(k, v); });
                    w.header().del("Content-Type");
                    w.header().del("Access-Control-Allow-Origin");
                    api::health_handler(w, r);
                }))
        .methods({"GET"});
    http::Router ws_router;
    ws_router.handle("/ws", echo).methods({"GET"});

    // The connection cap is the process's: the listeners share it, bounded by the descriptors.
    http::ServerLimits limits;
    limits.max_connections = 1'000'000;
    limits.max_connections_per_ip = 1'000'000;  // every benchmark client is on loopback
    http::Server full_server(full->as_handler(), "full", limits), bare_server(bare.as_handler(), "bare", limits),
        headers_server(headers_only.as_handler(), "headers", limits);
    http::Server ws_server(ws_router.as_handler(), "websocket", limits);

    std::vector<std::thread> threads;
    auto serve = [&threads](http::Server& s, const char* port) {
        threads.emplace_back([&s, port] {
            auto st = s.listen_and_serve("127.0.0.1", static_cast<uint16_t>(std::atoi(port)));
            if (!st) std::fprintf(stderr, "port %s: %s\n", port, st.error().message().c_str());
        });
    };
    serve(headers_server, argv[4]);
    serve(full_server, argv[2]);
    serve(bare_server, argv[3]);
    if (argc > 5) serve(ws_server, argv[5]);
    for (auto& t : threads) t.join();
}
