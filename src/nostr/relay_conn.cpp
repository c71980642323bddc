// The relay WebSocket on the I/O runtime: one coroutine per connection on its own strand.
// Everything below the public members is touched only on that strand.
#include "nostr/relay_conn.h"

#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log/log.h"
#include "util/runtime.h"

namespace nostr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// ---- the process-wide connection count

namespace {

struct SlotCount {
    std::mutex mu;  // guards used and limit
    std::size_t used = 0;
    std::size_t limit = kDefaultRelayConnectionLimit;
};

SlotCount& slot_count() {
    static SlotCount* c = new SlotCount;  // outlives connections ending during static destruction
    return *c;
}

}  // namespace

void SetRelayConnectionLimit(std::size_t limit) {
    std::lock_guard lock(slot_count().mu);
    slot_count().limit = limit;
}

std::size_t RelayConnectionsInUse() {
    std::lock_guard lock(slot_count().mu);
    return slot_count().used;
}

namespace detail {

std::unique_ptr<ConnectionSlot> ConnectionSlot::TryAcquire() {
    auto& c = slot_count();
    std::lock_guard lock(c.mu);
    if (c.used >= c.limit) return nullptr;
    ++c.used;
    return std::unique_ptr<ConnectionSlot>(new ConnectionSlot);
}

ConnectionSlot::~ConnectionSlot() {
    auto& c = slot_count();
    std::lock_guard lock(c.mu);
    --c.used;
}

// ---- the connection

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

ssl::context& client_tls_context() {
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
public:
    ConnectionImpl(RelayURL url, Deadline deadline, ConnectOptions options, std::unique_ptr<ConnectionSlot> slot,
                   std::weak_ptr<ConnectionListener> listener)
        : url_(std::move(url)), deadline_(deadline), options_(options), slot_(std::move(slot)),
          listener_(std::move(listener)), strand_(asio::make_strand(util::io_runtime())), wake_(strand_),
          close_timer_(strand_), write_timer_(strand_) {
        if (url_.tls) ws_ = std::make_unique<TlsWS>(strand_, client_tls_context());
        else ws_ = std::make_unique<PlainWS>(strand_);
    }

    void start() {
        asio::co_spawn(strand_, run(shared_from_this()), [](std::exception_ptr e) {
            if (e) logx::logf("Relay connection ended by an exception");
        });
    }

    void send(std::string text) override {
        asio::post(strand_, [self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->stopping_) return;
            self->outbox_.push_back(std::move(text));
            self->write_next();
        });
    }

