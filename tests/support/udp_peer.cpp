/*
 * Binds one UDP socket to a loopback address and sends every datagram from it, so answers come
 * back to the port recorded at construction, where recv finds them.
 */
#include "udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

UdpPeer::UdpPeer(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left 0, so the kernel chose one at bind; getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ip_ = ntohl(a.sin_addr.s_addr);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

void UdpPeer::send(uint16_t port, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::string> UdpPeer::recv(std::chrono::milliseconds limit, uint16_t* from_port) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (from_port) *from_port = ntohs(from.sin_port);
    // An empty datagram gives an empty string, distinct from the nullopt of a timeout or error.
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> UdpPeer::ask(uint16_t port, const std::string& bytes) const {
    send(port, bytes);
    // The sender is not checked, so datagrams from earlier exchanges must have been read before.
    return recv();
}

}  // namespace testsupport
