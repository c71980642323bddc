// Serves GET /api/health twice for the benchmark: once through the gateway's whole router with
// its global middleware chain (first port) and once through a bare router (second port).
#include <cstdio>
#include <filesystem>
#include <thread>

#include "api/system_handlers.h"
#include "app/app.h"
#include "http/server.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s config.yaml full_port bare_port\n", argv[0]);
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

    http::Server full_server(full->as_handler()), bare_server(bare.as_handler());
    std::thread a([&] { (void)full_server.listen_and_serve("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[2]))); });
    std::thread b([&] { (void)bare_server.listen_and_serve("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[3]))); });
    a.join();
    b.join();
}
