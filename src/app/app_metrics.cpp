// What /metrics reports of the services beyond the request counters: the index's totals, the
// web seed's and the DHT node's counters.
#include <chrono>
#include <mutex>

#include "app/app.h"
#include "blossom/server.h"
#include "dht/dht_node.h"
#include "metrics/metrics.h"
#include "webseed/webseed_stats.h"

namespace app {
namespace {

// The index's totals, read at most once per scrape interval whatever number of gauges ask.
class TotalsCache {
public:
    // The gauges share one instance, so the five-second limit below holds for all of them
    // together.
    explicit TotalsCache(std::shared_ptr<storage::Backend> store) : store_(std::move(store)) {}
    storage::IndexTotals get() {
        // Held across the read of the store as well, so gauges that ask at the same moment wait
        // for one read instead of each starting their own.
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        // With a read at 100 s, calls up to and including 105 s get the same totals; one at 105.1
        // s reads again.
        if (now - read_at_ > std::chrono::seconds(5)) {
            // A failed read keeps the previous totals, or the initial ones if none has succeeded.
            // The time is stamped either way, so a failing store is not asked again by each gauge
            // in turn.
            if (auto t = store_->get_totals()) totals_ = *t;
            read_at_ = now;
        }
        return totals_;
    }

private:
    std::shared_ptr<storage::Backend> store_;
    std::mutex mu_;  // guards totals_ and read_at_
    storage::IndexTotals totals_;
    std::chrono::steady_clock::time_point read_at_{};
};

}  // namespace

void add_storage_metrics(metrics::Registry& m, std::shared_ptr<storage::Backend> store) {
    // Must be taken before store is moved into the cache below. The row cache gauge holds only
    // this weak reference, while the cache is an owner and keeps the store alive as long as the
    // totals gauges exist.
    std::weak_ptr<storage::Backend> weak = store;
    m.add_gauge("quenlow_file_row_cache_live",
                "Whether reads may take files rows from this process's cache (1): always with an index of its own, "
                "with a shared one while Redis brings the other processes' changes.",
                [weak] {
                    auto b = weak.lock();
                    return b && b->row_cache_live() ? 1.0 : 0.0;
                });
    // Six gauges copy this pointer, so a scrape normally costs one get_totals call instead of six.
    auto cache = std::make_shared<TotalsCache>(std::move(store));
    auto add = [&](const char* name, const char* help, int64_t storage::IndexTotals::*field) {
        // Captures by value because the callback runs long after this function has returned; field
        // selects the one total that this gauge reports.
        m.add_gauge(name, help, [cache, field] { return static_cast<double>(cache->get().*field); });
    };
    add("quenlow_stored_files", "Files in the index.", &storage::IndexTotals::files);
    add("quenlow_stored_bytes", "Bytes of the files in the index.", &storage::IndexTotals::bytes);
    add("quenlow_stored_blobs", "Files stored whole (blobs).", &storage::IndexTotals::blob_files);
    add("quenlow_stored_chunked_files", "Files stored in chunks.", &storage::IndexTotals::chunked_files);
    add("quenlow_stored_chunks", "Chunks in the index.", &storage::IndexTotals::chunks);
    add("quenlow_users", "Users known to the index.", &storage::IndexTotals::users);
    // The outer call fixes the member to add up and the inner one runs at each read, summing a
    // fresh snapshot: entries of 3 and 4 give 7.
    auto webseed = [](int64_t webseed::WebSeedStats::*field) {
        return [field] {
            int64_t sum = 0;
            for (const auto& s : webseed::web_seed_stats_snapshot()) sum += s.*field;
            return static_cast<double>(sum);
        };
    };
    m.add_counter("quenlow_webseed_requests_total", "Web seed pieces and whole files served.",
                  webseed(&webseed::WebSeedStats::TotalServed));
    m.add_counter("quenlow_webseed_bytes_total", "Bytes served by the web seed.",
                  webseed(&webseed::WebSeedStats::BytesServed));
}

void add_blossom_metrics(metrics::Registry& m, std::shared_ptr<blossom::Server> server) {
    std::weak_ptr<blossom::Server> weak = server;
    auto count = [weak](uint64_t blossom::Server::Counts::*field) {
        return [weak, field] {
            auto s = weak.lock();
            // The locked pointer keeps the server alive for the length of the call. Once the
            // server is gone the value is 0, which Prometheus takes for a counter reset.
            return s ? static_cast<double>(s->counts().*field) : 0.0;
        };
    };
    m.add_counter("quenlow_blossom_uploads_total", "Blobs stored through the Blossom port.",
                  count(&blossom::Server::Counts::uploads));
    m.add_counter("quenlow_blossom_downloads_total", "Blobs served by the Blossom port (GET and HEAD).",
                  count(&blossom::Server::Counts::downloads));
    m.add_counter("quenlow_blossom_deletes_total", "Blobs deleted through the Blossom port.",
                  count(&blossom::Server::Counts::deletes));
}

void add_dht_metrics(metrics::Registry& m, std::shared_ptr<dht::DHT> node) {
    std::weak_ptr<dht::DHT> weak = node;
    // Declared auto so that members of dht::Stats with different numeric types can go through the
    // same lambda; the cast makes each a double.
    auto stat = [weak](auto field) {
        return [weak, field] {
            auto n = weak.lock();
            return n ? static_cast<double>(n->GetStats().*field) : 0.0;
        };
    };
    m.add_counter("quenlow_dht_packets_sent_total", "KRPC datagrams the DHT node sent.",
                  stat(&dht::Stats::PacketsSent));
    m.add_counter("quenlow_dht_packets_received_total", "KRPC datagrams the DHT node received.",
                  stat(&dht::Stats::PacketsReceived));
    // A gauge, unlike the packet counts, because the routing table can shrink as well as grow.
    m.add_gauge("quenlow_dht_nodes", "Nodes in the DHT routing table.", stat(&dht::Stats::NodesInTable));
    m.add_gauge("quenlow_dht_announced_torrents", "Torrents the DHT node announces.", stat(&dht::Stats::StoredItems));
}

}  // namespace app
