// The relay connection on the I/O runtime, one coroutine per connection on its own strand,
// and the process-wide connection count. The transports are in relay_conn_plain.cpp and
// relay_conn_tls.cpp.
#include "nostr/relay_conn.h"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "log/log.h"
#include "nostr/relay_conn_base.h"
#include "util/runtime.h"

namespace nostr {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ---- the process-wide connection count

namespace {

// Runs a relay connection from lookup to close and counts the connections in use. Start passes an
// already acquired slot to a TLS or plain transport and spawns run on the strand; the transport's
// session calls lookup, opened and deliver, and its end, by return or exception, leads to finish.
// Callers on other threads use send and close, which only post to the strand, so the outbox, flags
// and timers need no lock. The count is shared by the whole process and has its own mutex.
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

void set_relay_connection_limit(std::size_t limit) {
    std::lock_guard lock(slot_count().mu);
    slot_count().limit = limit;
}

std::size_t relay_connections_in_use() {
    std::lock_guard lock(slot_count().mu);
    return slot_count().used;
}

namespace detail {

std::unique_ptr<ConnectionSlot> ConnectionSlot::try_acquire() {
    auto& c = slot_count();
    std::lock_guard lock(c.mu);
    // The limit can be lowered below the number in use; running connections then stay. With 10 in
    // use and a limit of 8, three must end before a new one gets a place.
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
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

ConnectionBase::ConnectionBase(ConnectionParams p)
    : url_(std::move(p.url)), deadline_(p.deadline), options_(p.options), slot_(std::move(p.slot)),
      listener_(std::move(p.listener)), strand_(asio::make_strand(util::next_io_loop())), wake_(strand_),
      close_timer_(strand_), write_timer_(strand_) {}

void ConnectionBase::start() {
    // The coroutine's frame holds the shared pointer, which keeps the object alive without an
    // outside owner. The constructor could not do this, as shared_from_this needs an existing
    // owner.
    asio::co_spawn(strand_, run(shared_from_this()), [](std::exception_ptr e) {
        if (e) logx::logf("Relay connection ended by an exception");
    });
}

void ConnectionBase::send(std::string text) {
    asio::post(strand_, [self = shared_from_this(), text = std::move(text)]() mutable {
        if (self->stopping_) return;
        self->outbox_.push_back(std::move(text));
        self->write_next();
    });
}

void ConnectionBase::close() {
    asio::post(strand_, [self = shared_from_this()] { self->stop(); });
}

asio::awaitable<void> ConnectionBase::run(std::shared_ptr<ConnectionBase> self) {
    std::string reason;
    try {
        auto session = self->session();
        reason = co_await std::move(session);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    self->finish(reason);
}

// Literal addresses are taken as they are; names are looked up on the lookup threads, and the
// lookup is given up at the deadline.
asio::awaitable<util::Result<std::vector<tcp::endpoint>>> ConnectionBase::lookup() {
    std::vector<asio::ip::address> addrs;
    boost::system::error_code literal_ec;
    auto literal = asio::ip::make_address(url_.host, literal_ec);
    if (!literal_ec) {
        addrs.push_back(literal);
    } else {
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        lookup_host(url_.host, options_.allow_private ? LookupLane::trusted : LookupLane::untrusted, abandoned,
                    [self = shared_from_this()](LookupResult r) {
                        // The callback may run on a lookup thread, so it writes nothing itself.
                        // Cancelling the timer on the strand is what wakes the waiting coroutine.
                        asio::post(self->strand_, [self, r = std::move(r)]() mutable {
                            self->looked_up_.emplace(std::move(r));
                            self->wake_.cancel();
                        });
                    });
        // The answer is posted to this strand, so it cannot slip in between the check and the wait.
        if (!looked_up_ && !stopping_) {
            wake_.expires_at(deadline_);
            (void)co_await wake_.async_wait(kUseTuple);
        }
        // An answer, the deadline and stop() all end the wait, so looked_up_ and stopping_ tell
        // them apart, not the timer's result.
        if (!looked_up_) {
            abandoned->store(true);
            co_return util::Error(stopping_ ? "connection closed" : "resolve: timed out");
        }
        if (!*looked_up_) co_return looked_up_->error();
        addrs = std::move(**looked_up_);
    }
    if (stopping_) co_return util::Error("connection closed");
    // The filter works on the looked-up addresses and the connect uses those same endpoints, so no
    // second lookup can bring in a different address. A host with one private and one public
    // address keeps the public one.
    if (!options_.allow_private) {
        std::erase_if(addrs, [](const asio::ip::address& a) { return !is_public_address(a); });
        if (addrs.empty()) co_return util::Error("relay address not allowed: " + url_.host);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : addrs) endpoints.emplace_back(a, url_.port_number);
    co_return endpoints;
}

std::string ConnectionBase::failure(const char* step, const boost::system::error_code& ec) const {
    // Cutting the socket makes the pending step fail with its own error, which would hide that we
    // closed it.
    if (stopping_) return "connection closed";
    if (ec == beast::error::timeout) return std::string(step) + ": timed out";
    return std::string(step) + ": " + ec.message();
}

std::string ConnectionBase::host_header() const {
    // Only an IPv6 literal contains a colon: "::1" on port 8080 becomes "[::1]:8080".
    std::string h = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (url_.port != (url_.tls ? "443" : "80")) h += ":" + url_.port;
    return h;
}

void ConnectionBase::opened() {
    open_ = true;
    // Unlike open_, this is not reset by finish, so on_end can tell a failed opening from a later
    // close.
    opened_ = true;
    if (auto l = listener_.lock()) l->on_open();
    write_next();
}

bool ConnectionBase::deliver(const std::string& text) {
    auto l = listener_.lock();
    if (!l) {
        stop();
        return false;
    }
    l->on_message(text);
    return true;
}

void ConnectionBase::write_next() {
    // A WebSocket stream allows one write at a time; written calls this again for the next
    // message.
    if (writing_ || outbox_.empty() || !open_ || stopping_) return;
    writing_ = true;
    // Cancelling a timer cannot recall a handler already queued. The number keeps a late handler
    // for one message from cutting the socket during the next.
    const uint64_t gen = ++write_gen_;
    write_timer_.expires_after(kWriteTimeout);
    write_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
        if (!ec && self->writing_ && self->write_gen_ == gen) self->cut();
    });
    // The transport refers to the front string without copying it. Appending to a deque leaves it
    // in place, and it must not be popped before written runs.
    write(outbox_.front());
}

void ConnectionBase::written(const boost::system::error_code& ec) {
    writing_ = false;
    write_timer_.cancel();
    outbox_.pop_front();
    // A failed write ends the read loop too, which reports it.
    if (ec || stopping_) {
        outbox_.clear();
        return;
    }
    write_next();
}

void ConnectionBase::stop() {
    if (stopping_) return;
    // From here send drops its text and write_next starts nothing, so messages still queued are
    // not sent.
    stopping_ = true;
    wake_.cancel();
    // With no WebSocket open there is no close frame to send; cutting the socket makes a pending
    // connect or handshake fail, which ends the session.
    if (!open_) {
        cut();
        return;
    }
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->cut();
    });
    close_handshake();
}

void ConnectionBase::finish(const std::string& reason) {
    open_ = false;
    stopping_ = true;
    wake_.cancel();
    close_timer_.cancel();
    cut();
    // A write still in flight owns the front of the outbox until its handler runs.
    if (!writing_) outbox_.clear();
    // The place is given back before on_end, so a listener that opens a replacement there no
    // longer competes with this connection.
    slot_.reset();
    if (auto l = listener_.lock()) l->on_end(opened_, reason);
}

std::shared_ptr<Connection> Connection::Start(RelayURL url, Deadline deadline, ConnectOptions options,
                                              std::unique_ptr<ConnectionSlot> slot,
                                              std::weak_ptr<ConnectionListener> listener) {
    // Read first, because url is moved from on the next line.
    const bool tls = url.tls;
    ConnectionParams p{std::move(url), deadline, options, std::move(slot), std::move(listener)};
    auto c = tls ? make_tls_connection(std::move(p)) : make_plain_connection(std::move(p));
    c->start();
    return c;
}

}  // namespace detail
}  // namespace nostr
