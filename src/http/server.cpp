#include "http/server.h"
#include "http/socket_io.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server_conn.h"
#include "log/log.h"
#include "util/runtime.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Connections of every listener of the process: the cap is on descriptors, which they share.
std::atomic<std::size_t> process_connections{0};

// What one client's connections are counted under: its address, or an IPv6 client's /64 (one
// subscriber's usual share); an IPv4 client on a dual-stack socket counts as its IPv4 address.
using AddressKey = std::array<unsigned char, 16>;

AddressKey address_key(const asio::ip::address& addr) {
    AddressKey key{};
    if (addr.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()).to_bytes();
    key = addr.to_v6().to_bytes();
    if (!addr.to_v6().is_v4_mapped()) std::fill(key.begin() + 8, key.end(), 0);
    return key;
}

struct AddressKeyHash {
    std::size_t operator()(const AddressKey& k) const {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
};

// Open connections per client address, in shards so accepts on several loops rarely meet on
// one lock. An address is in the table only while it has connections, so the table is bounded
// by the connection cap.
class AddressCounts {
public:
    // False when the address already holds max connections.
    bool add(const AddressKey& k, std::size_t max) {
        auto& sh = shard(k);
        std::lock_guard lock(sh.mu);
        auto& n = sh.counts[k];
        if (n >= max) {
            if (n == 0) sh.counts.erase(k);
            return false;
        }
        ++n;
        return true;
    }
    void remove(const AddressKey& k) {
        auto& sh = shard(k);
        std::lock_guard lock(sh.mu);
        auto it = sh.counts.find(k);
        if (it != sh.counts.end() && --it->second == 0) sh.counts.erase(it);
    }

private:
    struct Shard {
        std::mutex mu;  // guards counts
        std::unordered_map<AddressKey, std::size_t, AddressKeyHash> counts;
    };
    Shard& shard(const AddressKey& k) { return shards_[AddressKeyHash{}(k) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl>, detail::ConnOwner {
    // The connections accepted on one loop. Its lock is taken on that loop when a connection
    // comes and goes, and by close() and connections() from elsewhere.
    struct LoopConns {
        std::mutex mu;  // guards conns; taken after a shard of per_address is released
        std::unordered_map<detail::Conn*, AddressKey> conns;
    };

    Handler handler;
    std::string name;
    ServerLimits lim;
    // One acceptor per loop, sharing the port (SO_REUSEPORT), acceptors[i] on util::io_loop(i).
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<LoopConns>> loops;
    AddressCounts per_address;
    std::mutex state_mu;  // guards serving and closing for cv
    std::condition_variable cv;
    std::atomic<bool> closed{false};
    bool serving = false;
    uint16_t bound_port = 0;

    const Handler& handler_fn() const override { return handler; }
    const ServerLimits& limits() const override { return lim; }

    enum class Admit { ok, closed, full, address_full };

    std::size_t per_address_cap() const {
        return std::max<std::size_t>(1, std::min(lim.max_connections_per_ip, lim.max_connections / 2));
    }

    // The connection is dropped unless ok.
    Admit add(detail::Conn* c, const AddressKey& key) {
        if (!per_address.add(key, per_address_cap())) return Admit::address_full;
        auto& l = *loops[c->loop];
        std::lock_guard lock(l.mu);
        const bool is_closed = closed.load();
        if (is_closed || process_connections.fetch_add(1) >= lim.max_connections) {
            if (!is_closed) process_connections.fetch_sub(1);
            per_address.remove(key);
            return is_closed ? Admit::closed : Admit::full;
        }
        l.conns.emplace(c, key);
        return Admit::ok;
    }
    void remove(detail::Conn* c) override {
        auto& l = *loops[c->loop];
        std::lock_guard lock(l.mu);
        auto it = l.conns.find(c);
        if (it == l.conns.end()) return;
        per_address.remove(it->second);
        l.conns.erase(it);
        process_connections.fetch_sub(1);
    }
    bool is_closed() override { return closed.load(std::memory_order_relaxed); }
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, unsigned loop) {
    bool warned_full = false;
    auto& acceptor = *self->acceptors[loop];
    for (;;) {
        // The socket stays on the acceptor's loop for its whole life.
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (self->is_closed() || ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and similar: back off briefly instead of spinning.
            asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(10));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const AddressKey key = address_key(socket.remote_endpoint(ignored).address());
        auto c = std::make_shared<detail::Conn>(std::move(socket), self);
        c->loop = loop;
        const auto admitted = self->add(c.get(), key);
        if (admitted != Server::Impl::Admit::ok) {
            c->socket.close(ignored);
            if (admitted == Server::Impl::Admit::closed) co_return;
            if (admitted == Server::Impl::Admit::full) {
                if (!warned_full)
                    logx::logf("{} connection limit ({}) reached; refusing connections", self->name,
                               self->lim.max_connections);
                warned_full = true;
            }
            continue;
        }
        warned_full = false;
        auto ex = c->socket.get_executor();
        asio::co_spawn(
            ex, [c]() { return c->run(); }, asio::detached);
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
    boost::system::error_code ec;
    std::string shown = (host.empty() ? "" : host) + ":" + std::to_string(port);
    auto fail = [&](const char* op) {
        for (auto& a : impl_->acceptors) a->close(ec);
        impl_->acceptors.clear();
        return util::Error(fmt::format("cannot listen on {}: {}: {}", shown, op, ec.message()));
    };
    tcp::endpoint ep;
    if ((ec = listen_endpoint(host, port, ep))) return fail("address");
    const unsigned n = util::io_threads();
    const bool shared = n > 1;
    auto open = [&](tcp::acceptor& a) { return !(ec = open_listen_socket(a, ep, host.empty())); };
    if (shared && port != 0) {
        // The loops share the port, and a second process that asked to share it too could
        // join them: a plain bind first tells a port in use, as a single socket would.
        tcp::acceptor probe(util::io_loop(0));
        if (!open(probe)) return fail("socket");
        probe.bind(ep, ec);
        if (ec) return fail("bind");
        probe.close(ec);
    }
    impl_->loops.clear();
    for (unsigned i = 0; i < n; ++i) {
        auto a = std::make_unique<tcp::acceptor>(util::io_loop(i));
        if (!open(*a)) return fail("socket");
        if (shared) a->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
        if (ec) return fail("socket");
        a->bind(ep, ec);
        if (ec) return fail("bind");
        a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail("listen");
        if (i == 0) ep.port(a->local_endpoint(ec).port());
        impl_->acceptors.push_back(std::move(a));
        impl_->loops.push_back(std::make_unique<Impl::LoopConns>());
    }
    impl_->bound_port = ep.port();
    return util::ok();
}

uint16_t Server::port() const { return impl_->bound_port; }

std::size_t Server::connections() const {
    std::size_t n = 0;
    for (auto& l : impl_->loops) {
        std::lock_guard lock(l->mu);
        n += l->conns.size();
    }
    return n;
}

util::Status Server::serve() {
    {
        std::lock_guard lock(impl_->state_mu);
        if (impl_->closed) return util::Error("server closed");
        impl_->serving = true;
    }
    for (unsigned i = 0; i < impl_->acceptors.size(); ++i)
        asio::co_spawn(impl_->acceptors[i]->get_executor(), accept_loop(impl_, i), asio::detached);
    std::unique_lock lock(impl_->state_mu);
    impl_->cv.wait(lock, [&] { return impl_->closed.load(); });
    return util::ok();
}

util::Status Server::listen_and_serve(const std::string& host, uint16_t port) {
    if (auto st = listen(host, port); !st) return st;
    return serve();
}

void Server::close() {
    {
        std::lock_guard lock(impl_->state_mu);
        if (impl_->closed.exchange(true)) return;
    }
    // A connection leaves its loop's set before it goes away, so every one here is alive;
    // each shuts its socket on its own loop, which completes what is pending on it.
    for (auto& l : impl_->loops) {
        std::lock_guard lock(l->mu);
        for (auto& entry : l->conns) entry.first->shutdown_now();
    }
    // The listeners are closed on their loops, and before close() returns: a connect after it
    // is refused.
    auto self = impl_;
    std::vector<std::future<void>> done;
    for (auto& a : impl_->acceptors) {
        auto shut = std::make_shared<std::promise<void>>();
        done.push_back(shut->get_future());
        asio::dispatch(a->get_executor(), [self, acceptor = a.get(), shut] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            shut->set_value();
        });
    }
    for (auto& d : done) (void)d.wait_for(std::chrono::seconds(2));  // a stopped runtime runs nothing
    impl_->cv.notify_all();
}

}  // namespace http
