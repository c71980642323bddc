// A NIP-01 relay client over WebSocket (ws, or wss with the peer's certificate checked against
// the system CA store and its host name). Each connection runs on its own I/O thread; the
// blocking calls below may be made from any thread and wait at most until their deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "util/result.h"

namespace nostr {

using Deadline = std::chrono::steady_clock::time_point;

struct Filter {
    std::vector<std::string> authors = {};
    std::vector<int> kinds = {};
    std::vector<std::string> p_tags = {};  // "#p"
    std::optional<int64_t> since = {};
    std::optional<int> limit = {};
};
std::string FilterToJSON(const Filter& f);

// Events from one or more relay subscriptions, deduplicated by id, in arrival order.
class SubscriptionQueue {
public:
    enum class Status { event, eose, closed, timeout };
    struct Received {
        Status status = Status::timeout;
        Event event;
    };
    // The next event; otherwise, once every member subscription has sent EOSE (when
    // stop_at_eose) or has closed, that status; otherwise timeout at the deadline.
    Received Next(Deadline deadline, bool stop_at_eose = true);

    void add_member();
    void push(Event ev);
    void mark_eose();
    void mark_closed();

private:
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<Event> events_;
    std::set<std::string> seen_;
    int members_ = 0;
    int eose_ = 0;
    int closed_ = 0;
};

class Relay;

// One REQ on one relay; Close sends CLOSE. Destruction closes it.
class Subscription {
public:
    Subscription(std::shared_ptr<Relay> relay, std::string id, std::shared_ptr<SubscriptionQueue> q)
        : relay_(std::move(relay)), id_(std::move(id)), queue_(std::move(q)) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    SubscriptionQueue::Received Next(Deadline deadline, bool stop_at_eose = true) {
        return queue_->Next(deadline, stop_at_eose);
    }
    const std::shared_ptr<SubscriptionQueue>& queue() const { return queue_; }
    void Close();

private:
    std::shared_ptr<Relay> relay_;
    std::string id_;
    std::shared_ptr<SubscriptionQueue> queue_;
    bool closed_ = false;
};

class Relay : public std::enable_shared_from_this<Relay> {
public:
    // Opens the WebSocket; fails with the connection error or "connection timed out".
    static util::Result<std::shared_ptr<Relay>> Connect(const std::string& url, Deadline deadline);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Sends EVENT and waits for its OK. Errors: the relay's refusal message ("relay refused
    // event: <reason>"), "timed out waiting for OK", or the connection's failure.
    util::Status Publish(const Event& ev, Deadline deadline);

    // Sends REQ. Events that fail their id or signature check are dropped. With a shared
    // queue, events of several subscriptions arrive in one place.
    util::Result<std::unique_ptr<Subscription>> Subscribe(
        const std::vector<Filter>& filters, std::shared_ptr<SubscriptionQueue> queue = nullptr);

    // Closes the connection (a close frame, then the socket) and stops the I/O thread.
    void Close();
    bool closed() const;
    const std::string& url() const { return url_; }

    struct Impl;

private:
    friend class Subscription;
    explicit Relay(std::string url);
    util::Status send(std::string text);
    void unsubscribe(const std::string& id);
    void on_message(const std::string& text);
    void on_closed(const std::string& reason);

    std::string url_;
    std::unique_ptr<Impl> impl_;

    mutable std::mutex mu_;  // guards the members below
    std::condition_variable cv_;
    bool closed_ = false;
    std::string close_reason_;
    std::map<std::string, std::optional<std::pair<bool, std::string>>> pending_ok_;
    std::map<std::string, std::shared_ptr<SubscriptionQueue>> subs_;
    uint64_t next_sub_ = 0;
};

// Connections to several relays, opened on first use and closed together; bounded by the
// deadline given at construction.
class RelayPool {
public:
    explicit RelayPool(Deadline deadline) : deadline_(deadline) {}
    ~RelayPool();
    RelayPool(const RelayPool&) = delete;
    RelayPool& operator=(const RelayPool&) = delete;

    util::Result<std::shared_ptr<Relay>> EnsureRelay(const std::string& url);
    // Subscribes on every relay it can reach; the subscriptions share one queue. An error
    // only when no relay could be subscribed.
    util::Result<std::shared_ptr<SubscriptionQueue>> SubscribeMany(
        const std::vector<std::string>& urls, const std::vector<Filter>& filters);
    void Close();

private:
    Deadline deadline_;
    std::mutex mu_;  // guards relays_ and subs_
    std::map<std::string, std::shared_ptr<Relay>> relays_;
    std::vector<std::unique_ptr<Subscription>> subs_;
};

}  // namespace nostr
