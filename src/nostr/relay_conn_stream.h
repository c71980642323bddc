// The WebSocket session of a relay connection over one transport stream. Beast's stream and
// coroutine templates are heavy to instantiate, so each transport instantiates this in a file
// of its own; only those files include this header.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "nostr/relay_conn_base.h"

namespace nostr::detail {

template <class Stream>
class StreamConnection final : public ConnectionBase {
public:
    using WebSocket = boost::beast::websocket::stream<Stream>;

    template <class... StreamArgs>
    explicit StreamConnection(ConnectionParams p, StreamArgs&&... args)
        : ConnectionBase(std::move(p)), ws_(strand(), std::forward<StreamArgs>(args)...) {}

private:
    // The step between the TCP connect and the WebSocket handshake: nothing for plain TCP,
    // the TLS handshake for TLS. An error text ends the session.
    boost::asio::awaitable<std::optional<std::string>> secure();

    boost::asio::awaitable<std::string> session() override {
        namespace asio = boost::asio;
        namespace beast = boost::beast;
        namespace websocket = boost::beast::websocket;
        constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

        auto endpoints = co_await lookup();
        if (!endpoints) co_return endpoints.error().message();
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_at(deadline_);
        auto [cec, ep] = co_await tcp_layer.async_connect(*endpoints, kUseTuple);
        (void)ep;
        if (cec) co_return failure("connect", cec);
        auto secured = co_await secure();
        if (secured) co_return std::move(*secured);
        // From here the WebSocket's own timers bound the handshake and the open connection.
        tcp_layer.expires_never();
        websocket::stream_base::timeout opts{};
        opts.handshake_timeout =
            std::max<Deadline::duration>(std::chrono::milliseconds(1), deadline_ - std::chrono::steady_clock::now());
        opts.idle_timeout = kIdleTimeout;
        opts.keep_alive_pings = true;
        ws_.set_option(opts);
        ws_.read_message_max(kMaxMessage);
        const std::string host = host_header();
        websocket::response_type answer;
        auto [hec] = co_await ws_.async_handshake(answer, host, url_.target, kUseTuple);
        if (hec == websocket::error::upgrade_declined && answer.result_int() != 0)
            co_return "websocket handshake: the relay answered HTTP " + std::to_string(answer.result_int()) +
                " instead of a WebSocket";
        if (hec) co_return failure("websocket handshake", hec);
        if (stopping_) co_return "connection closed";
        ws_.text(true);
        opened();

        beast::flat_buffer buf;
        for (;;) {
            auto [rec, n] = co_await ws_.async_read(buf, kUseTuple);
            (void)n;
            if (rec) {
                if (stopping_) co_return "connection closed";
                if (rec == websocket::error::closed) co_return "connection closed by relay";
                if (rec == beast::error::timeout) co_return "relay stopped answering";
                co_return rec.message();
            }
            deliver(beast::buffers_to_string(buf.data()));
            buf.consume(buf.size());
        }
    }

    void write(const std::string& message) override {
        auto self = std::static_pointer_cast<StreamConnection>(shared_from_this());
        ws_.async_write(boost::asio::buffer(message),
                        [self](boost::system::error_code ec, std::size_t) { self->written(ec); });
    }

    void close_handshake() override {
        ws_.async_close(boost::beast::websocket::close_code::normal, [](boost::system::error_code) {});
    }

    void cut() override { boost::beast::get_lowest_layer(ws_).close(); }

    WebSocket ws_;
};

}  // namespace nostr::detail
