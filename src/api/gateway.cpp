/*
 * Builds the gateway and answers what the tracker asks of it, such as whether an info hash is
 * known and where its file can be fetched. Construction has two steps: the constructor sets up
 * storage, records and links, then NewGateway adds the Nostr publisher, the transcoding manager
 * and the profile fetcher. A Gateway made by the constructor alone has no profile fetcher, so
 * profileFetcher() must not be called on it. Info hash questions go through the shared upload
 * records and the storage backend, with an optional in-memory set asked first.
 */
#include "api/gateway.h"

#include <algorithm>
#include <filesystem>

#include "catalog/catalog.h"
#include "catalog/known_info_hashes.h"
#include "log/log.h"
#include "nostr/bech32.h"
#include "nostr/identity.h"
#include "torrent/torrent.h"
#include "transcoding/manager.h"
#include "util/runtime.h"
#include "util/worker_pool.h"

namespace api {
namespace {

// Presents the storage backend as a read-only chunk source. It shares ownership of the backend, so
// the store lasts as long as this client.
class ChunkStoreClient final : public BlossomClient {
public:
    explicit ChunkStoreClient(std::shared_ptr<storage::Backend> s) : storage_(std::move(s)) {}

    util::Result<std::string> Get(const std::string& hash) override {
        auto data = storage_->GetChunkData(hash);
        if (!data) return data.error();
        // The read worked but the store has no such chunk. Callers can tell this from a store
        // failure by the message alone, so its wording is part of the interface.
        if (!*data) return util::Error("blob not found: " + hash);
        return std::move(**data);
    }
    util::Result<std::string> Put(std::string_view) override {
        return util::Error("storing through the chunk source is not supported");
    }

private:
    std::shared_ptr<storage::Backend> storage_;
};

// Fits nostr::Publisher to the interface that uploads use, by plain forwarding. It is the
// publisher's sole owner.
class PublisherAdapter final : public NostrPublisher {
public:
    explicit PublisherAdapter(std::unique_ptr<nostr::Publisher> p) : p_(std::move(p)) {}
    util::Result<nostr::Event> CreateNIP71VideoEvent(const nostr::TorrentEventData& data) override {
        return p_->CreateNIP71VideoEvent(data);
    }
    util::Status PublishEvent(nostr::Deadline deadline, const nostr::Event& ev) override {
        return p_->PublishEvent(deadline, ev);
    }
    util::Result<nostr::Event> PublishTorrentAnnouncement(nostr::Deadline deadline,
                                                          const nostr::TorrentEventData& data) override {
        return p_->PublishTorrentAnnouncement(deadline, data);
    }
    std::string public_key() const override { return p_->public_key(); }

private:
    std::unique_ptr<nostr::Publisher> p_;
};

http::TrustedProxies trusted_proxies(const config::Config& cfg) {
    auto trusted = http::TrustedProxies::parse(cfg.gateway.trusted_proxies);
    // A setting that does not parse is replaced as a whole by the defaults; none of its entries is
    // kept.
    return trusted ? *trusted : http::TrustedProxies::defaults();
}

std::vector<std::string> relay_list(const config::Config& cfg) {
    return cfg.nostr.relays.empty() ? config::default_relays() : cfg.nostr.relays;
}

// The configured key, else the one kept in the data directory (made on first use).
util::Result<std::string> publisher_key(const config::Config& cfg) {
    // Returned as configured, without a check; a bad key shows up when the publisher is made from
    // it.
    if (!cfg.nostr.private_key.empty()) return cfg.nostr.private_key;
    return nostr::load_or_create_key(gateway_key_path(cfg));
}

}  // namespace

std::string gateway_key_path(const config::Config& cfg) {
    return (std::filesystem::path(cfg.data_dir()) / "gateway_nostr.key").string();
}

// Members are initialized in the order the class declares them, not the order written here.
// blossom_client_ must stay declared before storage_, because it copies the pointer that storage_
// then moves from, and trusted_proxies_ before link_base_, which reads it.
Gateway::Gateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
                 std::shared_ptr<catalog::MetadataStore> records)
    : blossom_client_(std::make_unique<ChunkStoreClient>(storage)), config_(cfg), storage_(std::move(storage)),
      records_(records ? std::move(records) : std::make_shared<catalog::MetadataStore>()),
      public_url_(cfg.public_url()), trusted_proxies_(trusted_proxies(cfg)),
      link_base_(cfg.gateway.public_url, cfg.gateway.port, trusted_proxies_) {}

std::string Gateway::GetWebSeedURL(const std::string& info_hash) const {
    auto file_hash = catalog::file_hash_by_info_hash(*records_, *storage_, info_hash);
    if (!file_hash) return "";
    std::string url = torrent::WebSeedURL(public_url_, *file_hash);
    // An unknown hash and a URL that fails validation both give "", so callers have one case to
    // handle.
    return torrent::validateWebSeedURL(url) ? url : "";
}

int64_t Gateway::get_peer_port() const {
    // Loads the pointer once and keeps the server alive through the call, even if set_peer_server
    // replaces it meanwhile.
    auto p = peer_server_.load();
    return p ? p->port() : 0;
}

bool Gateway::IsValidInfoHash(const std::string& info_hash) const {
    if (known_info_hashes_ && known_info_hashes_->has(info_hash)) return true;
    // Off the loops (announces whose swarms are shared run on the blocking pool) a hash the
    // memory does not know yet is looked up: another process may have stored it since the
    // last refresh. On a loop the answer never waits on the database.
    if (known_info_hashes_ && util::on_io_thread()) return false;
    // Reached on any thread, loops included, when no set of known hashes was given.
    return catalog::has_info_hash(*records_, *storage_, info_hash);
}

std::shared_ptr<Gateway> NewGateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage,
                                    std::optional<std::shared_ptr<TranscodingManager>> transcoding,
                                    std::shared_ptr<catalog::MetadataStore> records) {
    auto g = std::make_shared<Gateway>(cfg, std::move(storage), std::move(records));
    auto relays = relay_list(cfg);
    if (!cfg.nostr.publish_nip35 && !cfg.nostr.publish_nip71) {
        logx::logf("Nostr publishing is off (nostr.publish_nip35 and nostr.publish_nip71 are false)");
    } else if (auto key = publisher_key(cfg); !key) {
        logx::logf("Failed to initialize Nostr publisher: {}", key.error().message());
        logx::logf("Disabling Nostr publishing");
    } else if (auto p = nostr::NewPublisher(*key, relays); !p) {
        logx::logf("Failed to initialize Nostr publisher: {}", p.error().message());
        logx::logf("Disabling Nostr publishing");
    } else {
        auto npub = nostr::encode_npub((*p)->public_key());
        logx::logf("Initialized Nostr publisher with public key: {}", npub ? *npub : (*p)->public_key());
        g->nostr_publisher_ = std::make_shared<PublisherAdapter>(std::move(*p));
    }
    g->transcoding_manager_ =
        transcoding ? std::move(*transcoding) : transcoding::new_manager(cfg.transcoding, *g->storage_);
    // Each running look-up holds a blocking-pool thread on its relays: a quarter of the pool
    // at most, so they never starve other requests.
    const std::size_t lookups = std::clamp<std::size_t>(util::blocking_pool().max_threads() / 4, 2, 32);
    g->profile_fetcher_ =
        std::make_unique<profile::ProfileFetcher>(relays, profile::ProfileFetcher::Options{.max_in_flight = lookups});
    return g;
}

std::vector<std::string> Gateway::GetAllTorrentHashes() { return catalog::all_torrent_hashes(*records_, *storage_); }

}  // namespace api
