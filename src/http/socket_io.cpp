/*
 * Opens the TCP and UDP sockets a server listens on and streams file ranges to a connected socket.
 * For TCP, the host text becomes an endpoint, a socket is opened for its family, then it is bound
 * and set listening. With no host given, one IPv6 socket is meant to take IPv4 clients too, with
 * plain IPv4 as the fallback. Failures come back as values naming the step that failed.
 */
#include "http/socket_io.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code listen_endpoint(const std::string& host, uint16_t port, tcp::endpoint& ep) {
    boost::system::error_code ec;
    if (host.empty()) {
        ep = tcp::endpoint(tcp::v6(), port);
        return ec;
    }
    // Parses numeric addresses only and resolves no names, so "localhost" is an error; ep is then
    // left as it was.
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) ep = tcp::endpoint(addr, port);
    return ec;
}

boost::system::error_code open_listen_socket(tcp::acceptor& a, tcp::endpoint& ep, bool any_host) {
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    if (ec && any_host && ep.protocol() == tcp::v6()) {
        // The caller binds ep afterwards, so it must change family along with the socket.
        ep = tcp::endpoint(tcp::v4(), ep.port());
        a.open(ep.protocol(), ec);
    }
    if (ec) return ec;
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
    // Option errors are dropped on purpose of this return: only a failed open stops the listener.
    return {};
}

util::Status open_listener(tcp::acceptor& a, const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    const std::string shown = host + ":" + std::to_string(port);
    // Reads ec by reference when called, so ec must still hold the failing step's error.
    auto fail = [&](const char* op) {
        return util::Error(fmt::format("cannot listen on {}: {}: {}", shown, op, ec.message()));
    };
    tcp::endpoint ep;
    if ((ec = listen_endpoint(host, port, ep))) return fail("address");
    if ((ec = open_listen_socket(a, ep, host.empty()))) return fail("socket");
    a.bind(ep, ec);
    if (ec) {
        a.close();
        return fail("bind");
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        a.close();
        return fail("listen");
    }
    return util::ok();
}

util::Status bind_udp(asio::ip::udp::socket& s, uint16_t port) {
    using udp = asio::ip::udp;
    boost::system::error_code ec;
    auto fail = [&](const char* op) {
        return util::Error(fmt::format("listen udp :{}: {}: {}", port, op, ec.message()));
    };
    udp::endpoint ep(udp::v6(), port);
    s.open(udp::v6(), ec);
    if (!ec) {
        s.set_option(asio::ip::v6_only(false), ec);
    } else {
        ep = udp::endpoint(udp::v4(), port);
        s.open(udp::v4(), ec);
    }
    if (ec) return fail("socket");
    s.bind(ep, ec);
    if (ec) {
        // A separate code keeps close() from overwriting the bind error that fail() reports.
        boost::system::error_code ignored;
        s.close(ignored);
        return fail("bind");
    }
    return util::ok();
}

Task<bool> send_file_all(int s, int fd, int64_t offset, int64_t length,
                         const std::function<Task<bool>()>& wait_writable) {
    // sendfile advances off itself and leaves the descriptor's own position alone, so only length
    // is counted down here.
    off_t off = static_cast<off_t>(offset);
    while (length > 0) {
        // One call asks for at most 1 GiB: a 2.5 GiB range needs at least three, and short sends
        // simply loop.
        ssize_t n = ::sendfile(s, fd, &off, static_cast<std::size_t>(std::min<int64_t>(length, 1 << 30)));
        if (n > 0) {
            length -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await wait_writable()) break;
            continue;
        }
        break;  // n == 0: the file ended early; or a real error
    }
    // True only when the whole range went out; a zero length succeeds without a call.
    co_return length == 0;
}

}  // namespace http
