// One Redis channel read on a thread of its own: a connection outside the client pool,
// SUBSCRIBE, then every message handed to a callback, a PING each heartbeat (a connection
// silent for three is taken for dead) and a new connection after a pause when it breaks.
// The state callback says when the subscription is in place and when it is lost, so a reader
// of the channel knows when it may have missed messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "cluster/redis.h"

namespace cluster {

struct SubscriptionOptions {
    std::chrono::milliseconds heartbeat{std::chrono::seconds(5)};
    std::chrono::milliseconds retry_pause{std::chrono::seconds(1)};  // before connecting again
    std::chrono::milliseconds connect_timeout{500};
    std::chrono::milliseconds command_timeout{1000};
};

class RedisSubscription {
public:
    // Called on the subscriber thread, never at once: on_message for each message of the
    // channel, on_state(true) once SUBSCRIBE is confirmed and on_state(false) when a
    // subscription in place is lost or stopped.
    using OnMessage = std::function<void(std::string_view payload)>;
    using OnState = std::function<void(bool subscribed)>;

    // Starts the thread; failures are logged under what (once a minute at most).
    RedisSubscription(RedisAddress address, std::string channel, std::string what, OnMessage on_message,
                      OnState on_state = {}, SubscriptionOptions options = {});
    // Stops and joins the thread; no callback runs after it returns.
    ~RedisSubscription();
    RedisSubscription(const RedisSubscription&) = delete;
    RedisSubscription& operator=(const RedisSubscription&) = delete;

    bool subscribed() const { return subscribed_.load(); }

private:
    void loop();
    // One subscription until it breaks or the subscription stops.
    void once();
    void set_subscribed(bool on);
    void log_failure(const std::string& message);

    const RedisAddress address_;
    const std::string channel_;
    const std::string what_;
    const OnMessage on_message_;
    const OnState on_state_;
    const SubscriptionOptions options_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> subscribed_{false};
    std::chrono::steady_clock::time_point last_logged_;  // subscriber thread only
    std::thread thread_;                                 // last: started once the members above are set
};

}  // namespace cluster