    void close() override {
        asio::post(strand_, [self = shared_from_this()] { self->stop(); });
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<ConnectionImpl> self) {
        std::string reason;
        try {
            reason = co_await std::visit([&](auto& w) { return self->session(*w); }, self->ws_);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        self->finish(reason);
    }

    template <class WS>
    asio::awaitable<std::string> session(WS& w) {
        auto endpoints = co_await lookup();
        if (!endpoints) co_return endpoints.error().message();
        auto& tcp_layer = beast::get_lowest_layer(w);
        tcp_layer.expires_at(deadline_);
        auto [cec, ep] = co_await tcp_layer.async_connect(*endpoints, use_tuple);
        (void)ep;
        if (cec) co_return failure("connect", cec);
        if constexpr (std::is_same_v<WS, TlsWS>) {
            auto& tls = w.next_layer();
            if (!SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
                beast::error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
                co_return failure("tls", ec);
            }
            tls.set_verify_callback(ssl::host_name_verification(url_.host));
            auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
            if (tec) co_return failure("tls handshake", tec);
        }
        // From here the WebSocket's own timers bound the handshake and the open connection.
        tcp_layer.expires_never();
        websocket::stream_base::timeout opts{};
        opts.handshake_timeout = std::max<Deadline::duration>(std::chrono::milliseconds(1),
                                                              deadline_ - std::chrono::steady_clock::now());
        opts.idle_timeout = kIdleTimeout;
        opts.keep_alive_pings = true;
        w.set_option(opts);
        w.read_message_max(kMaxMessage);
        websocket::response_type answer;
        auto [hec] = co_await w.async_handshake(answer, host_header(), url_.target, use_tuple);
        if (hec == websocket::error::upgrade_declined && answer.result_int() != 0)
            co_return "websocket handshake: the relay answered HTTP " + std::to_string(answer.result_int()) +
                " instead of a WebSocket";
        if (hec) co_return failure("websocket handshake", hec);
        if (stopping_) co_return "connection closed";
        w.text(true);
        open_ = true;
        opened_ = true;
        if (auto l = listener_.lock()) l->on_open();
        write_next();

        beast::flat_buffer buf;
        for (;;) {
            auto [rec, n] = co_await w.async_read(buf, use_tuple);
            (void)n;
            if (rec) {
                if (stopping_) co_return "connection closed";
                if (rec == websocket::error::closed) co_return "connection closed by relay";
                if (rec == beast::error::timeout) co_return "relay stopped answering";
                co_return rec.message();
            }
            auto l = listener_.lock();
            if (!l) {
                stop();
            } else {
                l->on_message(beast::buffers_to_string(buf.data()));
            }
            buf.consume(buf.size());
        }
    }

    // The host's addresses that options allow, each with the URL's port. Literal addresses
    // are taken as they are; names are looked up on the lookup threads, and the lookup is
    // given up at the deadline.
    asio::awaitable<util::Result<std::vector<tcp::endpoint>>> lookup() {
        std::vector<asio::ip::address> addrs;
        boost::system::error_code literal_ec;
        auto literal = asio::ip::make_address(url_.host, literal_ec);
        if (!literal_ec) {
            addrs.push_back(literal);
        } else {
            auto abandoned = std::make_shared<std::atomic<bool>>(false);
            LookupHost(url_.host, options_.allow_private ? LookupLane::trusted : LookupLane::untrusted, abandoned,
                       [self = shared_from_this()](LookupResult r) {
                           asio::post(self->strand_, [self, r = std::move(r)]() mutable {
                               self->looked_up_.emplace(std::move(r));
                               self->wake_.cancel();
                           });
                       });
            // The answer is posted to this strand, so it cannot slip in between the check and the wait.
            if (!looked_up_ && !stopping_) {
                wake_.expires_at(deadline_);
                (void)co_await wake_.async_wait(use_tuple);
            }
            if (!looked_up_) {
                abandoned->store(true);
                co_return util::Error(stopping_ ? "connection closed" : "resolve: timed out");
            }
            if (!*looked_up_) co_return looked_up_->error();
            addrs = std::move(**looked_up_);
        }
        if (stopping_) co_return util::Error("connection closed");
        if (!options_.allow_private) {
            std::erase_if(addrs, [](const asio::ip::address& a) { return !IsPublicAddress(a); });
            if (addrs.empty()) co_return util::Error("relay address not allowed: " + url_.host);
        }
        std::vector<tcp::endpoint> endpoints;
        for (const auto& a : addrs) endpoints.emplace_back(a, url_.port_number);
        co_return endpoints;
    }

    std::string failure(const char* step, const beast::error_code& ec) const {
        if (stopping_) return "connection closed";
        if (ec == beast::error::timeout) return std::string(step) + ": timed out";
        return std::string(step) + ": " + ec.message();
    }

    std::string host_header() const {
        std::string h = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
        if (url_.port != (url_.tls ? "443" : "80")) h += ":" + url_.port;
        return h;
    }

    void write_next() {
        if (writing_ || outbox_.empty() || !open_ || stopping_) return;
        writing_ = true;
        const uint64_t gen = ++write_gen_;
        write_timer_.expires_after(kWriteTimeout);
        write_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
            if (!ec && self->writing_ && self->write_gen_ == gen) self->cut();
        });
        std::visit(
            [&](auto& w) {
                w->async_write(asio::buffer(outbox_.front()),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   self->writing_ = false;
                                   self->write_timer_.cancel();
                                   self->outbox_.pop_front();
                                   // A failed write ends the read loop too, which reports it.
                                   if (ec || self->stopping_) {
                                       self->outbox_.clear();
                                       return;
                                   }
                                   self->write_next();
                               });
            },
            ws_);
    }

    void stop() {
        if (stopping_) return;
        stopping_ = true;
        wake_.cancel();
        if (!open_) {
            cut();
            return;
        }
        close_timer_.expires_after(kCloseGrace);
        close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->cut();
        });
        std::visit([&](auto& w) { w->async_close(websocket::close_code::normal, [](beast::error_code) {}); }, ws_);
    }

    void cut() {
        std::visit([](auto& w) { beast::get_lowest_layer(*w).close(); }, ws_);
    }

    void finish(const std::string& reason) {
        open_ = false;
        stopping_ = true;
        wake_.cancel();
        close_timer_.cancel();
        cut();
        // A write still in flight owns the front of the outbox until its handler runs.
        if (!writing_) outbox_.clear();
        slot_.reset();
        if (auto l = listener_.lock()) l->on_end(opened_, reason);
    }

    const RelayURL url_;
    const Deadline deadline_;
    const ConnectOptions options_;
    std::unique_ptr<ConnectionSlot> slot_;
    const std::weak_ptr<ConnectionListener> listener_;

    Strand strand_;
    std::variant<std::unique_ptr<PlainWS>, std::unique_ptr<TlsWS>> ws_;
    asio::steady_timer wake_;         // the deadline while a lookup is out
    asio::steady_timer close_timer_;  // cuts the socket when the close handshake stalls
    asio::steady_timer write_timer_;  // cuts the socket when a write stalls
    std::optional<LookupResult> looked_up_;
    std::deque<std::string> outbox_;
    uint64_t write_gen_ = 0;
    bool writing_ = false;
    bool open_ = false;
    bool opened_ = false;
    bool stopping_ = false;
};

}  // namespace

std::shared_ptr<Connection> Connection::Start(RelayURL url, Deadline deadline, ConnectOptions options,
                                              std::unique_ptr<ConnectionSlot> slot,
                                              std::weak_ptr<ConnectionListener> listener) {
    auto c = std::make_shared<ConnectionImpl>(std::move(url), deadline, options, std::move(slot), std::move(listener));
    c->start();
    return c;
}

}  // namespace detail
}  // namespace nostr
