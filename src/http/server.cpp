#include "http/server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server_conn.h"
#include "http/socket_io.h"
#include "log/log.h"
#include "util/runtime.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Connections of every listener of the process: the cap is on descriptors, which they share.
std::atomic<std::size_t> process_connections{0};
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl>, detail::ConnOwner {
    Handler handler;
    std::string name;
    ServerLimits lim;
    asio::io_context& ioc = util::io_runtime();
    tcp::acceptor acceptor{asio::make_strand(ioc)};
    mutable std::mutex mu;  // guards conns, closed, serving
    std::condition_variable cv;
    std::unordered_set<detail::Conn*> conns;
    bool closed = false;
    bool serving = false;
    uint16_t bound_port = 0;

    const Handler& handler_fn() const override { return handler; }
    const ServerLimits& limits() const override { return lim; }

    // False when the server is closed or full; the connection is then dropped.
    bool add(detail::Conn* c) {
        std::lock_guard lock(mu);
        if (closed) return false;
        if (process_connections.fetch_add(1) >= lim.max_connections) {
            process_connections.fetch_sub(1);
            return false;
        }
        conns.insert(c);
        return true;
    }
    void remove(detail::Conn* c) override {
        std::lock_guard lock(mu);
        if (conns.erase(c) > 0) process_connections.fetch_sub(1);
    }
    bool is_closed() override {
        std::lock_guard lock(mu);
        return closed;
    }
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self) {
    bool warned_full = false;
    for (;;) {
        // Each connection gets its own strand: its coroutine, its deadlines and a WebSocket's
        // writer never run at the same time.
        // Named, not a temporary of the co_await: GCC 12 would release it twice.
        auto strand = asio::make_strand(self->ioc);
        auto [ec, socket] = co_await self->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (self->is_closed() || ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and similar: back off briefly instead of spinning.
            asio::steady_timer t(self->ioc, std::chrono::milliseconds(10));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<detail::Conn>(std::move(socket), self);
        if (!self->add(c.get())) {
            if (self->is_closed()) co_return;
            if (!warned_full) logx::logf("http: {} connection limit ({}) reached; refusing connections", self->name,
                                         self->lim.max_connections);
            warned_full = true;
            c->stream.socket().close(ignored);
            continue;
        }
        warned_full = false;
        auto ex = c->stream.get_executor();
        asio::co_spawn(ex, [c]() { return c->run(); }, asio::detached);
    }
}

}  // namespace

Server::Server(Handler handler, std::string name, ServerLimits limits) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->name = std::move(name);
    impl_->lim = limits;
}

Server::~Server() { close(); }

util::Status Server::listen(const std::string& host, uint16_t port) {
    if (auto st = OpenListener(impl_->acceptor, host, port); !st) return st;
    boost::system::error_code ec;
    impl_->bound_port = impl_->acceptor.local_endpoint(ec).port();
    return util::OK();
}

uint16_t Server::port() const { return impl_->bound_port; }

std::size_t Server::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->conns.size();
}

util::Status Server::serve() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return util::Error("http: Server closed");
        impl_->serving = true;
    }
    asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_), asio::detached);
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->closed; });
    return util::OK();
}

util::Status Server::listen_and_serve(const std::string& host, uint16_t port) {
    if (auto st = listen(host, port); !st) return st;
    return serve();
}

void Server::close() {
    {
        // A connection leaves the set before it goes away, so every one here is alive; each
        // shuts its socket on its own strand, which completes what is pending on it.
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return;
        impl_->closed = true;
        for (auto* c : impl_->conns) c->shutdown_now();
    }
    // The listener is closed on its strand, and before close() returns: a connect after it
    // is refused.
    auto self = impl_;
    auto shut = std::make_shared<std::promise<void>>();
    auto done = shut->get_future();
    asio::dispatch(impl_->acceptor.get_executor(), [self, shut] {
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
        shut->set_value();
    });
    (void)done.wait_for(std::chrono::seconds(2));  // a stopped runtime runs nothing
    impl_->cv.notify_all();
}

}  // namespace http
