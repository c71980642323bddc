#include "api/gateway.h"

#include <algorithm>

#include "log/log.h"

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

}  // namespace

Gateway::Gateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage)
    : blossomClient_(std::make_unique<ChunkStoreClient>(storage)),
      config_(cfg),
      storage_(std::move(storage)),
      publicURL_(cfg.PublicURL()) {}

std::shared_ptr<Gateway> NewGateway(const config::Config& cfg, std::shared_ptr<storage::Backend> storage) {
    auto g = std::make_shared<Gateway>(cfg, std::move(storage));
    if (!cfg.transcoding.enabled) logx::logf("Transcoding is disabled");
    return g;
}

std::vector<std::string> Gateway::GetAllTorrentHashes() {
    std::vector<std::string> out;
    auto rows = GetDB()->query("SELECT info_hash FROM files WHERE info_hash IS NOT NULL");
    if (!rows) return out;
    for (const auto& r : *rows) {
        std::string h = r.text(0);
        if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
    return out;
}

}  // namespace api
