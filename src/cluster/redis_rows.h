// Changes to files rows made by any process of a cluster, so that each process's cache of those
// rows stays exact. A process that changed a row publishes its file hash on the channel
// "<prefix>rows" once the change has ended; every process is subscribed and forgets its copy.
// While the subscription is not in place (Redis down, a connection being made again) messages
// may be missed: the cache is then dropped and left unused until the subscription is back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cluster/redis_client.h"
#include "cluster/redis_subscription.h"

namespace cluster {

struct RowChangeOptions {
    std::string prefix = "quenlow:";
    // A subscription silent for three heartbeats is taken for lost.
    std::chrono::milliseconds heartbeat{std::chrono::seconds(1)};
    std::chrono::milliseconds retry_pause{std::chrono::milliseconds(500)};
};

class RedisRowChanges {
public:
    // forget: a row another process (or this one) changed. live: whether messages reach this
    // process; false drops the cache, true starts it again empty. Both are called on the
    // subscriber thread.
    using Forget = std::function<void(const std::string& file_hash)>;
    using Live = std::function<void(bool live)>;

    RedisRowChanges(std::shared_ptr<RedisClient> client, RedisAddress address, Forget forget, Live live,
                    RowChangeOptions options = {});
    ~RedisRowChanges();
    RedisRowChanges(const RedisRowChanges&) = delete;
    RedisRowChanges& operator=(const RedisRowChanges&) = delete;

    // Tells every process that the row of file_hash changed; blocks for one Redis command at
    // most. A failure is logged: the processes that cannot hear it cannot hear Redis either,
    // and have dropped their caches.
    void publish(const std::string& file_hash);
    bool live() const { return subscription_->subscribed(); }

private:
    std::shared_ptr<RedisClient> client_;
    const std::string channel_;
    const Forget forget_;
    std::unique_ptr<RedisSubscription> subscription_;
};

}  // namespace cluster
