// The gateway API object: configuration, storage and the pluggable collaborators the
// handlers under /api reach, plus the accessors the tracker, DHT and admin code use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "dht/dht_contact.h"
#include "http/client_ip.h"
#include "http/router.h"
#include "json/json.h"
#include "middleware/public_url.h"
#include "nostr/publisher.h"
#include "peer/peer_server.h"
#include "profile/profile.h"
#include "storage/storage.h"
#include "tracker/tracker.h"
#include "tracker/tracker_ws.h"
#include "transcoding/transcoding.h"
#include "upload/context.h"

namespace middleware {
class SharedBuckets;
}
namespace auth {
class SharedChallenges;
}

namespace catalog {
class KnownInfoHashes;
class MetadataStore;
}  // namespace catalog
namespace webseed {
class PieceCache;
}

namespace api {

// The chunk source: content by chunk hash.
class BlossomClient {
public:
    virtual ~BlossomClient() = default;
    // Errors: "blob not found: <hash>" for a chunk the store lacks, or the store's own error.
    virtual util::Result<std::string> Get(const std::string& hash) = 0;
    virtual util::Result<std::string> Put(std::string_view data) = 0;
};

using dht::APINodeInfo;
using upload::DHTBootstrap;
using upload::NostrPublisher;

using transcoding::TranscodingManager;

// Statistics a tracker reports to /api/stats.
struct TrackerSummary {
    int64_t torrents = 0, peers = 0, seeders = 0, leechers = 0;
};
class TrackerStatsSource {
public:
    virtual ~TrackerStatsSource() = default;
    virtual TrackerSummary summary() = 0;
};

using UploadGateway = upload::Context;

class Gateway : public tracker::Gateway, public UploadGateway {
public:
    // records: the upload records it shares with other gateways of the program; null, its own.
    Gateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
            std::shared_ptr<catalog::MetadataStore> records = nullptr);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    std::string GetPublicURL() const override { return public_url_; }
    std::string public_url_for(const http::Request& req) const override { return link_base_.for_request(req); }
    // The WebSeed URL of the file whose torrent has this info hash; "" when none.
    std::string GetWebSeedURL(const std::string& info_hash) const override;
    bool IsValidInfoHash(const std::string& info_hash) const override;
    // Set before the routes serve; IsValidInfoHash then asks it instead of the database.
    void set_known_info_hashes(std::shared_ptr<catalog::KnownInfoHashes> k) { known_info_hashes_ = std::move(k); }
    const http::TrustedProxies& get_trusted_proxies() const { return trusted_proxies_; }
    // Objects the routes use that must live as long as the gateway.
    void keep(std::shared_ptr<void> p) { keep_.push_back(std::move(p)); }
    int GetDHTPort() const { return static_cast<int>(config_.dht.port); }
    std::shared_ptr<storage::Backend> GetStorage() const override { return storage_; }
    catalog::MetadataStore& records() const override { return *records_; }
    // The same records, for objects that may outlive a call.
    std::shared_ptr<catalog::MetadataStore> shared_records() const { return records_; }
    const config::Config& get_config() const override { return config_; }
    // Info hashes of the in-memory upload records, then those of the database not yet listed.
    std::vector<std::string> GetAllTorrentHashes();

    BlossomClient& blossomClient() { return *blossom_client_; }
    std::shared_ptr<DHTBootstrap> dhtBootstrap() const override { return dht_bootstrap_.load(); }
    // Published atomically: request handlers read it while the DHT start-up attaches it.
    void set_dht_bootstrap(std::shared_ptr<DHTBootstrap> b) { dht_bootstrap_.store(std::move(b)); }
    std::shared_ptr<TranscodingManager> transcodingManager() const override { return transcoding_manager_; }
    std::shared_ptr<NostrPublisher> nostrPublisher() const override { return nostr_publisher_; }
    void set_nostr_publisher(std::shared_ptr<NostrPublisher> p) { nostr_publisher_ = std::move(p); }
    profile::ProfileFetcher& profileFetcher() { return *profile_fetcher_; }
    std::shared_ptr<TrackerStatsSource> trackerInstance() const { return tracker_instance_; }
    // The BitTorrent seed, once it listens; null while the peer wire is off or its port is busy.
    std::shared_ptr<peer::Server> peer_server() const { return peer_server_.load(); }
    void set_peer_server(std::shared_ptr<peer::Server> s) { peer_server_.store(std::move(s)); }
    // The port the tracker and the DHT name for the gateway's own seed; 0 while it is not listening.
    int64_t get_peer_port() const override;
    std::string get_peer_host() const override { return config_.torrent.peer_host; }
    // Open connections of the gateway's listener, once it has started (0 before).
    int64_t open_connections() const {
        auto f = connections_.load();
        return f ? (*f)() : 0;
    }
    void set_connection_count(std::function<int64_t()> f) {
        connections_.store(std::make_shared<const std::function<int64_t()>>(std::move(f)));
    }
    void set_tracker_instance(std::shared_ptr<TrackerStatsSource> t) { tracker_instance_ = std::move(t); }
    // Set before the routes serve.
    void set_metrics(std::shared_ptr<metrics::Registry> m) { metrics_ = std::move(m); }
    metrics::Registry* metrics_registry() const override { return metrics_.get(); }

private:
    friend std::shared_ptr<Gateway> NewGateway(const config::Config&, std::shared_ptr<storage::Backend>,
                                               std::optional<std::shared_ptr<TranscodingManager>>,
                                               std::shared_ptr<catalog::MetadataStore>);

