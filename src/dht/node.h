// The DHT node's presence on its UDP port. It owns the socket for the process lifetime; the
// routing and KRPC protocol run on top of it. Datagrams are received on the process's I/O
// runtime, on the node's own strand; no thread is the node's.
#pragma once

#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "config/config.h"
#include "util/result.h"

namespace dht {

class DHT : public std::enable_shared_from_this<DHT> {
public:
    ~DHT();
    DHT(const DHT&) = delete;
    DHT& operator=(const DHT&) = delete;

    // Starts receiving.
    util::Status Start();
    // Stops receiving; the socket stays bound.
    void Stop();
    // Closes the UDP socket; the result of that close.
    util::Status Close();
    bool HasSocket() const { return has_socket_; }
    uint16_t Port() const { return port_; }

private:
    friend util::Result<std::shared_ptr<DHT>> NewDHT(const config::DHTConfig& cfg);
    DHT(boost::asio::ip::udp::socket socket, uint16_t port);
    void receive();

    boost::asio::ip::udp::socket socket_;  // used on its strand only, after construction
    uint16_t port_;
    bool has_socket_ = true;
    bool stopped_ = false;
    char buf_[2048];
    boost::asio::ip::udp::endpoint from_;
};

// Binds the UDP port of the configuration (all interfaces, IPv6 and IPv4 where possible).
util::Result<std::shared_ptr<DHT>> NewDHT(const config::DHTConfig& cfg);

}  // namespace dht
