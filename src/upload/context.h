// What the upload service reaches beyond the bytes it is given: the store, the configuration
// and the collaborators that describe and announce a new file. The publisher and the DHT
// bootstrap are asked for at every upload: either may be attached after start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "dht/dht_contact.h"
#include "http/http.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "nostr/publisher.h"
#include "storage/storage.h"
#include "transcoding/transcoding.h"
#include "util/result.h"

namespace catalog {
class MetadataStore;
}

namespace upload {

class DHTBootstrap {
public:
    virtual ~DHTBootstrap() = default;
    virtual void AnnounceNewTorrent(const std::string& info_hash, int port) = 0;
    virtual json::Value GetDHTStats() = 0;
    // Contact points for the nodes of new torrents, after the gateway's own.
    virtual std::vector<dht::APINodeInfo> GetBootstrapNodes() { return {}; }
};

// The event publisher as the gateway uses it; deadlines bound each relay round trip.
class NostrPublisher {
public:
    virtual ~NostrPublisher() = default;
    virtual util::Result<nostr::Event> CreateNIP71VideoEvent(const nostr::TorrentEventData& data) = 0;
    virtual util::Status PublishEvent(nostr::Deadline deadline, const nostr::Event& ev) = 0;
    virtual util::Result<nostr::Event> PublishTorrentAnnouncement(nostr::Deadline deadline,
                                                                  const nostr::TorrentEventData& data) = 0;
    virtual std::string public_key() const = 0;
};

class Context {
public:
    virtual ~Context() = default;
    virtual std::shared_ptr<storage::Backend> GetStorage() const = 0;
    // The upload records the file endpoints read; a new upload's record goes there.
    virtual catalog::MetadataStore& records() const = 0;
    virtual const config::Config& get_config() const = 0;
    // The base URL links made for this request name the gateway by (see middleware::LinkBase).
    virtual std::string public_url_for(const http::Request& req) const = 0;
    virtual std::shared_ptr<NostrPublisher> nostrPublisher() const = 0;                       // null: publishing is off
    virtual std::shared_ptr<DHTBootstrap> dhtBootstrap() const = 0;                           // null: none attached
    virtual std::shared_ptr<transcoding::TranscodingManager> transcodingManager() const = 0;  // null: off
    // The port of the gateway's seed on the peer wire; 0 while it is not listening.
    virtual int64_t get_peer_port() const { return 0; }
    // Where stored uploads are counted; null counts nothing.
    virtual metrics::Registry* metrics_registry() const { return nullptr; }
};

}  // namespace upload
