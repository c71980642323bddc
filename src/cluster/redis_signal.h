// The WebSocket tracker's swarms across the processes of a cluster, in Redis. Per info hash:
// a hash of peer id -> the id of the process holding it, and a sorted set of last-announce
// times (peers older than peer_timeout go with the next announce there). Each process has a
// random id, a key "<prefix>wt:proc:<id>" it renews every heartbeat and that lives three
// heartbeats, and a channel "<prefix>wt:chan:<id>" it is subscribed to. A peer whose process
// key is gone (the process died) is never offered to and is dropped when met, so a dead
// process leaves the swarms within three heartbeats.
//
// Joins, leaves and forwards wait in a bounded queue for one worker thread; past the bound
// they are dropped and counted. A subscriber thread of its own reads the channel (messages
// over max_message are dropped) and hands each message to the tracker, which sends without
// waiting, so the channel never backs up here; Redis itself cuts a subscriber that falls
// behind, and the subscriber then connects again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/redis_client.h"
#include "cluster/redis_subscription.h"
#include "tracker/tracker_ws.h"

namespace cluster {

struct SignalRelayOptions {
    std::string prefix = "quenlow:";
    std::chrono::milliseconds peer_timeout{std::chrono::minutes(10)};
    std::chrono::milliseconds heartbeat{std::chrono::seconds(5)};
    std::size_t max_queue = 4096;                                    // joins, leaves and forwards waiting
    std::size_t max_message = 256 * 1024;                            // bytes of one relayed message
    std::size_t max_id = 128;                                        // bytes of an info hash or peer id
    std::size_t max_offers = 50;                                     // offers relayed from one announce
    std::chrono::milliseconds retry_pause{std::chrono::seconds(1)};  // before the subscriber connects again
};

class RedisSignalRelay final : public tracker::SignalRelay {
public:
    // client: for the commands; address: for the subscriber's own connection.
    RedisSignalRelay(std::shared_ptr<RedisClient> client, RedisAddress address, SignalRelayOptions options = {});
    // Stops both threads and removes the process key, so that the others drop its peers at once.
    ~RedisSignalRelay() override;
    RedisSignalRelay(const RedisSignalRelay&) = delete;
    RedisSignalRelay& operator=(const RedisSignalRelay&) = delete;

    void attach(Deliver deliver) override;
    void detach() override;
    void joined(const std::string& info_hash, const std::string& peer_id, std::vector<std::string> offers) override;
    void Left(const std::string& info_hash, const std::string& peer_id) override;
    void forward(const std::string& info_hash, const std::string& to_peer_id, std::string text) override;

    const std::string& process_id() const { return process_id_; }
    // True once the subscription is in place (tests wait for it).
    bool subscribed() const { return subscription_ && subscription_->subscribed(); }
    // Jobs dropped because the queue was full, and messages delivered from other processes.
    std::size_t dropped() const { return dropped_.load(); }
    std::size_t delivered() const { return delivered_.load(); }

private:
    struct Job {
        enum class Kind { join, leave, forward } kind;
        std::string info_hash, peer_id;  // the joining or leaving peer, or the one addressed
        std::vector<std::string> texts;  // offers of a join, the message of a forward
    };
    void push(Job job);
    void work();
    void run(const Job& job);
    void heartbeat();
    void deliver(std::string_view payload);
    std::string base(const std::string& info_hash) const;

    std::shared_ptr<RedisClient> client_;
    const RedisAddress address_;
    const SignalRelayOptions options_;
    const std::string process_id_;

    std::mutex deliver_mu_;  // guards deliver_; held while a message is handed over
    Deliver deliver_;

    std::mutex mu_;  // guards queue_ and stop_
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stop_ = false;

    std::atomic<std::size_t> dropped_{0};
    std::atomic<std::size_t> delivered_{0};
    std::thread worker_;
    std::unique_ptr<RedisSubscription> subscription_;
};

}  // namespace cluster
