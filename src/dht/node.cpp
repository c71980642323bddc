#include "dht/node.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace dht {

util::Result<std::unique_ptr<DHT>> NewDHT(const config::DHTConfig& cfg) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::Error(fmt::format("listen udp :{}: socket: {}", cfg.port, std::strerror(errno)));
    int rc;
    if (v6) {
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(cfg.port));
        a.sin6_addr = in6addr_any;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(cfg.port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        return util::Error(fmt::format("listen udp :{}: bind: {}", cfg.port, std::strerror(e)));
    }
    sockaddr_in6 bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return std::unique_ptr<DHT>(new DHT(fd, ntohs(bound.sin6_port)));
}

DHT::~DHT() {
    Stop();
    if (loop_.joinable()) loop_.join();
    (void)Close();
}

util::Status DHT::Start() {
    if (fd_ < 0) return util::Error("dht: socket is closed");
    loop_ = std::thread([this] { receive_loop(); });
    return util::OK();
}

void DHT::Stop() { stop_ = true; }

util::Status DHT::Close() {
    if (fd_ < 0) return util::OK();
    Stop();
    ::shutdown(fd_, SHUT_RDWR);  // wakes the receive loop's poll at once
    if (loop_.joinable()) loop_.join();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return util::Error(std::strerror(errno));
    return util::OK();
}

void DHT::receive_loop() {
    char buf[2048];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 1000);  // the read deadline that lets Stop take effect
        if (r <= 0) continue;
        (void)::recv(fd_, buf, sizeof buf, 0);
    }
}

}  // namespace dht
