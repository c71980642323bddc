// One HTTP connection of the server. Its coroutine reads each request head, runs the handler
// and ends the response; the body and the response go through the connection under one
// deadline, held by one timer that is moved lazily. Everything of a connection runs on its
// socket's executor.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/http.h"
#include "http/server.h"

namespace http::detail {

class Conn;

class ConnOwner {
public:
    virtual ~ConnOwner() = default;
    virtual const Handler& handler_fn() const = 0;
    virtual const ServerLimits& limits() const = 0;
    virtual void remove(Conn* c) = 0;
    virtual bool is_closed() = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    using Clock = std::chrono::steady_clock;

    Conn(boost::asio::ip::tcp::socket s, std::shared_ptr<ConnOwner> o);

    // The connection's life: requests until the client leaves, a deadline passes, the server
    // closes or a response cannot be reused.
    boost::asio::awaitable<void> run();
    // From any thread, with the owner's lock held: ends the connection as soon as possible
    // (its socket is shut on its executor).
    void shutdown_now();
    // Leaves the server's connections and closes the socket: for a detached WebSocket when it
    // ends, on the connection's loop.
    void end();

    // The deadline of what the connection waits for from now on; when it passes, the pending
    // operation ends with beast::error::timeout (reads, waits) or an error (writes).
    void expires_after(std::chrono::milliseconds d);
    void expires_never();
    // Reads the bytes the client has sent into the buffer, at least one, under the current
    // deadline. While nothing arrives the connection holds no read buffer beyond what it has
    // not parsed yet.
    boost::asio::awaitable<boost::system::error_code> read_more();
    // Waits for room to write under the current deadline.
    boost::asio::awaitable<boost::system::error_code> wait_writable();
    // Writes every byte of the buffers under the current deadline.
    using Pieces = std::array<boost::asio::const_buffer, 4>;
    boost::asio::awaitable<boost::system::error_code> write(const Pieces& bufs);
    // Feeds the buffered bytes to the parser; the bytes it took. Oversized fields are errors.
    std::size_t put(boost::system::error_code& ec);

    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser;
    std::shared_ptr<ConnOwner> owner;
    std::string remote;
    // The response head being sent, kept from one response to the next while it stays small.
    std::string head_buf;
    // The request body reader, one for the connection's life.
    std::shared_ptr<Body> body;
    unsigned loop = 0;      // the loop it was accepted on and lives on
    bool upgraded = false;  // the socket belongs to a WebSocket now
    bool detached = false;  // that WebSocket outlives the handler, and ends the connection itself
    bool continue_sent = false;
    bool body_failed = false;

private:
    boost::asio::awaitable<bool> read_head();
    boost::asio::awaitable<bool> serve_one();
    boost::asio::awaitable<bool> drain();
    boost::asio::awaitable<void> write_raw(std::string_view reply);
    void arm(Clock::time_point at);
    void on_timer(unsigned generation);
    boost::system::error_code timed_out_or(boost::system::error_code ec) const;

    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_at_{};
    unsigned generation_ = 0;
    int waiting_ = 0;  // operations waiting on the client now
    bool armed_ = false;
    bool expired_ = false;
    bool first_request_ = true;
};

}  // namespace http::detail
