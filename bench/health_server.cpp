// Serves GET /api/health three times for the benchmark: through the gateway's whole router with
// its global middleware chain (first port), through a bare router (second port), and through a
// bare router whose handler writes the chain's response headers itself (third port), which
// separates the cost of the chain's code from the cost of the bytes it adds to every answer.
#include <cstdio>
#include <filesystem>
#include <thread>

#include "api/system_handlers.h"
#include "app/app.h"
#include "http/server.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s config.yaml full_port bare_port headers_port\n", argv[0]);
        return 2;
    }
    auto cfg = config::LoadConfig(argv[1]);
    if (!cfg) {
        std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
        return 1;
    }
    auto storage = storage::NewBackend(cfg->storage.metadata_db, cfg->storage.chunk_storage, cfg->storage.blob_storage,
                                       cfg->storage.chunk_size, *cfg);
    if (!storage) {
        std::fprintf(stderr, "%s\n", storage.error().message().c_str());
        return 1;
    }
    std::shared_ptr<api::Gateway> gateway;
    auto full = app::BuildGatewayRouter(*cfg, *storage, gateway);
    http::Router bare;
    bare.path_prefix("/api").handle("/health", api::HealthHandler).methods({"GET"});

    // The headers the chain adds to /api/health, captured once from the full router.
    http::Headers chain_headers;
    {
        struct Capture : http::ResponseWriter {
            http::Headers h;
            http::Headers& header() override { return h; }
            void write_header(int) override {}
            bool write(std::string_view) override { return true; }
            bool flush() override { return true; }
            int status() const override { return 200; }
            bool header_written() const override { return false; }
        } capture;
        http::Request req;
        req.method = "GET";
        req.path = req.target = "/api/health";
        req.headers.set("User-Agent", "wrk");
        full->serve(capture, req);
        chain_headers = capture.h;
    }
    http::Router headers_only;
    headers_only.path_prefix("/api").handle("/health", [&chain_headers](http::ResponseWriter& w, http::Request& r) {
        for (const auto& [k, v] : chain_headers.fields()) w.header().add(k, v);
        w.header().del("Content-Type");
        w.header().del("Access-Control-Allow-Origin");
        api::HealthHandler(w, r);
    }).methods({"GET"});

    http::Server full_server(full->as_handler()), bare_server(bare.as_handler()), headers_server(headers_only.as_handler());
    std::thread c([&] { (void)headers_server.listen_and_serve("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[4]))); });
    std::thread a([&] { (void)full_server.listen_and_serve("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[2]))); });
    std::thread b([&] { (void)bare_server.listen_and_serve("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[3]))); });
    a.join();
    b.join();
    c.join();
}
