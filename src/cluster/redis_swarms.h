// The HTTP tracker's swarms in Redis, shared by every gateway process of a cluster. Per info
// hash: a hash of peer id -> "address port", a sorted set of last-announce times (peers older
// than peer_timeout are dropped by the next announce or scrape of the swarm and by the
// sweep), the set of seeders, and per client address a sorted set in arrival order that holds
// at most max_peers_per_ip peers (a new peer past it replaces the address's oldest). Every key
// of a swarm expires peer_timeout after its last announce. Each step is one Lua script, so
// concurrent announces through different processes never see half an update.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cluster/redis_client.h"
#include "config/config.h"
#include "tracker/tracker.h"

namespace cluster {

// The key prefix of a swarm: "<prefix>tracker:{<info hash>}:"; the braces keep a swarm's
// keys in one slot of a Redis cluster.
std::string swarm_key_base(const std::string& prefix, const std::string& info_hash);

class RedisSwarms final : public tracker::SharedSwarms {
public:
    // The sweep sums peers over at most this many swarms, the most recently announced.
    static constexpr int kSweepSwarms = 1000;

    RedisSwarms(std::shared_ptr<RedisClient> client, const config::TrackerConfig& cfg, std::string prefix = "quenlow:");

    util::Result<Announced> Announce(const tracker::AnnounceRequest& req, int64_t numwant) override;
    util::Result<std::vector<tracker::ScrapeEntry>> scrape(const std::vector<std::string>& info_hashes) override;
    util::Result<tracker::SwarmTotals> sweep() override;

private:
    std::shared_ptr<RedisClient> client_;
    std::string prefix_;
    std::string timeout_ms_;
    std::string per_ip_;
};

}  // namespace cluster
