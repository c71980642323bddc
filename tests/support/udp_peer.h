// A plain UDP socket on a loopback address that plays a peer (a DHT node, a hostile sender) in
// tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

class UdpPeer {
public:
    // ip: any 127.x.y.z address (the loopback device answers them all).
    explicit UdpPeer(const std::string& ip = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // To port on 127.0.0.1.
    void send(uint16_t port, const std::string& bytes) const;
    // The next datagram within the limit, with the port it came from.
    std::optional<std::string> recv(std::chrono::milliseconds limit = std::chrono::milliseconds(2000),
                                    uint16_t* from_port = nullptr) const;
    // Sends and waits for the answer.
    std::optional<std::string> ask(uint16_t port, const std::string& bytes) const;
    uint16_t port() const { return port_; }
    uint32_t ip() const { return ip_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint32_t ip_ = 0;
};

}  // namespace testsupport
