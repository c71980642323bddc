/*
 * Opens the UDP socket, keeps a receive pending on it and shuts it down again. NewDHT binds, Start
 * posts the first receive to the strand, and receive re-arms itself from its completion handler
 * until stopped_ is set. Stop and Close post their work to the same strand and wait for it, so
 * calling them from the strand would block the very task they wait for.
 */
#include "dht/node.h"

#include <future>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "util/runtime.h"

namespace dht {

namespace asio = boost::asio;
using udp = asio::ip::udp;

util::Result<std::shared_ptr<DHT>> NewDHT(const config::DHTConfig& cfg) {
    const auto port = static_cast<uint16_t>(cfg.port);
    udp::socket s(asio::make_strand(util::io_runtime()));
    boost::system::error_code ec;
    udp::endpoint ep(udp::v6(), port);
    s.open(udp::v6(), ec);
    if (!ec) {
        // With v6_only off, the one socket takes IPv4 traffic as well. The IPv4 fallback covers a
        // failed open; a failure of this option is returned as an error.
        s.set_option(asio::ip::v6_only(false), ec);
    } else {
        ep = udp::endpoint(udp::v4(), port);
        s.open(udp::v4(), ec);
    }
    if (ec) return util::Error(fmt::format("listen udp :{}: socket: {}", cfg.port, ec.message()));
    s.bind(ep, ec);
    if (ec) return util::Error(fmt::format("listen udp :{}: bind: {}", cfg.port, ec.message()));
    // For a configured port of 0 the system picks one, so the real port is read back from the
    // socket.
    const uint16_t bound = s.local_endpoint(ec).port();
    return std::shared_ptr<DHT>(new DHT(std::move(s), bound));
}

DHT::DHT(udp::socket socket, uint16_t port) : socket_(std::move(socket)), port_(port) {}

DHT::~DHT() = default;

util::Status DHT::Start() {
    if (!has_socket_) return util::Error("dht: socket is closed");
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->receive(); });
    return util::OK();
}

void DHT::receive() {
    if (stopped_) return;
    // The handler's shared_ptr keeps buf_ and from_ alive for as long as the operation may write
    // to them.
    socket_.async_receive_from(asio::buffer(buf_), from_,
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                   if (ec == asio::error::operation_aborted || self->stopped_) return;
                                   self->receive();
                               });
}

void DHT::Stop() {
    std::promise<void> done;
    asio::post(socket_.get_executor(), [this, &done] {
        // Set before the cancel, because a completion that is already queued is not cancelled and
        // must see the flag to avoid re-arming.
        stopped_ = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        done.set_value();
    });
    done.get_future().wait();
}

util::Status DHT::Close() {
    if (!has_socket_) return util::OK();
    std::promise<boost::system::error_code> done;
    asio::post(socket_.get_executor(), [this, &done] {
        stopped_ = true;
        boost::system::error_code ec;
        socket_.close(ec);
        done.set_value(ec);
    });
    auto ec = done.get_future().get();
    // Cleared even when the close reported an error, so a second Close returns OK without touching
    // the socket.
    has_socket_ = false;
    if (ec) return util::Error(ec.message());
    return util::OK();
}

}  // namespace dht
