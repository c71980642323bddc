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
#include "transcoding/transcoding.h"
#include "nostr/publisher.h"
#include "profile/profile.h"
#include "http/router.h"
#include "json/json.h"
#include "http/client_ip.h"
#include "middleware/public_url.h"
#include "storage/storage.h"
#include "peer/peer_server.h"
#include "tracker/tracker.h"
#include "tracker/tracker_ws.h"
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
}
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
    virtual TrackerSummary Summary() = 0;
};

using UploadGateway = upload::Context;

class Gateway : public tracker::Gateway, public UploadGateway {
public:
    // records: the upload records it shares with other gateways of the program; null, its own.
    Gateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
            std::shared_ptr<catalog::MetadataStore> records = nullptr);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    std::string GetPublicURL() const override { return publicURL_; }
    std::string PublicURLFor(const http::Request& req) const override { return linkBase_.For(req); }
    // The WebSeed URL of the file whose torrent has this info hash; "" when none.
    std::string GetWebSeedURL(const std::string& info_hash) const override;
    bool IsValidInfoHash(const std::string& info_hash) const override;
    // Set before the routes serve; IsValidInfoHash then asks it instead of the database.
    void SetKnownInfoHashes(std::shared_ptr<catalog::KnownInfoHashes> k) { knownInfoHashes_ = std::move(k); }
    const http::TrustedProxies& GetTrustedProxies() const { return trustedProxies_; }
    // Objects the routes use that must live as long as the gateway.
    void Keep(std::shared_ptr<void> p) { keep_.push_back(std::move(p)); }
    int GetDHTPort() const { return static_cast<int>(config_.dht.port); }
    std::shared_ptr<storage::Backend> GetStorage() const override { return storage_; }
    catalog::MetadataStore& records() const override { return *records_; }
    // The same records, for objects that may outlive a call.
    std::shared_ptr<catalog::MetadataStore> sharedRecords() const { return records_; }
    const config::Config& GetConfig() const override { return config_; }
    // Info hashes of the in-memory upload records, then those of the database not yet listed.
    std::vector<std::string> GetAllTorrentHashes();

    BlossomClient& blossomClient() { return *blossomClient_; }
    std::shared_ptr<DHTBootstrap> dhtBootstrap() const override { return dhtBootstrap_.load(); }
    // Published atomically: request handlers read it while the DHT start-up attaches it.
    void SetDHTBootstrap(std::shared_ptr<DHTBootstrap> b) { dhtBootstrap_.store(std::move(b)); }
    std::shared_ptr<TranscodingManager> transcodingManager() const override { return transcodingManager_; }
    std::shared_ptr<NostrPublisher> nostrPublisher() const override { return nostrPublisher_; }
    void SetNostrPublisher(std::shared_ptr<NostrPublisher> p) { nostrPublisher_ = std::move(p); }
    profile::ProfileFetcher& profileFetcher() { return *profileFetcher_; }
    std::shared_ptr<TrackerStatsSource> trackerInstance() const { return trackerInstance_; }
    // The BitTorrent seed, once it listens; null while the peer wire is off or its port is busy.
    std::shared_ptr<peer::Server> peerServer() const { return peerServer_.load(); }
    void SetPeerServer(std::shared_ptr<peer::Server> s) { peerServer_.store(std::move(s)); }
    // The port the tracker and the DHT name for the gateway's own seed; 0 while it is not listening.
    int64_t GetPeerPort() const override;
    std::string GetPeerHost() const override { return config_.torrent.peer_host; }
    // Open connections of the gateway's listener, once it has started (0 before).
    int64_t OpenConnections() const {
        auto f = connections_.load();
        return f ? (*f)() : 0;
    }
    void SetConnectionCount(std::function<int64_t()> f) {
        connections_.store(std::make_shared<const std::function<int64_t()>>(std::move(f)));
    }
    void SetTrackerInstance(std::shared_ptr<TrackerStatsSource> t) { trackerInstance_ = std::move(t); }
    // Set before the routes serve.
    void SetMetrics(std::shared_ptr<metrics::Registry> m) { metrics_ = std::move(m); }
    metrics::Registry* metricsRegistry() const override { return metrics_.get(); }

private:
    friend std::shared_ptr<Gateway> NewGateway(const config::Config&, std::shared_ptr<storage::Backend>,
                                               std::optional<std::shared_ptr<TranscodingManager>>,
                                               std::shared_ptr<catalog::MetadataStore>);

    std::unique_ptr<BlossomClient> blossomClient_;
    std::shared_ptr<NostrPublisher> nostrPublisher_;
    config::Config config_;
    std::shared_ptr<storage::Backend> storage_;
    std::shared_ptr<catalog::MetadataStore> records_;
    std::unique_ptr<profile::ProfileFetcher> profileFetcher_;
    std::string publicURL_;
    std::shared_ptr<TrackerStatsSource> trackerInstance_;
    std::atomic<std::shared_ptr<DHTBootstrap>> dhtBootstrap_;
    std::atomic<std::shared_ptr<peer::Server>> peerServer_;
    std::atomic<std::shared_ptr<const std::function<int64_t()>>> connections_;
    std::shared_ptr<TranscodingManager> transcodingManager_;
    std::shared_ptr<catalog::KnownInfoHashes> knownInfoHashes_;
    std::shared_ptr<metrics::Registry> metrics_;
    http::TrustedProxies trustedProxies_;
    middleware::LinkBase linkBase_;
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
std::string GatewayKeyPath(const config::Config& cfg);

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
