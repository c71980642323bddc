// What a relay connection does on its strand whatever carries its WebSocket: the outbox and
// its write deadline, closing, the host lookup and the listener's calls. A transport (plain
// TCP or TLS, each compiled in a file of its own) supplies the session coroutine and the
// stream operations. Everything below the public members is touched only on the strand.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "nostr/relay_conn.h"

namespace nostr::detail {

struct ConnectionParams {
    RelayURL url;
    Deadline deadline;
    ConnectOptions options;
    std::unique_ptr<ConnectionSlot> slot;
    std::weak_ptr<ConnectionListener> listener;
};

class ConnectionBase : public Connection, public std::enable_shared_from_this<ConnectionBase> {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit ConnectionBase(ConnectionParams p);
    // Spawns the session on the strand; the connection lives while it runs.
    void start();
    void send(std::string text) override;
    void close() override;

protected:
    // Lookup, connect, handshakes, then the read loop; returns why the connection ended.
    virtual boost::asio::awaitable<std::string> session() = 0;
    // Writes one message, which stays alive until written is called.
    virtual void write(const std::string& message) = 0;
    // Starts the close handshake; cut() ends the socket at once.
    virtual void close_handshake() = 0;
    virtual void cut() = 0;

    // The host's addresses that the options allow, each with the URL's port.
    boost::asio::awaitable<util::Result<std::vector<boost::asio::ip::tcp::endpoint>>> lookup();
    // "<step>: <cause>", or "connection closed" once stopping.
    std::string failure(const char* step, const boost::system::error_code& ec) const;
    // The WebSocket handshake's Host: the host (an IPv6 literal bracketed), with a port that
    // is not the scheme's default.
    std::string host_header() const;
    // The WebSocket handshake completed: tells the listener and starts the queued writes.
    void opened();
    // Hands a message to the listener; false (and the connection stopping) when it is gone.
    bool deliver(const std::string& text);
    void written(const boost::system::error_code& ec);
    void stop();

    Strand& strand() { return strand_; }

    const RelayURL url_;
    const Deadline deadline_;
    const ConnectOptions options_;
    bool stopping_ = false;

private:
    static boost::asio::awaitable<void> run(std::shared_ptr<ConnectionBase> self);
    void write_next();
    void finish(const std::string& reason);

    std::unique_ptr<ConnectionSlot> slot_;
    const std::weak_ptr<ConnectionListener> listener_;
    Strand strand_;
    boost::asio::steady_timer wake_;         // the deadline while a lookup is out
    boost::asio::steady_timer close_timer_;  // cuts the socket when the close handshake stalls
    boost::asio::steady_timer write_timer_;  // cuts the socket when a write stalls
    std::optional<LookupResult> looked_up_;
    uint64_t write_gen_ = 0;
    bool writing_ = false;
    bool open_ = false;
    bool opened_ = false;
    std::deque<std::string> outbox_;
};

// The connection over plain TCP (ws) and over TLS (wss).
std::shared_ptr<ConnectionBase> make_plain_connection(ConnectionParams p);
std::shared_ptr<ConnectionBase> make_tls_connection(ConnectionParams p);

}  // namespace nostr::detail
