// Listening sockets and zero-copy sends shared by the servers on the I/O runtime (HTTP, the
// BitTorrent seed and the DHT node).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "http/http.h"
#include "util/result.h"

namespace http {

// Opens, binds and listens. An empty host is every address, IPv6 and IPv4 on one socket where
// the system has IPv6 and IPv4 only otherwise. Errors read "cannot listen on <host>:<port>: <step>:
// <cause>" (socket, address, bind or listen).
util::Status open_listener(boost::asio::ip::tcp::acceptor& a, const std::string& host, uint16_t port);

// The two first steps of a listener, shared with the HTTP server's acceptors per loop: the
// endpoint of host:port (an empty host: every IPv6 address), and a socket opened for it with
// address reuse and both stacks where the system has them. With an empty host and no IPv6,
// ep becomes the IPv4 any-address.
boost::system::error_code listen_endpoint(const std::string& host, uint16_t port, boost::asio::ip::tcp::endpoint& ep);
boost::system::error_code open_listen_socket(boost::asio::ip::tcp::acceptor& a, boost::asio::ip::tcp::endpoint& ep,
                                             bool any_host);

// Opens s on every address of the port, IPv6 and IPv4 on one socket where the system has IPv6
// and IPv4 only otherwise, and binds it. Errors read "listen udp :<port>: <step>: <cause>"
// (socket or bind).
util::Status bind_udp(boost::asio::ip::udp::socket& s, uint16_t port);

// Sends length bytes of the file fd from offset on the non-blocking socket s with sendfile(2).
// When the socket is full it awaits wait_writable, which returns false to give up (a deadline
// passed, the peer left). False when not every byte was sent (the file also may end early).
Task<bool> send_file_all(int s, int fd, int64_t offset, int64_t length,
                         const std::function<Task<bool>()>& wait_writable);

}  // namespace http
