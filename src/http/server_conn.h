// One HTTP connection of the server: the coroutine reads request headers; serve_one() runs on a
// worker thread with blocking I/O for the body and the response while the coroutine waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/http.h"

namespace http::detail {

class Conn;
class ServerWebSocket;

class ConnOwner {
public:
    virtual ~ConnOwner() = default;
    virtual const Handler& handler_fn() const = 0;
    virtual void remove(Conn* c) = 0;
    virtual bool is_closed() = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(boost::asio::ip::tcp::socket s, std::shared_ptr<ConnOwner> o);

    // Serves the request whose header the parser holds. True when the connection stays open.
    bool serve_one();
    // Called with the owner's lock held; anything that must not be released under that lock
    // goes into keep.
    void shutdown_now(std::vector<std::shared_ptr<void>>& keep);

    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser;
    std::shared_ptr<ConnOwner> owner;
    std::string remote;
    bool hijacked = false;
    std::weak_ptr<ServerWebSocket> ws_owner;  // set once hijacked
    bool continue_sent = false;
    bool body_failed = false;
};

}  // namespace http::detail
