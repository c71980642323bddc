#include "http/server_ws.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace http::detail {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
constexpr std::size_t kMaxQueued = 1024;
}

ServerWebSocket::ServerWebSocket(std::shared_ptr<Conn> conn, asio::ip::tcp::socket socket)
    : ws(std::move(socket)), conn_(std::move(conn)) {
    ws.read_message_max(1 << 20);
}

ServerWebSocket::~ServerWebSocket() { conn_->owner->remove(conn_.get()); }

util::Result<std::string> ServerWebSocket::read() {
    std::promise<util::Result<std::string>> done;
    auto fut = done.get_future();
    auto self = shared_from_this();
    asio::post(ws.get_executor(), [self, &done] {
        self->ws.async_read(self->rbuf_, [self, &done](boost::system::error_code ec, std::size_t) {
            if (ec) {
                done.set_value(util::Error(ec == websocket::error::closed ? "websocket: closed" : ec.message()));
                return;
            }
            std::string msg = boost::beast::buffers_to_string(self->rbuf_.data());
            self->rbuf_.consume(self->rbuf_.size());
            done.set_value(std::move(msg));
        });
    });
    return fut.get();
}

util::Status ServerWebSocket::send(const std::string& text) {
    std::lock_guard lock(mu_);
    if (closed_) return util::Error("websocket: closed");
    if (queue_.size() >= kMaxQueued) return util::Error("websocket: send queue full");
    queue_.push_back(text);
    if (!writing_) {
        writing_ = true;
        asio::post(ws.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }
    return util::OK();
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
        std::lock_guard lock(self->mu_);
        self->queue_.pop_front();
        if (ec) {
            self->closed_ = true;
            self->writing_ = false;
            self->queue_.clear();
            return;
        }
        asio::post(self->ws.get_executor(), [self] { self->write_next(); });
    });
}

void ServerWebSocket::close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
    }
    shutdown_now();
}

void ServerWebSocket::shutdown_now() { ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR); }

util::Result<std::shared_ptr<WebSocket>> accept_websocket(Conn& c, Request&, Headers& extra) {
    auto& msg = c.parser->get();
    if (!websocket::is_upgrade(msg)) return util::Error("websocket: the client is not using the websocket protocol");
    auto ws = std::make_shared<ServerWebSocket>(c.shared_from_this(), std::move(c.socket));
    c.ws_owner = ws;
    ws->ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        for (const auto& [k, v] : extra.fields()) res.set(k, v);
    }));
    boost::system::error_code ec;
    ws->ws.accept(msg, ec);
    c.hijacked = true;
    if (ec) return util::Error("websocket: " + ec.message());
    return std::shared_ptr<WebSocket>(ws);
}

}  // namespace http::detail
