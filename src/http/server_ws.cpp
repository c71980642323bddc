#include "http/server_ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

ServerWebSocket::ServerWebSocket(std::shared_ptr<Conn> conn) : ws(conn->socket), conn_(std::move(conn)) {
    ws.read_message_max(kMaxMessage);
}

Task<util::Result<std::string>> ServerWebSocket::read() {
    {
        std::lock_guard lock(mu_);
        if (closed_) co_return util::Error("websocket: closed");
    }
    auto [ec, n] = co_await ws.async_read(rbuf_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
        drop();
        co_return util::Error(ec == websocket::error::closed ? "websocket: closed" : "websocket: " + ec.message());
    }
    std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    // An idle peer keeps no read buffer; the next message allocates what it needs.
    rbuf_.shrink_to_fit();
    co_return msg;
}

void ServerWebSocket::detach(MessageFn on_message, std::function<void()> on_end) {
    on_message_ = std::move(on_message);
    on_end_ = std::move(on_end);
    conn_->detached = true;
    // Nothing of the HTTP side is read again.
    conn_->body.reset();
    read_next();
}

void ServerWebSocket::read_next() {
    bool closed;
    {
        std::lock_guard lock(mu_);
        closed = closed_;
    }
    if (closed) {
        drop();
        end_detached();
        return;
    }
    ws.async_read(rbuf_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_read(ec); });
}

void ServerWebSocket::on_read(boost::system::error_code ec) {
    if (ec) {
        drop();
        end_detached();
        return;
    }
    const std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    rbuf_.shrink_to_fit();
    if (!on_message_(msg)) {
        drop();
        end_detached();
        return;
    }
    read_next();
}

void ServerWebSocket::end_detached() {
    // Released before they run: what they hold (often this socket's peer record) goes now.
    auto on_end = std::move(on_end_);
    on_end_ = nullptr;
    on_message_ = nullptr;
    if (on_end) on_end();
    conn_->end();
}

util::Status ServerWebSocket::send(std::string text) {
    bool start = false;
    {
        std::lock_guard lock(mu_);
        if (closed_) return util::Error("websocket: closed");
        if (queued_bytes_ + text.size() > kMaxQueuedBytes) {
            // The peer does not read what it is sent; waiting for it would hold memory for
            // every message of every swarm it is in.
            closed_ = true;
            asio::post(ws.get_executor(), [self = shared_from_this()] { self->drop(); });
            return util::Error("websocket: peer too slow, dropped");
        }
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
        if (!writing_) writing_ = start = true;
    }
    if (start) asio::post(ws.get_executor(), [self = shared_from_this()] { self->write_next(); });
    return util::ok();
}

void ServerWebSocket::write_next() {
    std::string* msg;
    {
        std::lock_guard lock(mu_);
        if (queue_.empty() || closed_) {
            writing_ = false;
            return;
        }
        msg = &queue_.front();
    }
    ws.text(true);
    ws.async_write(asio::buffer(*msg), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        {
            std::lock_guard lock(self->mu_);
            self->queued_bytes_ -= self->queue_.front().size();
            self->queue_.pop_front();
        }
        if (ec) {
            self->drop();
            return;
        }
        self->write_next();
    });
}

void ServerWebSocket::drop() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        writing_ = false;
    }
    boost::system::error_code ignored;
    conn_->socket.cancel(ignored);
    conn_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void ServerWebSocket::close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
    }
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->drop(); });
}

Task<util::Result<std::shared_ptr<WebSocket>>> accept_websocket(Conn& c, Request&, Headers& extra) {
    auto& msg = c.parser->get();
    if (!websocket::is_upgrade(msg)) co_return util::Error("websocket: the client is not using the websocket protocol");
    auto ws = std::make_shared<ServerWebSocket>(c.shared_from_this());
    c.upgraded = true;
    // The stream's own deadlines take over: a handshake limit, then pings to an idle peer and
    // a close when it stays silent.
    c.expires_never();
    ws->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A server's frames are not masked: each message goes out as one frame from its own string,
    // and the stream's write buffer (held for the socket's life) can be as small as allowed.
    ws->ws.auto_fragment(false);
    ws->ws.write_buffer_bytes(8);
    ws->ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        extra.for_each([&](const std::string& k, const std::string& v) { res.set(k, v); });
    }));
    auto [ec] = co_await ws->ws.async_accept(msg, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error("websocket: " + ec.message());
    // The HTTP side is done for good: a long-lived socket keeps neither its request parser nor
    // its read buffer. (The stream reads frames into buffers of its own.)
    c.parser.reset();
    if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
    ws->ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    co_return std::shared_ptr<WebSocket>(ws);
}

}  // namespace http::detail
