// A NIP-01 relay client over WebSocket (ws, or wss with the peer's certificate checked against
// the system CA store and its host name). Connections run on the process's event loops
// (util::next_io_loop()), each on its own strand; no thread is held per connection. The blocking
// calls below (WaitOpen, Connect, Publish, SubscriptionQueue::Next) are for worker threads:
// they wait at most until their deadline, and on an I/O thread they refuse to wait at all.
// Every step of a connection (lookup, TCP connect, TLS and WebSocket handshakes) ends at the
// deadline given to Open; an open connection is cut when a write stalls or the relay stops
// answering pings. A connection that fails or closes releases its socket at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "nostr/event.h"
#include "util/result.h"

namespace nostr {

using Deadline = std::chrono::steady_clock::time_point;

// Addresses an outside caller may make the server connect to: false for loopback, private
// (10/8, 172.16/12, 192.168/16), shared (100.64/10), link-local (169.254/16, fe80::/10),
// unique-local (fc00::/7), multicast, unspecified, broadcast, this-network (0/8), reserved and
// documentation ranges, and any IPv6 address outside global unicast (2000::/3). IPv4-mapped,
// NAT64 (64:ff9b::/96) and 6to4 (2002::/16) addresses are judged by the IPv4 address they carry.
bool is_public_address(const boost::asio::ip::address& a);

struct ConnectOptions {
    // False for a relay named by an outside caller: the host's addresses are checked after the
    // lookup and only public ones are connected to; none fails with "relay address not
    // allowed: <host>". Relays from the operator's configuration keep the default.
    bool allow_private = true;
};

// Outgoing relay connections at once, process-wide, from Open until the socket is closed.
// Past the limit Open and Connect fail at once with "too many relay connections".
inline constexpr std::size_t kDefaultRelayConnectionLimit = 256;
void set_relay_connection_limit(std::size_t limit);
std::size_t relay_connections_in_use();

struct Filter {
    std::vector<std::string> authors = {};
    std::vector<int> kinds = {};
    std::vector<std::string> p_tags = {};  // "#p"
    std::optional<int64_t> since = {};
    std::optional<int> limit = {};
};
std::string filter_to_json(const Filter& f);

// Events from one or more relay subscriptions, deduplicated by id, in arrival order. Holds at
// most kMaxQueued unread events and remembers kMaxSeen ids; a relay flooding past that loses
// its excess events.
class SubscriptionQueue {
public:
    static constexpr std::size_t kMaxQueued = 4096;
    static constexpr std::size_t kMaxSeen = 65536;

    enum class Status { event, eose, closed, timeout };
    struct Received {
        Status status = Status::timeout;
        Event event;
    };
    // The next event; otherwise, once every member subscription has sent EOSE (when
    // stop_at_eose) or has closed, that status; otherwise timeout at the deadline. On an I/O
    // thread it does not wait: timeout when nothing is ready.
    Received next(Deadline deadline, bool stop_at_eose = true);
    // Why the last member closed (a connection error, the relay's CLOSED, or our own close).
    std::string close_reason();

    void add_member();
    void push(Event ev);
    void mark_eose();
    void mark_closed(std::string reason);

private:
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<Event> events_;
    std::set<std::string> seen_;
    int members_ = 0;
    int eose_ = 0;
    int closed_ = 0;
    std::string close_reason_;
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

    SubscriptionQueue::Received next(Deadline deadline, bool stop_at_eose = true) {
        return queue_->next(deadline, stop_at_eose);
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
    // Starts opening the WebSocket and returns at once. Fails at once for a bad URL, a
    // literal address that options do not allow, or "too many relay connections". Messages
    // sent before the connection is open (Publish, Subscribe) go out once it is.
    static util::Result<std::shared_ptr<Relay>> open(const std::string& url, Deadline deadline,
                                                     ConnectOptions options = {});
    // Waits until the connection is open (OK) or has failed (its error: "resolve: ...",
    // "connect: ...", "tls handshake: ...", "websocket handshake: ...", "relay address not
    // allowed: <host>") or the deadline given to Open has passed ("connection timed out").
    util::Status wait_open();
    // Open, then WaitOpen; a connection that did not open is closed.
    static util::Result<std::shared_ptr<Relay>> connect(const std::string& url, Deadline deadline,
                                                        ConnectOptions options = {});
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Sends EVENT and waits for its OK. Errors: the relay's refusal message ("relay refused
    // event: <reason>"), "timed out waiting for OK", or the connection's failure.
    util::Status publish(const Event& ev, Deadline deadline);

    // Sends REQ. Events that fail their id or signature check are dropped. With a shared
    // queue, events of several subscriptions arrive in one place.
    util::Result<std::unique_ptr<Subscription>> subscribe(const std::vector<Filter>& filters,
                                                          std::shared_ptr<SubscriptionQueue> queue = nullptr);

    // Closes the connection (a close frame, then the socket within a second); returns at once.
    void Close();
    bool closed() const;
    const std::string& url() const { return url_; }

    struct Impl;

private:
    friend class Subscription;
    friend class RelayPool;
    Relay(std::string url, std::shared_ptr<Impl> impl);
    // Queues EVENT; with await_ok its OK is kept for wait_ok, otherwise only a refusal is logged.
    util::Status send_event(const Event& ev, bool await_ok);
    util::Status wait_ok(const std::string& id, Deadline deadline);
    void unsubscribe(const std::string& id);

    std::string url_;
    std::shared_ptr<Impl> impl_;
};

// Connections to several relays, opened on first use (in parallel: nothing here waits for a
// connection to open) and closed together; bounded by the deadline given at construction.
class RelayPool {
public:
    explicit RelayPool(Deadline deadline, ConnectOptions options = {}) : deadline_(deadline), options_(options) {}
    ~RelayPool();
    RelayPool(const RelayPool&) = delete;
    RelayPool& operator=(const RelayPool&) = delete;

    // The pooled connection to url, opening or open; a closed one is opened again.
    util::Result<std::shared_ptr<Relay>> ensure_relay(const std::string& url);
    // Subscribes on every relay it can start; the subscriptions share one queue, and a relay
    // that fails later closes its member. An error (the last relay's) only when no relay could
    // be started.
    util::Result<std::shared_ptr<SubscriptionQueue>> subscribe_many(const std::vector<std::string>& urls,
                                                                    const std::vector<Filter>& filters);
    // Sends ev to every relay (each sends it once open) without waiting for OKs; a refusal
    // is logged when it arrives. An error (the last relay's) only when it went to none.
    util::Status send_all(const std::vector<std::string>& urls, const Event& ev);
    void Close();

private:
    Deadline deadline_;
    ConnectOptions options_;
    std::mutex mu_;  // guards relays_ and subs_
    std::map<std::string, std::shared_ptr<Relay>> relays_;
    std::vector<std::unique_ptr<Subscription>> subs_;
};

}  // namespace nostr
