// The WebSocket side of an upgraded server connection. Frames are read by the upgrading
// handler's coroutine and written by a writer on the connection's loop, so the stream is only
// ever touched there; send() from other threads goes through a queue bounded in bytes.
#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/server_conn.h"
#include "http/websocket.h"

namespace http::detail {

class ServerWebSocket final : public WebSocket, public std::enable_shared_from_this<ServerWebSocket> {
public:
    // Bytes of queued messages past which a peer is too slow and is dropped.
    static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
    static constexpr std::size_t kMaxMessage = 1 << 20;

    explicit ServerWebSocket(std::shared_ptr<Conn> conn);

    Task<util::Result<std::string>> read() override;
    util::Status send(std::string text) override;
    void close() override;
    void set_max_message(std::size_t bytes) override { ws.read_message_max(std::min(bytes, kMaxMessage)); }
    void detach(MessageFn on_message, std::function<void()> on_end) override;

    boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws;

private:
    void write_next();  // on the connection's loop
    void drop();        // on the connection's loop
    // The detached read loop, on the connection's loop.
    void read_next();
    void on_read(boost::system::error_code ec);
    void end_detached();

    std::shared_ptr<Conn> conn_;
    boost::beast::flat_buffer rbuf_;
    // Set by detach(), used and released on the connection's loop.
    MessageFn on_message_;
    std::function<void()> on_end_;
    std::mutex mu_;                 // guards queue_, queued_bytes_, writing_, closed_
    std::list<std::string> queue_;  // allocates nothing while empty, as it mostly is
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

// Completes the handshake of the upgrade request the connection holds; extra headers go
// into the 101 answer.
Task<util::Result<std::shared_ptr<WebSocket>>> accept_websocket(Conn& c, Request& req, Headers& extra);

}  // namespace http::detail
