/*
 * Keeps one Redis channel subscribed on a thread of its own. loop calls once, which connects,
 * subscribes and reads until an error, silence or a stop ends it; loop then reports the loss,
 * pauses and tries again. Both callbacks run on that thread, so a slow one delays reading and
 * pings.
 */
#include "cluster/redis_subscription.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "cluster/redis_client.h"
#include "log/log.h"

namespace cluster {

// Members are initialized in the order they are declared, not listed here, so thread_ must stay
// declared after all that loop reads.
RedisSubscription::RedisSubscription(RedisAddress address, std::string channel, std::string what, OnMessage on_message,
                                     OnState on_state, SubscriptionOptions options)
    : address_(std::move(address)), channel_(std::move(channel)), what_(std::move(what)),
      on_message_(std::move(on_message)), on_state_(std::move(on_state)), options_(options),
      thread_([this] { loop(); }) {}

RedisSubscription::~RedisSubscription() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void RedisSubscription::log_failure(const std::string& message) {
    const auto now = std::chrono::steady_clock::now();
    if (last_logged_.time_since_epoch().count() != 0 && now - last_logged_ < std::chrono::minutes(1)) return;
    last_logged_ = now;
    logx::logf("{} through Redis failed: {}", what_, message);
}

void RedisSubscription::set_subscribed(bool on) {
    // The exchange lets on_state_ hear changes alone: failed attempts in a row do not repeat
    // false.
    if (subscribed_.exchange(on) == on) return;
    if (on_state_) on_state_(on);
}

void RedisSubscription::loop() {
    while (!stopping_) {
        once();
        set_subscribed(false);
        // A pause in short steps, so that a stop is not held up by it.
        for (auto waited = std::chrono::milliseconds(0); waited < options_.retry_pause && !stopping_;
             waited += std::chrono::milliseconds(50))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void RedisSubscription::once() {
    auto connected = connect_redis(address_, options_.connect_timeout, options_.command_timeout);
    if (!connected) {
        log_failure(connected.error().message());
        return;
    }
    std::unique_ptr<redisContext, decltype(&redisFree)> c(*connected, redisFree);
    // Only fills the output buffer; flush sends it. Lengths go along, so arguments may hold any
    // bytes.
    auto append = [&](std::initializer_list<std::string> args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        return redisAppendCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) == REDIS_OK;
    };
    auto flush = [&] {
        int done = 0;
        while (!done)
            if (redisBufferWrite(c.get(), &done) != REDIS_OK) return false;
        return true;
    };
    // The answer to SUBSCRIBE is not awaited here; it arrives in the loop below, and only then
    // does the state turn true.
    if (!append({"SUBSCRIBE", channel_}) || !flush()) return;
    const auto beat = options_.heartbeat;
    auto last_heard = std::chrono::steady_clock::now();
    auto next_ping = last_heard + beat;
    // A quarter of the heartbeat, kept within 10 to 200 ms: 1000 gives 200, 100 gives 25, 20 gives
    // 10. It also bounds how late a stop is seen while the channel is idle.
    const int wait_ms = static_cast<int>(std::min<int64_t>(200, std::max<int64_t>(10, beat.count() / 4)));
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_heard > 3 * beat) {
            log_failure("Redis at " + address_.host + ":" + std::to_string(address_.port) + ": subscription silent");
            return;
        }
        // The answer to a ping counts as a sign of life, so a channel without messages does not
        // run into the silence limit above.
        if (now >= next_ping) {
            if (!append({"PING"}) || !flush()) return;
            next_ping = now + beat;
        }
        pollfd p{c->fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        if (redisBufferRead(c.get()) != REDIS_OK) return;
        last_heard = std::chrono::steady_clock::now();
        // One read may bring several replies or part of one; a null raw means no whole reply is
        // left, and the rest waits for more bytes.
        for (;;) {
            void* raw = nullptr;
            if (redisGetReplyFromReader(c.get(), &raw) != REDIS_OK) return;
            if (!raw) break;
            std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw),
                                                                          freeReplyObject);
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 2) continue;
            const redisReply* kind = reply->element[0];
            if (kind->type != REDIS_REPLY_STRING) continue;
            const std::string_view k(kind->str, kind->len);
            if (k == "subscribe") set_subscribed(true);
            // The payload view ends with reply, so on_message_ must copy what it keeps.
            if (k == "message" && reply->elements == 3 && reply->element[2]->type == REDIS_REPLY_STRING)
                on_message_({reply->element[2]->str, reply->element[2]->len});
        }
    }
}

}  // namespace cluster
