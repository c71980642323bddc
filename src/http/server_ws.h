// The WebSocket side of a hijacked server connection. Frames are read and written on the
// server's I/O threads; blocking read() and non-blocking send() bridge to handler threads.
#pragma once

#include <deque>
#include <future>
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
    ServerWebSocket(std::shared_ptr<Conn> conn, boost::asio::ip::tcp::socket socket);
    ~ServerWebSocket() override;

    util::Result<std::string> read() override;
    util::Status send(const std::string& text) override;
    void close() override;
    void shutdown_now();

    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;

private:
    void write_next();

    std::shared_ptr<Conn> conn_;
    boost::beast::flat_buffer rbuf_;
    std::mutex mu_;  // guards queue_, writing_, closed_
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool closed_ = false;
};

util::Result<std::shared_ptr<WebSocket>> accept_websocket(Conn& c, Request& req, Headers& extra);

}  // namespace http::detail
