// The program: flags, configuration, the services of the run mode, and the orderly stop on
// SIGINT or SIGTERM.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "storage/storage.h"
#include "util/result.h"

namespace api {
class Gateway;
}

namespace dht {
class DHT;
}
namespace blossom {
class Server;
}

namespace app {

struct Flags {
    std::string config = "configs/config.yaml";
    std::string mode;
    bool check_config = false;
    bool verbose = false;  // -v: -check-config also prints the settings in force
};

// Single or double dash, value as the next word or after "=". Help: exit status 0 with the
// usage on standard error; a bad flag: the complaint and the usage, status 2.
struct FlagResult {
    Flags flags;
    int exit_status = -1;  // >= 0: stop with this status
};
FlagResult parse_flags(const std::vector<std::string>& args);

// The stop handle of a running service.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual std::string Name() const = 0;
    virtual util::Status Stop() = 0;
};

// Builds the gateway router: global middleware, /api with its routes, tracker routes,
// /static/ and the pages, with a metrics registry of its own. The Gateway it made is returned
// through gateway_out.
std::unique_ptr<http::Router> build_gateway_router(const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
                                                   std::shared_ptr<api::Gateway>& gateway_out);

// The address the start-up log names for a listener: the public URL when one is set, else
// http://localhost:<port>.
std::string open_url(const std::string& public_url, int64_t port);
// Logs "<service> listening on <url>" (e.g. "Gateway listening on http://localhost:9876").
void log_listening(const std::string& service, const std::string& url);

// What would keep the configured services from working, one line per problem.
std::vector<std::string> check_config(const config::Config& cfg);
// -check-config: loads the file, prints the effective settings (secrets masked) on standard
// output and the problems on standard error; 0 when there are none, else 1.
int run_check_config(const Flags& flags);
// The one line that names a key no setting reads.
std::string unknown_key_warning(const std::string& key);

int run(int argc, char** argv);

// The index's totals and the web seed's counters on /metrics.
void add_storage_metrics(metrics::Registry& m, std::shared_ptr<storage::Backend> store);
// The Blossom server's counters on /metrics; the registry does not keep the server alive.
void add_blossom_metrics(metrics::Registry& m, std::shared_ptr<blossom::Server> server);
// The DHT node's counters on /metrics; the registry does not keep the node alive.
void add_dht_metrics(metrics::Registry& m, std::shared_ptr<dht::DHT> node);

}  // namespace app
