// One HTTP connection of the server. Its coroutine, on the connection's strand, reads each
// request head, runs the handler and ends the response; the body and the response go through
// the connection with the server's deadlines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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
    Conn(boost::asio::ip::tcp::socket s, std::shared_ptr<ConnOwner> o);

    // The connection's life: requests until the client leaves, a deadline passes, the server
    // closes or a response cannot be reused.
    boost::asio::awaitable<void> run();
    // From any thread, with the owner's lock held: ends the connection as soon as possible
    // (its socket is shut on its strand).
    void shutdown_now();

    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser;
    std::shared_ptr<ConnOwner> owner;
    std::string remote;
    // Feeds the buffered bytes to the parser; the bytes it took. Oversized fields are errors.
    std::size_t put(boost::system::error_code& ec);
    // Reads more bytes from the client into the buffer, under the stream's current deadline.
    boost::asio::awaitable<boost::system::error_code> read_more();
    bool upgraded = false;  // the socket belongs to a WebSocket now
    bool continue_sent = false;
    bool body_failed = false;

private:
    boost::asio::awaitable<bool> read_head();
    boost::asio::awaitable<bool> serve_one();
    boost::asio::awaitable<bool> drain();
    boost::asio::awaitable<void> write_raw(std::string_view reply);
    bool first_request_ = true;
};

}  // namespace http::detail
