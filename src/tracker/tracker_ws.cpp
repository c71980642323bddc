/*
 * Connects WebSocket clients to a WebSocketTracker. The handler upgrades the request, wraps the
 * socket as a SignalPeer, registers it and then detaches the socket with callbacks that pass
 * messages and the disconnect on under the connection's id.
 */
#include "tracker/tracker_ws.h"
#include "log/log.h"

namespace tracker {
namespace {

class WebSocketPeer final : public SignalPeer {
public:
    explicit WebSocketPeer(std::shared_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}
    bool send(std::string text) override { return static_cast<bool>(ws_->send(std::move(text))); }
    void close() override { ws_->close(); }

private:
    std::shared_ptr<http::WebSocket> ws_;
};

// The shared pointers are taken by value so that the coroutine frame owns them across the
// co_await. w and req are references and must outlive the task.
http::Task<void> serve(std::shared_ptr<WebSocketTracker> t, std::shared_ptr<const http::TrustedProxies> trusted,
                       http::ResponseWriter& w, http::Request& req) {
    auto up = co_await w.upgrade_websocket(req);
    if (!up) {
        logx::logf("WebSocket upgrade failed: {}", up.error().message());
        // A failed upgrade may already have sent its own response, and a second one must not
        // follow.
        if (!w.header_written()) http::plain_error(w, "Bad Request", 400);
        co_return;
    }
    std::shared_ptr<http::WebSocket> ws = *up;
    ws->set_max_message(t->limits().max_message);
    logx::logf("WebTorrent client connected from {}", req.remote_addr);
    std::string address = http::client_ip(req, *trusted);
    // Registration precedes detach because both callbacks need the id.
    const auto id = t->connect(std::make_shared<WebSocketPeer>(ws), std::move(address));
    // The socket outlives this handler: an idle peer holds its socket, its stream and its
    // records, not the request or the handler chain's frames.
    ws->detach([t, id](const std::string& msg) { return t->handle_message(id, msg); }, [t, id] { t->disconnect(id); });
}

}  // namespace

WebTorrentLimits limits_from(const config::WebSocketTrackerConfig& c) {
    WebTorrentLimits l;
    // Zero or negative settings keep the default in WebTorrentLimits: 0 changes nothing, 500
    // replaces it.
    auto take = [](int64_t v, std::size_t& field) {
        if (v > 0) field = static_cast<std::size_t>(v);
    };
    take(c.max_swarms_per_connection, l.max_swarms_per_conn);
    take(c.max_swarms_per_ip, l.max_swarms_per_ip);
    take(c.max_swarms, l.max_swarms);
    take(c.max_peers, l.max_peers);
    return l;
}

http::Handler make_web_socket_handler(std::shared_ptr<WebSocketTracker> t, http::TrustedProxies trusted) {
    // One proxy list is shared by all connections instead of being copied for each.
    auto shared = std::make_shared<const http::TrustedProxies>(std::move(trusted));
    return [t = std::move(t), shared](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        return serve(t, shared, w, req);
    };
}

}  // namespace tracker