    std::unique_ptr<BlossomClient> blossom_client_;
    std::shared_ptr<NostrPublisher> nostr_publisher_;
    config::Config config_;
    std::shared_ptr<storage::Backend> storage_;
    std::shared_ptr<catalog::MetadataStore> records_;
    std::unique_ptr<profile::ProfileFetcher> profile_fetcher_;
    std::string public_url_;
    std::shared_ptr<TrackerStatsSource> tracker_instance_;
    std::atomic<std::shared_ptr<DHTBootstrap>> dht_bootstrap_;
    std::atomic<std::shared_ptr<peer::Server>> peer_server_;
    std::atomic<std::shared_ptr<const std::function<int64_t()>>> connections_;
    std::shared_ptr<TranscodingManager> transcoding_manager_;
    std::shared_ptr<catalog::KnownInfoHashes> known_info_hashes_;
    std::shared_ptr<metrics::Registry> metrics_;
    http::TrustedProxies trusted_proxies_;
    middleware::LinkBase link_base_;
    std::vector<std::shared_ptr<void>> keep_;
};

// Publishes uploads on Nostr only when nostr.publish_nip35 or nostr.publish_nip71 is true,
// signing with nostr.private_key or, when that is empty, the key kept at GatewayKeyPath.
// Transcodes with the manager given (null: not at all), or one of its own when none is given.
// Keeps upload records in records (null: a set of its own).
std::shared_ptr<Gateway> NewGateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
                                    std::optional<std::shared_ptr<TranscodingManager>> transcoding = std::nullopt,
                                    std::shared_ptr<catalog::MetadataStore> records = nullptr);
// DataDir()/gateway_nostr.key.
std::string gateway_key_path(const config::Config& cfg);

// State kept with the other gateway processes of a cluster (made from cluster.redis_url);
// what is left null lives in this process.
struct SharedState {
    std::shared_ptr<tracker::SharedSwarms> swarms;
    std::shared_ptr<middleware::SharedBuckets> buckets;
    std::shared_ptr<auth::SharedChallenges> challenges;
    // Makes the relay that joins this process's WebSocket tracker to the others'; one per tracker.
    std::function<std::shared_ptr<tracker::SignalRelay>()> signal_relay;
};

// The root tracker routes (/announce, /scrape) with a tracker and a Gateway of their own, in
// "unified" mode with the tracker enabled; returns that Gateway (null when none). records as
// for NewGateway.
std::shared_ptr<Gateway> RegisterTrackerRoutes(http::Router& root, const config::Config& cfg,
                                               std::shared_ptr<storage::Backend> storage,
                                               const SharedState& shared = {},
                                               std::shared_ptr<catalog::MetadataStore> records = nullptr);

// Long-lived state the program owns and hands to the routes; what is left null, the routes
// make for themselves (one per router: tests and tools that build a router of their own).
struct OwnedState {
    std::shared_ptr<webseed::PieceCache> pieces;
    // Where uploads and refused admin requests are counted; null counts nothing.
    std::shared_ptr<metrics::Registry> metrics;
    // Set (to null when transcoding is off) by the program; unset, the gateway makes its own.
    std::optional<std::shared_ptr<TranscodingManager>> transcoding;
    // The upload records every file route reads; null, the gateway keeps its own.
    std::shared_ptr<catalog::MetadataStore> records;
};

// Builds the gateway and every /api route on the router given for the "/api" prefix.
std::shared_ptr<Gateway> RegisterRoutes(http::Router& api, const config::Config& cfg,
                                        std::shared_ptr<storage::Backend> storage, const SharedState& shared = {},
                                        const OwnedState& owned = {});

// "<n>d <n>h <n>m", "<n>h <n>m" or "<n>m" of the time since start.
std::string formatUptime(std::chrono::seconds uptime);

}  // namespace api
