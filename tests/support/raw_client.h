// A blocking TCP client for talking to a running quenlow process byte for byte: it can send a
// request slowly, stop reading, and tell when the server has ended the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace apptest {

class RawClient {
public:
    struct Options {
        bool v6 = false;         // connect to ::1 instead of 127.0.0.1
        int receive_buffer = 0;  // SO_RCVBUF set before connecting; 0 keeps the system's
    };
    explicit RawClient(uint16_t port) : RawClient(port, Options{}) {}
    RawClient(uint16_t port, Options options);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False once the peer takes no more bytes.
    bool send(std::string_view data);
    // One response: its head and then Content-Length bytes or chunks up to the last one. What
    // arrived when the peer closes or the limit passes first.
    std::string read_response(std::chrono::milliseconds limit);
    // n bytes, or fewer when the peer closes or the limit passes first.
    std::string read_bytes(std::size_t n, std::chrono::milliseconds limit);
    // Reads until the peer ends the connection (end of stream or reset) or the limit passes;
    // everything that arrived, and closed() tells which.
    std::string read_until_closed(std::chrono::milliseconds limit);
    // Waits up to the limit for the peer to end the connection, keeping what arrives meanwhile.
    bool wait_closed(std::chrono::milliseconds limit);
    bool closed() const { return peer_closed_; }

private:
    // Reads what is there within the limit into pending_; false on end of stream, reset or
    // timeout.
    bool read_some(std::chrono::steady_clock::time_point until);

    int fd_ = -1;
    bool peer_closed_ = false;
    std::string pending_;
};

// True when this machine can bind and reach the IPv6 loopback address.
bool ipv6_loopback_available();

}  // namespace apptest

namespace testsupport {

// Connects the TCP socket fd to port on 127.0.0.1 (or ::1 with v6); connect(2)'s result.
int connect_loopback(int fd, uint16_t port, bool v6);

}  // namespace testsupport
