// Process counters for GET /metrics in the Prometheus text format. Each event loop (and each
// of a few groups of other threads) counts into a table of its own on cache lines of its own,
// summed when the counters are rendered, so the request path pays a few uncontended relaxed
// increments and no lock; the route label comes from a fixed list, so a client cannot grow the
// output by inventing paths. The program (app) owns its registry and passes it to what counts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_ip.h"
#include "http/http.h"

namespace metrics {

// The route label of a path: "/api/<name>" for the API's own names, the root routes as they
// are, "/static" for static files, "other" for everything else.
std::string_view route_label(std::string_view path);

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The index of a path's route label in the registry's tables.
    static std::size_t route_index(std::string_view path);

    // seconds: from the request's arrival at its handler to the end of its answer.
    void count_request(std::string_view path, int status, uint64_t body_bytes, double seconds = 0);
    void count_route(std::size_t route, int status, uint64_t body_bytes, double seconds);
    void count_upload(int64_t bytes);
    // An admin request refused (every one, including those the audit log folds together).
    void count_admin_refusal();

    // A value read when /metrics is rendered (open connections, tracker swarms). Added at
    // start-up; later additions are allowed but take a lock.
    void add_gauge(std::string name, std::string help, std::function<double()> read);
    // The same for a value that only grows (rendered as a counter).
    void add_counter(std::string name, std::string help, std::function<double()> read);

    std::string render() const;

    // Upper bounds of the request-duration histogram's buckets, in seconds (+Inf follows).
    static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

private:
    struct Shard;  // the counters one loop, or one group of other threads, adds to
    Shard& shard();
    // Loops beyond the first kLoopShards share theirs; other threads spread over the rest.
    static constexpr std::size_t kLoopShards = 64;
    static constexpr std::size_t kOtherShards = 8;
    // Made on a writer's first count; read by Render, freed with the registry.
    std::array<std::atomic<Shard*>, kLoopShards + kOtherShards> shards_{};

    struct Gauge {
        std::string name, help;
        std::function<double()> read;
        const char* type = "gauge";
    };
    mutable std::mutex gauges_mu_;  // guards gauges_
    std::vector<Gauge> gauges_;
};

// The standard process_* metrics (resident and virtual memory, open descriptors, CPU seconds,
// start time) and quenlow_build_info, in the text format.
std::string render_process();

// Counts every request it wraps: route, final status, body bytes handed to the writer.
http::Middleware counting_middleware(std::shared_ptr<Registry> r);

// GET /metrics: the rendered registry for clients whose address (http::ClientIP: the
// connection's, or the forwarded one when the connection is a trusted proxy) is itself in the
// trusted ranges, or for anyone when open_to_all; others get 403 "Forbidden". So an outside
// client is refused both directly and through the reverse proxy.
http::SyncHandler metrics_handler(std::shared_ptr<Registry> r, http::TrustedProxies allowed, bool open_to_all);

}  // namespace metrics
