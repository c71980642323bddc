/*
 * Sends bytes over one loopback TCP connection and cuts what comes back into responses or byte
 * counts. The reading methods all go through read_some, which appends to pending_; they then take
 * their share from the front and leave the rest for the next call, so two responses arriving
 * together are not lost. Each call fixes one deadline and shares it among its reads. Once
 * peer_closed_ is set the socket is not read again, but buffered bytes are still handed out.
 */
#include "raw_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace apptest {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Length of the complete response at the start of data, or 0 while it is incomplete.
std::size_t complete_response(const std::string& data) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return 0;
    // The extra 2 keeps the last header line's CRLF. Searching for a name with a CRLF before it
    // matches only at the start of a line, not inside another header's name.
    const std::string head = lower(data.substr(0, head_end + 2));
    if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
        // 17 is the length of the searched text, and stoul skips the space after it. With head_end
        // 40 and "Content-Length: 5" the total is 49.
        const std::size_t total = head_end + 4 + std::stoul(head.substr(p + 17));
        return data.size() >= total ? total : 0;
    }
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        // Starting at head_end lets the blank line's own CRLF serve as the one before "0", so a
        // body with no data chunks is found too.
        const auto end = data.find("\r\n0\r\n\r\n", head_end);
        return end == std::string::npos ? 0 : end + 7;
    }
    return head_end + 4;  // no body framing: a status without a body
}

}  // namespace

RawClient::RawClient(uint16_t port, Options options) {
    fd_ = ::socket(options.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Has to come before the connect, since TCP settles its window scale in the handshake.
    if (options.receive_buffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    if (testsupport::connect_loopback(fd_, port, options.v6) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view data) {
    if (fd_ < 0) return false;
    while (!data.empty()) {
        // Without MSG_NOSIGNAL a write to a closed connection would raise SIGPIPE and end the test
        // process.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawClient::read_some(Clock::time_point until) {
    if (fd_ < 0 || peer_closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    // A deadline already passed becomes 0, which still picks up waiting bytes; a negative timeout
    // would make poll wait forever.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // True here means "try again", not that bytes arrived; the next call checks the deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    peer_closed_ = true;  // end of stream, or reset
    return false;
}

std::string RawClient::read_response(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::size_t n;
    while ((n = complete_response(pending_)) == 0 && read_some(until)) {}
    // Closed or out of time: hand over the partial response.
    if (n == 0) n = pending_.size();
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
}

std::string RawClient::read_bytes(std::size_t n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (pending_.size() < n && read_some(until)) {}
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
}

bool RawClient::wait_closed(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (read_some(until)) {}
    return peer_closed_;
}

std::string RawClient::read_until_closed(std::chrono::milliseconds limit) {
    wait_closed(limit);
    return std::exchange(pending_, "");
}

bool ipv6_loopback_available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is left 0, so this fails only for want of the address, not because a port is taken.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace apptest

namespace testsupport {

int connect_loopback(int fd, uint16_t port, bool v6) {
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace testsupport
