// Internals of the relay client: the parsed relay URL, the process-wide connection count, the
// host lookups and the WebSocket connection that runs on the I/O runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "nostr/relay.h"
#include "util/result.h"

namespace nostr::detail {

struct RelayURL {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    uint16_t port_number = 0;
    std::string target;
};
util::Result<RelayURL> parse_relay_url(const std::string& url);

// A place among the process's outgoing relay connections; released on destruction.
class ConnectionSlot {
public:
    // Null past the limit.
    static std::unique_ptr<ConnectionSlot> try_acquire();
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    ConnectionSlot() = default;
};

// Host-name lookups off the I/O threads. Names chosen by outside callers have their own few
// threads, so a name server that never answers them cannot hold up the operator's relays.
enum class LookupLane { trusted, untrusted };
using LookupResult = util::Result<std::vector<boost::asio::ip::address>>;
// done runs on a lookup thread, once, unless abandoned was set before the lookup began. Fails
// at once, on the caller's thread, when too many lookups are waiting.
void lookup_host(const std::string& host, LookupLane lane, std::shared_ptr<std::atomic<bool>> abandoned,
                 std::function<void(LookupResult)> done);

// What a connection reports, on its strand; none of these may block.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    virtual void on_open() = 0;
    virtual void on_message(const std::string& text) = 0;
    // Once: the connection failed to open (opened false) or closed after opening.
    virtual void on_end(bool opened, const std::string& reason) = 0;
};

// One WebSocket to one relay on one of the event loops, on a strand of its own. It lives while
// its coroutine runs; the listener is held weakly.
class Connection {
public:
    static constexpr std::chrono::seconds kCloseGrace{1};     // close handshake, then the socket is cut
    static constexpr std::chrono::seconds kWriteTimeout{10};  // one message must leave within this
    static constexpr std::chrono::seconds kIdleTimeout{30};   // silence (pings unanswered) ends it
    static constexpr std::size_t kMaxMessage = 1 << 20;

    virtual ~Connection() = default;
    static std::shared_ptr<Connection> Start(RelayURL url, Deadline deadline, ConnectOptions options,
                                             std::unique_ptr<ConnectionSlot> slot,
                                             std::weak_ptr<ConnectionListener> listener);
    // Queued until the connection is open; dropped once it is closing.
    virtual void send(std::string text) = 0;
    // A close frame when open, the socket cut after kCloseGrace; at once when still opening.
    virtual void close() = 0;
};

}  // namespace nostr::detail
