#include "peer/peer_utp.h"

#include <sys/socket.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/hash.h"
#include "http/socket_io.h"
#include "peer/utp_connection.h"

namespace peer::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// SYNs accepted plus resets sent per second at most; a flood beyond it goes unanswered.
constexpr unsigned kAnswersPerSecond = 1000;

uint32_t now_micros() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

struct UtpListener::Link {
    Link(utp::Connection c, Local::socket p, udp::endpoint e, UtpListener::Executor ex)
        : conn(std::move(c)), pair(std::move(p)), peer(std::move(e)), wake(ex) {}
    utp::Connection conn;
    Local::socket pair;  // our end; the session has the other
    udp::endpoint peer;
    asio::steady_timer wake;
    bool dirty = false;       // a datagram came in since the pump last looked
    bool app_done = false;    // the session closed its end
    bool shut_write = false;  // the peer's FIN passed on
    bool wait_read = false, wait_write = false;
};

UtpListener::UtpListener(Executor ex, std::shared_ptr<Shared> shared)
    : ex_(ex), shared_(std::move(shared)), socket_(ex) {}

util::Status UtpListener::listen(uint16_t port) {
    if (auto st = http::bind_udp(socket_, port); !st) return st;
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    // Room for a window of datagrams of every connection at once.
    socket_.set_option(udp::socket::receive_buffer_size(4 << 20), ec);
    socket_.set_option(udp::socket::send_buffer_size(4 << 20), ec);
    asio::co_spawn(
        ex_, [self = shared_from_this()] { return self->receive_loop(); }, asio::detached);
    return util::ok();
}

void UtpListener::close() {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    for (auto& [_, l] : links_) {
        l->pair.close(ignored);
        l->wake.cancel();
    }
    links_.clear();
}

bool UtpListener::take_syn_token() {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_ >= std::chrono::seconds(1)) {
        window_ = now;
        answered_ = 0;
    }
    return ++answered_ <= kAnswersPerSecond;
}

void UtpListener::send(const std::string& datagram, const udp::endpoint& to) {
    // Non-blocking: a datagram that does not fit the send buffer is lost like any other and
    // sent again when its timeout finds it missing.
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(datagram), to, 0, ignored);
}

void UtpListener::refuse(std::string_view datagram, const udp::endpoint& to) {
    if (!take_syn_token()) return;
    if (auto r = utp::reset_for(datagram, now_micros())) send(*r, to);
}

asio::awaitable<void> UtpListener::receive_loop() {
    auto self = shared_from_this();
    std::array<char, 65536> buf{};
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, kUseTuple);
        if (closed_) co_return;
        if (ec) {
            // Errors of one datagram (an ICMP answer to an earlier one) leave the socket usable.
            if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
            continue;
        }
        const std::string_view d(buf.data(), n);
        auto p = utp::parse(d);
        if (!p) continue;
        const uint16_t id = p->type == utp::Type::syn ? static_cast<uint16_t>(p->connection_id + 1) : p->connection_id;
        auto it = links_.find({from, id});
        if (it == links_.end()) {
            if (p->type == utp::Type::syn)
                accept(std::string(d), from);
            else
                refuse(d, from);
            continue;
        }
        auto& l = *it->second;
        l.conn.on_packet(*p, std::chrono::steady_clock::now());
        l.dirty = true;
        l.wake.cancel();
    }
}

