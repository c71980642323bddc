// The WebSeed's traffic counters summed in Redis over the gateway processes of a cluster.
#pragma once

#include <memory>

#include "cluster/shared_counters.h"
#include "webseed/webseed_stats.h"

namespace cluster {

class RedisWebSeedStats : public webseed::SharedStats {
public:
    explicit RedisWebSeedStats(std::shared_ptr<RedisClient> client)
        : counters_(std::move(client), SharedCounters::Options{.name = "webseed", .keep_snapshot = true}) {}

    void add(const std::string& hash, std::string_view counter, int64_t value) override {
        counters_.add(hash, counter, value);
    }
    // As of the last flush (about a second old), so a statistics request never waits on Redis.
    std::map<std::string, std::map<std::string, int64_t>> totals() override { return counters_.last_snapshot(); }

private:
    SharedCounters counters_;
};

}  // namespace cluster
