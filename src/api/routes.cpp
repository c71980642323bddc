#include "api/gateway.h"
#include "api/system_handlers.h"

namespace api {

std::shared_ptr<Gateway> RegisterRoutes(http::Router& api, const config::Config& cfg,
                                        std::shared_ptr<storage::Backend> storage) {
    auto g = NewGateway(cfg, std::move(storage));

    api.handle("/stats", StatsHandler(g)).methods({"GET"});
    api.handle("/branding", BrandingHandler(g)).methods({"GET"});
    api.handle("/health", HealthHandler).methods({"GET"});
    api.handle("/{path:.*}", NotFoundHandler);
    return g;
}

}  // namespace api