void UtpListener::accept(const std::string& datagram, const udp::endpoint& from) {
    if (!take_syn_token()) return;
    auto syn = utp::parse(datagram);
    if (!syn) return;
    auto no = [&] {
        if (auto r = utp::reset_for(datagram, now_micros())) send(*r, from);
    };
    if (links_.size() >= shared_->limits.max_peers) return no();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return no();
    boost::system::error_code ec;
    Local::socket ours(ex_);
    ours.assign(Local(), fds[0], ec);
    if (!ec) ours.non_blocking(true, ec);  // the pump's reads and writes never wait
    if (ec) {
        ::close(fds[0]);
        ::close(fds[1]);
        return no();
    }
    // The session's end looks like a TCP socket to it: reads, writes, waits and sendfile are
    // the same calls on any stream socket.
    auto strand = asio::make_strand(ex_.get_inner_executor());
    tcp::socket theirs(strand);
    theirs.assign(tcp::v4(), fds[1], ec);
    if (ec) {
        ::close(fds[1]);
        return no();
    }
    auto s = std::make_shared<Session>(std::move(theirs), shared_);
    if (!shared_->add(s.get())) {
        shared_->counters.refused.fetch_add(1);
        return no();
    }
    // Packets of the default size fit 1500-byte frames, which is also what libtorrent reads of
    // a datagram (it cuts larger ones short), loopback included.
    const utp::Tuning tuning;
    const auto seq = static_cast<uint16_t>(static_cast<uint8_t>(crypto::random_bytes(2)[0]) << 8 |
                                           static_cast<uint8_t>(crypto::random_bytes(1)[0]));
    auto link = std::make_shared<Link>(utp::Connection(*syn, seq, tuning, std::chrono::steady_clock::now()),
                                       std::move(ours), from, ex_);
    links_[{from, link->conn.recv_id()}] = link;
    asio::co_spawn(
        strand, [s]() { return s->run(); }, asio::detached);
    asio::co_spawn(
        ex_, [self = shared_from_this(), link] { return self->pump(link); }, asio::detached);
}

asio::awaitable<void> UtpListener::pump(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    auto& l = *link;
    while (!closed_) {
        l.dirty = false;
        boost::system::error_code ec;
        // Session to peer, as far as the connection takes bytes now.
        while (!l.app_done && l.conn.send_space() > 0) {
            const auto n =
                l.pair.read_some(asio::buffer(pump_buf_.data(), std::min(kPumpRead, l.conn.send_space())), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                l.app_done = true;
                l.conn.finish();
                break;
            }
            l.conn.send(std::string_view(pump_buf_.data(), n));
        }
        // Peer to session; what the session does not take now stays in the connection, whose
        // advertised window shrinks by as much.
        while (!l.conn.received().empty()) {
            const auto r = l.conn.received();
            const auto n = l.pair.write_some(asio::buffer(r.data(), r.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                l.conn.consume(r.size());  // the session is gone; so is the need for its input
                break;
            }
            l.conn.consume(n);
        }
        if (l.conn.peer_finished() && l.conn.received().empty() && !l.shut_write) {
            l.pair.shutdown(Local::socket::shutdown_send, ec);
            l.shut_write = true;
        }
        const auto now = std::chrono::steady_clock::now();
        l.conn.on_timer(now);
        for (const auto& d : l.conn.take_datagrams(now)) send(d, l.peer);
        if (l.conn.closed()) break;
        if (l.dirty) continue;
        if (!l.app_done && l.conn.send_space() > 0 && !l.wait_read) {
            l.wait_read = true;
            l.pair.async_wait(Local::socket::wait_read, [link](boost::system::error_code) {
                link->wait_read = false;
                link->dirty = true;
                link->wake.cancel();
            });
        }
        if (!l.conn.received().empty() && !l.wait_write) {
            l.wait_write = true;
            l.pair.async_wait(Local::socket::wait_write, [link](boost::system::error_code) {
                link->wait_write = false;
                link->dirty = true;
                link->wake.cancel();
            });
        }
        l.wake.expires_at(l.conn.next_timer());
        (void)co_await l.wake.async_wait(kUseTuple);
    }
    boost::system::error_code ignored;
    l.pair.close(ignored);
    auto it = links_.find({l.peer, l.conn.recv_id()});
    if (it != links_.end() && it->second == link) links_.erase(it);
}

}  // namespace peer::detail
