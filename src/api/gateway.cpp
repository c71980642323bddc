#include "api/gateway.h"

#include <algorithm>

#include "api/metadata.h"
#include "log/log.h"
#include "nostr/bech32.h"
#include "torrent/torrent.h"
#include "transcoding/manager.h"

namespace api {
namespace {

class ChunkStoreClient final : public BlossomClient {
public:
    explicit ChunkStoreClient(std::shared_ptr<storage::Backend> s) : storage_(std::move(s)) {}

    util::Result<std::string> Get(const std::string& hash) override {
        auto data = storage_->GetChunkData(hash);
        if (!data) return data.error();
        if (!*data) return util::Error("blob not found: " + hash);
        return std::move(**data);
    }
    util::Result<std::string> Put(std::string_view) override {
        return util::Error("storing through the chunk source is not supported");
    }

private:
    std::shared_ptr<storage::Backend> storage_;
};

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
    std::string PublicKey() const override { return p_->PublicKey(); }

private:
    std::unique_ptr<nostr::Publisher> p_;
};

std::vector<std::string> relay_list(const config::Config& cfg) {
    return cfg.nostr.relays.empty() ? config::DefaultRelays() : cfg.nostr.relays;
}

}  // namespace

Gateway::Gateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage)
    : blossomClient_(std::make_unique<ChunkStoreClient>(storage)),
      config_(cfg),
      storage_(std::move(storage)),
      publicURL_(cfg.PublicURL()) {
    auto trusted = middleware::TrustedProxies::Parse(cfg.gateway.trusted_proxies);
    trustedProxies_ = trusted ? *trusted : middleware::TrustedProxies::Default();
}

std::string Gateway::GetWebSeedURL(const std::string& info_hash) const {
    std::string file_hash;
    if (auto known = metadataStore().FileHashByInfoHash(info_hash)) {
        file_hash = std::move(*known);
    } else {
        auto stored = storage_->GetFileHashByInfoHash(info_hash);
        if (!stored || stored->empty()) return "";
        file_hash = std::move(*stored);
    }
    std::string url = torrent::WebSeedURL(publicURL_, file_hash);
    return torrent::validateWebSeedURL(url) ? url : "";
}

bool Gateway::IsValidInfoHash(const std::string& info_hash) const {
    if (metadataStore().HasInfoHash(info_hash)) return true;
    auto exists = storage_->FileExistsByInfoHash(info_hash);
    return exists && *exists;
}

std::shared_ptr<Gateway> NewGateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage) {
    auto g = std::make_shared<Gateway>(cfg, std::move(storage));
    auto relays = relay_list(cfg);
    if (auto p = nostr::NewPublisher(cfg.nostr.private_key, relays); !p) {
        logx::logf("Failed to initialize Nostr publisher: {}", p.error().message());
        logx::logf("Disabling Nostr publishing");
    } else {
        auto npub = nostr::EncodeNpub((*p)->PublicKey());
        logx::logf("Initialized Nostr publisher with public key: {}", npub ? *npub : (*p)->PublicKey());
        g->nostrPublisher_ = std::make_shared<PublisherAdapter>(std::move(*p));
    }
    g->transcodingManager_ = transcoding::NewManagerForGateway(cfg.transcoding, *g->storage_);
    g->profileFetcher_ = std::make_unique<profile::ProfileFetcher>(relays, std::chrono::minutes(30));
    return g;
}

std::vector<std::string> Gateway::GetAllTorrentHashes() {
    std::vector<std::string> out = metadataStore().TorrentInfoHashes();
    auto rows = GetDB()->query("SELECT info_hash FROM files WHERE info_hash IS NOT NULL");
    if (!rows) return out;
    for (const auto& r : *rows) {
        std::string h = r.text(0);
        if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
    return out;
}

}  // namespace api
