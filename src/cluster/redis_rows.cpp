/*
 * Sends and receives file hashes on one Redis channel. publish goes through the shared client,
 * while the subscription reads on its own thread and passes each well-formed hash to forget_,
 * including those this process published itself.
 */
#include "cluster/redis_rows.h"

#include "crypto/hash.h"
#include "log/log.h"

namespace cluster {

RedisRowChanges::RedisRowChanges(std::shared_ptr<RedisClient> client, RedisAddress address, Forget forget, Live live,
                                 RowChangeOptions options)
    : client_(std::move(client)), channel_(options.prefix + "rows"), forget_(std::move(forget)) {
    SubscriptionOptions sub;
    sub.heartbeat = options.heartbeat;
    sub.retry_pause = options.retry_pause;
    // Made last, because its thread may call forget_ as soon as it exists.
    subscription_ = std::make_unique<RedisSubscription>(
        std::move(address), channel_, "Files row invalidation",
        [this](std::string_view payload) {
            // Anything but a file hash on the channel is not ours.
            if (crypto::is_lower_hex(payload, 64)) forget_(std::string(payload));
        },
        std::move(live), sub);
}

// Ends the subscription while forget_, which its callback uses, still exists.
RedisRowChanges::~RedisRowChanges() { subscription_.reset(); }

void RedisRowChanges::publish(const std::string& file_hash) {
    auto r = client_->command({"PUBLISH", channel_, file_hash});
    if (!r)
        logx::logf("Warning: failed to publish the change of file {} through Redis: {}", logx::short_id(file_hash),
                   r.error().message());
}

}  // namespace cluster
