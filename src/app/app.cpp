#include "app/app.h"

#include <csignal>
#include <cstdio>
#include <thread>

#include <pthread.h>

#include "api/gateway.h"
#include "dht/node.h"
#include "http/server.h"
#include "log/log.h"
#include "middleware/client_ip.h"
#include "middleware/protection.h"
#include "web/web.h"

namespace app {
namespace {

// The Gateway behind the root tracker routes; it lives as long as the process.
std::shared_ptr<api::Gateway> root_gateway_;

class HTTPServiceManager final : public ServiceManager {
public:
    HTTPServiceManager(std::string name, std::shared_ptr<http::Server> server)
        : name_(std::move(name)), server_(std::move(server)) {}
    std::string Name() const override { return name_; }
    util::Status Stop() override {
        logx::logf("Stopping {} server", name_);
        server_->close();
        return util::OK();
    }

private:
    std::string name_;
    std::shared_ptr<http::Server> server_;
};

class DHTServiceManager final : public ServiceManager {
public:
    DHTServiceManager(std::string name, std::shared_ptr<dht::DHT> node)
        : name_(std::move(name)), node_(std::move(node)) {}
    std::string Name() const override { return name_; }
    util::Status Stop() override {
        logx::logf("Stopping {} node", name_);
        node_->Stop();
        if (node_->HasSocket()) return node_->Close();
        return util::OK();
    }

private:
    std::string name_;
    std::shared_ptr<dht::DHT> node_;
};

// Runs background tasks and lets shutdown wait for all of them.
class WaitGroup {
public:
    void go(std::function<void()> task) { threads_.emplace_back(std::move(task)); }
    void wait() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::vector<std::thread> threads_;
};

std::string go_style(std::string message) {
    // "Address already in use" reads "address already in use" in the listener's error text.
    auto pos = message.rfind(": ");
    if (pos != std::string::npos && pos + 2 < message.size())
        message[pos + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[pos + 2])));
    return message;
}

void start_http(WaitGroup& wg, std::vector<std::unique_ptr<ServiceManager>>& services, const std::string& name,
                const std::string& host, int64_t port, http::Handler handler) {
    auto server = std::make_shared<http::Server>(std::move(handler), name);
    services.push_back(std::make_unique<HTTPServiceManager>(name, server));
    std::string error_line = name == "Gateway" ? "Gateway server error: {}" : "Blossom server error: {}";
    wg.go([server, host, port, error_line] {
        auto st = server->listen_and_serve(host, static_cast<uint16_t>(port));
        if (!st) logx::line(fmt::format(fmt::runtime(error_line), go_style(st.error().message())));
    });
}

}  // namespace

std::unique_ptr<http::Router> BuildGatewayRouter(const config::Config& cfg,
                                                 std::shared_ptr<storage::Backend> storage,
                                                 std::shared_ptr<api::Gateway>& gateway_out) {
    auto root = std::make_unique<http::Router>();
    auto max_bytes = cfg.GetMaxUploadSizeBytes();
    // Global chain, outermost first; it runs only for requests a route matched.
    root->use(middleware::SecurityHeaders);
    root->use(middleware::InputSanitization);
    root->use(middleware::RequestSizeLimit(max_bytes ? *max_bytes : 0));
    root->use(middleware::AntiCrawler);
    root->use(middleware::CORS);

    http::Router& api_router = root->path_prefix("/api");
    if (auto tracker_gateway = api::RegisterTrackerRoutes(*root, cfg, storage)) root_gateway_ = tracker_gateway;
    gateway_out = api::RegisterRoutes(api_router, cfg, std::move(storage));

    root->handle_prefix("/static/", [](http::ResponseWriter& w, http::Request& req) {
        req.path = req.path.substr(std::string_view("/static/").size() - 1);
        if (!req.raw_path.empty() && req.raw_path.rfind("/static/", 0) == 0)
            req.raw_path = req.raw_path.substr(std::string_view("/static/").size() - 1);
        web::ServeStatic(w, req);
    });
    root->handle("/", web::PageHandler("index.html"));
    root->handle("/player.html", web::PageHandler("player.html"));
    root->handle("/admin", web::PageHandler("admin.html"));
    return root;
}

int Run(int argc, char** argv) {
    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = ParseFlags(std::vector<std::string>(argv, argv + argc));
    if (parsed.exit_status >= 0) return parsed.exit_status;

    auto loaded = config::LoadConfig(parsed.flags.config);
    if (!loaded) {
        logx::logf("Failed to load configuration: {}", loaded.error().message());
        return 1;
    }
    config::Config cfg = std::move(*loaded);
    if (auto trusted = middleware::TrustedProxies::Parse(cfg.gateway.trusted_proxies); !trusted) {
        logx::logf("Failed to load configuration: {}", trusted.error().message());
        return 1;
    }
    if (!parsed.flags.mode.empty()) cfg.mode = parsed.flags.mode;
    logx::logf("Starting Quenlow in {} mode", cfg.mode);

    std::shared_ptr<storage::Backend> storage;
    if (cfg.IsServiceEnabled("gateway") || cfg.IsServiceEnabled("blossom")) {
        auto b = storage::NewBackend(cfg.storage.metadata_db, cfg.storage.chunk_storage, cfg.storage.blob_storage,
                                     cfg.storage.chunk_size, cfg);
        if (!b) {
            logx::logf("Failed to initialize storage backend: {}", b.error().message());
            return 1;
        }
        storage = std::move(*b);
    }

    WaitGroup wg;
    std::vector<std::unique_ptr<ServiceManager>> services;
    std::shared_ptr<api::Gateway> gateway;
    std::unique_ptr<http::Router> router;

    if (cfg.IsServiceEnabled("gateway")) {
        logx::logf("Starting Gateway service on port {}", cfg.gateway.port);
        router = BuildGatewayRouter(cfg, storage, gateway);
        start_http(wg, services, "Gateway", "0.0.0.0", cfg.gateway.port, router->as_handler());
    }
    if (cfg.IsServiceEnabled("blossom")) {
        logx::logf("Starting Blossom server on port {}", cfg.blossom_server.port);
        start_http(wg, services, "Blossom", "", cfg.blossom_server.port, http::not_found);
    }
    if (cfg.IsServiceEnabled("dht")) {
        logx::logf("Starting DHT node on port {}", cfg.dht.port);
        auto node = dht::NewDHT(cfg.dht);
        if (!node) {
            logx::logf("Failed to create DHT node: {}", node.error().message());
            return 1;
        }
        std::shared_ptr<dht::DHT> shared(std::move(*node));
        services.push_back(std::make_unique<DHTServiceManager>("DHT", shared));
        wg.go([shared] {
            if (auto st = shared->Start(); !st) logx::logf("DHT node error: {}", st.error().message());
        });
    }

    int sig = 0;
    sigwait(&sigs, &sig);

    logx::logf("Shutdown signal received, stopping services...");
    for (auto& s : services)
        if (auto st = s->Stop(); !st) logx::logf("Error stopping {}: {}", s->Name(), st.error().message());
    wg.wait();
    logx::logf("All services stopped");
    if (storage) (void)storage->Close();
    std::fflush(stdout);
    std::fflush(stderr);
    // Handlers still running on worker threads are cut here rather than unwound.
    std::_Exit(0);
}

}  // namespace app
