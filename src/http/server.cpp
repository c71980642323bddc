#include "http/server.h"

#include <array>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/server_conn.h"
#include "log/log.h"
#include "util/worker_pool.h"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl : std::enable_shared_from_this<Server::Impl>, detail::ConnOwner {
    Handler handler;
    std::string name;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::mutex mu;  // guards conns, closed, serving
    std::condition_variable cv;
    std::unordered_set<detail::Conn*> conns;
    bool closed = false;
    bool serving = false;
    uint16_t bound_port = 0;

    const Handler& handler_fn() const override { return handler; }

    bool add(detail::Conn* c) {
        std::lock_guard lock(mu);
        if (closed) return false;
        conns.insert(c);
        return true;
    }
    void remove(detail::Conn* c) override {
        std::lock_guard lock(mu);
        conns.erase(c);
    }
    bool is_closed() override {
        std::lock_guard lock(mu);
        return closed;
    }
};

namespace {

asio::awaitable<void> session(std::shared_ptr<detail::Conn> c) {
    // Each request's handler runs on a worker thread; its outcome comes back through this
    // thread-safe channel, so no completion is ever invoked from outside the connection's strand.
    auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>>(
        co_await asio::this_coro::executor, 1);
    for (;;) {
        c->parser.emplace();
        c->parser->header_limit(1 << 20);
        c->parser->body_limit(boost::none);
        boost::system::error_code ec = std::get<0>(co_await bhttp::async_read_header(
            c->socket, c->buffer, *c->parser, asio::as_tuple(asio::use_awaitable)));
        if (ec) {
            if (ec.category() == boost::system::error_code(bhttp::error::end_of_stream).category() &&
                ec != bhttp::error::end_of_stream &&
                ec != bhttp::error::partial_message) {
                std::string_view reply =
                    ec == bhttp::error::header_limit
                        ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"
                        : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
                co_await asio::async_write(c->socket, asio::buffer(reply.data(), reply.size()),
                                           asio::as_tuple(asio::use_awaitable));
            }
            break;
        }
        util::blocking_pool().submit([c, done] { done->try_send(boost::system::error_code{}, c->serve_one()); });
        auto outcome = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
        bool keep = !std::get<0>(outcome) && std::get<1>(outcome);
        if (!keep || c->hijacked) break;
    }
    if (!c->hijacked) {
        c->owner->remove(c.get());
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self) {
    for (;;) {
        auto accepted = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ec = std::get<0>(accepted);
        if (ec) {
            if (self->is_closed() || ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and similar: back off briefly instead of spinning.
            asio::steady_timer t(self->ioc, std::chrono::milliseconds(10));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        std::get<1>(accepted).set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<detail::Conn>(std::move(std::get<1>(accepted)), self);
        if (!self->add(c.get())) co_return;
        // Each connection runs on its own strand: the worker's completion is posted to it, and the
        // strand keeps that completion from running before the coroutine has fully suspended.
        asio::co_spawn(asio::make_strand(self->ioc), session(std::move(c)), asio::detached);
    }
}

}  // namespace

Server::Server(Handler handler, std::string name) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->name = std::move(name);
}

Server::~Server() { close(); }

util::Status Server::listen(const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    std::string shown = (host.empty() ? "" : host) + ":" + std::to_string(port);
    auto fail = [&](const char* op) {
        return util::Error(fmt::format("listen tcp {}: {}: {}", shown, op, ec.message()));
    };
    tcp::endpoint ep;
    if (host.empty()) {
        ep = tcp::endpoint(tcp::v6(), port);
    } else {
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return fail("address");
        ep = tcp::endpoint(addr, port);
    }
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec && host.empty()) {
        ep = tcp::endpoint(tcp::v4(), port);
        a.open(ep.protocol(), ec);
    }
    if (ec) return fail("socket");
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
        a.close();
        return fail("bind");
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        a.close();
        return fail("listen");
    }
    impl_->bound_port = a.local_endpoint(ec).port();
    return util::OK();
}

uint16_t Server::port() const { return impl_->bound_port; }

util::Status Server::serve() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return util::Error("http: Server closed");
        impl_->serving = true;
    }
    asio::co_spawn(impl_->ioc, accept_loop(impl_), asio::detached);
    // The I/O threads run until the last connection has ended, which may be after serve()
    // returns: close() does not wait for handlers still running.
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency() / 2));
    for (unsigned i = 0; i < n; ++i)
        std::thread([self = impl_] { self->ioc.run(); }).detach();
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->closed; });
    return util::OK();
}

util::Status Server::listen_and_serve(const std::string& host, uint16_t port) {
    if (auto st = listen(host, port); !st) return st;
    return serve();
}

void Server::close() {
    std::vector<std::shared_ptr<void>> keep;  // released after the lock
    {
        // A connection leaves the set before its socket closes, so every descriptor here is
        // still open. shutdown(2) is safe against a blocking call on the same socket and wakes it.
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return;
        impl_->closed = true;
        for (auto* c : impl_->conns) c->shutdown_now(keep);
    }
    auto self = impl_;
    asio::post(impl_->ioc, [self] {
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
    });
    if (!impl_->serving) {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
    }
    impl_->cv.notify_all();
}

}  // namespace http
