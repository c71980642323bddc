// The gateway API object: configuration, storage and the pluggable collaborators the
// handlers under /api reach, plus the accessors the tracker, DHT and admin code use.
#pragma once

#include <atomic>
#include <memory>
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

namespace middleware {
class SharedBuckets;
}
namespace auth {
class SharedChallenges;
}

namespace api {

// The chunk source: content by chunk hash.
class BlossomClient {
public:
    virtual ~BlossomClient() = default;
    // Errors: "blob not found: %s" for a chunk the store lacks, or the store's own error.
    virtual util::Result<std::string> Get(const std::string& hash) = 0;
    virtual util::Result<std::string> Put(std::string_view data) = 0;
};

using dht::APINodeInfo;

class DHTBootstrap {
public:
    virtual ~DHTBootstrap() = default;
    virtual void AnnounceNewTorrent(const std::string& info_hash, int port) = 0;
    virtual json::Value GetDHTStats() = 0;
    // Contact points for the nodes of new torrents, after the gateway's own.
    virtual std::vector<APINodeInfo> GetBootstrapNodes() { return {}; }
};

// The event publisher as the gateway uses it; deadlines bound each relay round trip.
class NostrPublisher {
public:
    virtual ~NostrPublisher() = default;
    virtual util::Result<nostr::Event> CreateNIP71VideoEvent(const nostr::TorrentEventData& data) = 0;
    virtual util::Status PublishEvent(nostr::Deadline deadline, const nostr::Event& ev) = 0;
    virtual util::Result<nostr::Event> PublishTorrentAnnouncement(nostr::Deadline deadline,
                                                                  const nostr::TorrentEventData& data) = 0;
    virtual std::string PublicKey() const = 0;
};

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

// What the upload pipeline reaches beyond its request. The publisher and the DHT bootstrap are
// asked for at every upload: either may be attached after the routes are built.
class UploadGateway {
public:
    virtual ~UploadGateway() = default;
    virtual std::shared_ptr<storage::Backend> GetStorage() const = 0;
    virtual const config::Config& GetConfig() const = 0;
    // The base URL links made for this request name the gateway by (see middleware::LinkBase).
    virtual std::string PublicURLFor(const http::Request& req) const = 0;
    virtual std::shared_ptr<NostrPublisher> nostrPublisher() const = 0;          // null: publishing is off
    virtual std::shared_ptr<DHTBootstrap> dhtBootstrap() const = 0;              // null: none attached
    virtual std::shared_ptr<TranscodingManager> transcodingManager() const = 0;  // null: transcoding is off
    // The port of the gateway's seed on the peer wire; 0 while it is not listening.
    virtual int64_t GetPeerPort() const { return 0; }
};

class Gateway : public tracker::Gateway, public UploadGateway {
public:
    Gateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    std::string GetPublicURL() const override { return publicURL_; }
    std::string PublicURLFor(const http::Request& req) const override { return linkBase_.For(req); }
    // The WebSeed URL of the file whose torrent has this info hash; "" when none.
    std::string GetWebSeedURL(const std::string& info_hash) const override;
    bool IsValidInfoHash(const std::string& info_hash) const override;
    const http::TrustedProxies& GetTrustedProxies() const { return trustedProxies_; }
    // Objects the routes use that must live as long as the gateway.
    void Keep(std::shared_ptr<void> p) { keep_.push_back(std::move(p)); }
    int GetDHTPort() const { return static_cast<int>(config_.dht.port); }
    std::shared_ptr<storage::Backend> GetStorage() const override { return storage_; }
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
    void SetTrackerInstance(std::shared_ptr<TrackerStatsSource> t) { trackerInstance_ = std::move(t); }

private:
    friend std::shared_ptr<Gateway> NewGateway(const config::Config&, std::shared_ptr<storage::Backend>);

    std::unique_ptr<BlossomClient> blossomClient_;
    std::shared_ptr<NostrPublisher> nostrPublisher_;
    config::Config config_;
    std::shared_ptr<storage::Backend> storage_;
    std::unique_ptr<profile::ProfileFetcher> profileFetcher_;
    std::string publicURL_;
    std::shared_ptr<TrackerStatsSource> trackerInstance_;
    std::atomic<std::shared_ptr<DHTBootstrap>> dhtBootstrap_;
    std::atomic<std::shared_ptr<peer::Server>> peerServer_;
    std::shared_ptr<TranscodingManager> transcodingManager_;
    http::TrustedProxies trustedProxies_;
    middleware::LinkBase linkBase_;
    std::vector<std::shared_ptr<void>> keep_;
};

// Publishes uploads on Nostr only when nostr.publish_nip35 or nostr.publish_nip71 is true,
// signing with nostr.private_key or, when that is empty, the key kept at GatewayKeyPath.
std::shared_ptr<Gateway> NewGateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage);
// DataDir()/gateway_nostr.key.
std::string GatewayKeyPath(const config::Config& cfg);

// State kept with the other gateway processes of a cluster (made from cluster.redis_url);
// what is left null lives in this process.
struct SharedState {
    std::shared_ptr<tracker::SharedSwarms> swarms;
    std::shared_ptr<middleware::SharedBuckets> buckets;
    std::shared_ptr<auth::SharedChallenges> challenges;
};

// The root tracker routes (/announce, /scrape) with a tracker and a Gateway of their own, in
// "unified" mode with the tracker enabled; returns that Gateway (null when none).
std::shared_ptr<Gateway> RegisterTrackerRoutes(http::Router& root, const config::Config& cfg,
                                               std::shared_ptr<storage::Backend> storage,
                                               const SharedState& shared = {});

// Builds the gateway and every /api route on the router given for the "/api" prefix.
std::shared_ptr<Gateway> RegisterRoutes(http::Router& api, const config::Config& cfg,
                                        std::shared_ptr<storage::Backend> storage, const SharedState& shared = {});

// "%dd %dh %dm", "%dh %dm" or "%dm" of the time since start.
std::string formatUptime(std::chrono::seconds uptime);

}  // namespace api
