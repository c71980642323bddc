// A relay that is up but dead: a TCP listener on 127.0.0.1 that takes connections and never
// sends a byte. Shared by the relay and the NIP-46 login tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testrelay {

class DeadRelay {
public:
    DeadRelay() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1024) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~DeadRelay() {
        for (int c : accepted_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    DeadRelay(const DeadRelay&) = delete;
    DeadRelay& operator=(const DeadRelay&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "") const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

    // Connections taken so far, waiting up to wait for there to be at least at_least. The
    // accepted sockets stay open and silent.
    std::size_t accepted(std::size_t at_least = 0, std::chrono::milliseconds wait = {}) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            int timeout = accepted_.size() >= at_least ? 0 : static_cast<int>(std::max<int64_t>(0, left.count()));
            if (::poll(&p, 1, timeout) <= 0) return accepted_.size();
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) accepted_.push_back(c);
        }
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

}  // namespace testrelay
