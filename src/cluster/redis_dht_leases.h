// Which process of a cluster announces each torrent to the DHT: per info hash a key
// "<prefix>dht:lease:<info hash>" naming the holding process, set when free and renewed by
// its holder, so that a process that stops hands its torrents over when the keys lapse.
#pragma once

#include <memory>
#include <string>

#include "cluster/redis_client.h"
#include "dht/dht_bootstrap.h"

namespace cluster {

class RedisAnnounceLeases final : public dht::AnnounceLeases {
public:
    // owner: this process's id; a random one when empty.
    explicit RedisAnnounceLeases(std::shared_ptr<RedisClient> client, std::string owner = "",
                                 std::string prefix = "quenlow:");
    util::Result<std::vector<std::string>> claim(const std::vector<std::string>& info_hashes,
                                                 std::chrono::milliseconds ttl) override;
    const std::string& owner() const { return owner_; }

private:
    std::shared_ptr<RedisClient> client_;
    std::string owner_;
    std::string prefix_;
};

}  // namespace cluster
