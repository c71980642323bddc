#include "peer/peer_server.h"

#include <array>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/hash.h"
#include "http/socket_io.h"
#include "log/log.h"
#include "peer/peer_session.h"
#include "peer/peer_utp.h"
#include "peer/peer_wire.h"
#include "util/runtime.h"

namespace peer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    std::shared_ptr<detail::Shared> shared = std::make_shared<detail::Shared>();
    asio::io_context& ioc = util::io_runtime();
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(ioc);
    tcp::acceptor acceptor{strand};
    std::shared_ptr<detail::UtpListener> utp;  // on the acceptor's strand; null until serve_utp
    uint16_t bound_port = 0;

    bool is_closed() {
        std::lock_guard lock(shared->mu);
        return shared->closed;
    }
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self) {
    bool warned_full = false;
    for (;;) {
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
        auto s = std::make_shared<detail::Session>(std::move(socket), self->shared);
        if (!self->shared->add(s.get())) {
            if (self->is_closed()) co_return;
            if (!warned_full)
                logx::logf("peer: connection limit ({}) reached; refusing peers", self->shared->limits.max_peers);
            warned_full = true;
            self->shared->counters.refused.fetch_add(1);
            continue;  // the socket closes with the session
        }
        warned_full = false;
        asio::co_spawn(
            strand, [s]() { return s->run(); }, asio::detached);
    }
}

}  // namespace

Server::Server(std::shared_ptr<Torrents> torrents, std::shared_ptr<storage::Backend> store, Limits limits,
               std::string peer_id_prefix)
    : impl_(std::make_shared<Impl>()) {
    auto& sh = *impl_->shared;
    sh.torrents = std::move(torrents);
    sh.store = std::move(store);
    sh.limits = limits;
    // The rest of the peer id is random per process, so two processes of a cluster are two peers.
    std::string id = peer_id_prefix.substr(0, 20);
    id += crypto::to_hex(crypto::random_bytes(10)).substr(0, 20 - id.size());
    sh.peer_id = id;
}

Server::~Server() { close(); }

util::Status Server::listen(uint16_t port) {
    if (auto st = http::open_listener(impl_->acceptor, "", port); !st) return st;
    boost::system::error_code ec;
    impl_->bound_port = impl_->acceptor.local_endpoint(ec).port();
    return util::ok();
}

util::Status Server::serve_utp() {
    auto utp = std::make_shared<detail::UtpListener>(impl_->strand, impl_->shared);
    if (auto st = utp->listen(impl_->bound_port); !st) return st;
    impl_->utp = std::move(utp);
    return util::ok();
}

void Server::start() { asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_), asio::detached); }

void Server::close() {
    // Sessions are shut outside the lock: the last owner of one may be this thread, and a
    // session leaves the set in its destructor under the same lock.
    std::vector<std::shared_ptr<detail::Session>> live;
    {
        std::lock_guard lock(impl_->shared->mu);
        if (impl_->shared->closed) return;
        impl_->shared->closed = true;
        for (auto* s : impl_->shared->sessions)
            if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
    }
    for (auto& s : live) s->shutdown();
    live.clear();
    auto self = impl_;
    auto shut = std::make_shared<std::promise<void>>();
    auto done = shut->get_future();
    asio::dispatch(impl_->acceptor.get_executor(), [self, shut] {
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
        if (self->utp) self->utp->close();
        shut->set_value();
    });
    (void)done.wait_for(std::chrono::seconds(2));  // a stopped runtime runs nothing
}

uint16_t Server::port() const { return impl_->bound_port; }

Stats Server::stats() const {
    const auto& c = impl_->shared->counters;
    return Stats{c.connected.load(),       c.unchoked.load(),        c.bytes_uploaded.load(),
                 c.blocks_uploaded.load(), c.metadata_served.load(), c.refused.load()};
}

}  // namespace peer
