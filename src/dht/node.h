// The DHT node's presence on its UDP port. It owns the socket for the process lifetime; the
// routing and KRPC protocol run on top of it.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "config/config.h"
#include "util/result.h"

namespace dht {

class DHT {
public:
    ~DHT();
    DHT(const DHT&) = delete;
    DHT& operator=(const DHT&) = delete;

    // Starts the receive loop.
    util::Status Start();
    // Signals the receive loop to end.
    void Stop();
    // Closes the UDP socket; the result of that close.
    util::Status Close();
    bool HasSocket() const { return fd_ >= 0; }
    uint16_t Port() const { return port_; }

private:
    friend util::Result<std::unique_ptr<DHT>> NewDHT(const config::DHTConfig& cfg);
    DHT(int fd, uint16_t port) : fd_(fd), port_(port) {}
    void receive_loop();

    int fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

// Binds the UDP port of the configuration (all interfaces).
util::Result<std::unique_ptr<DHT>> NewDHT(const config::DHTConfig& cfg);

}  // namespace dht
