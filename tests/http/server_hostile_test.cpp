// What one hostile client can do to the HTTP server's resources: connections from one address,
// memory held by requests that stall in their body, and request heads cut into many fields.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/multipart.h"
#include "http_support.h"

namespace {

using namespace std::chrono_literals;
using httptest::RawClient;
using httptest::RunningServer;

http::Task<void> handler(http::ResponseWriter& w, http::Request& req) {
    if (req.path == "/echo") {
        auto body = co_await http::read_all(*req.body);
        if (!body) co_return http::plain_error(w, "Invalid request body", 400);
        w.write(*body);
    } else if (req.path == "/form") {
        auto form = co_await http::parse_multipart(req, 1 << 20);
        if (!form) co_return http::plain_error(w, form.error().message(), 400);
        w.write("form");
    } else {
        w.write("hello");
    }
}

// A connected socket from the loopback address src ("127.0.0.2" and so on); -1 on failure.
int connect_from(const char* src, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, src, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server ends the connection within the limit without answering.
bool closed_at_once(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

bool answered(int fd) {
    const std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("hello") != std::string_view::npos;
}

// Waits until the server holds n connections (the loops accept in their own order).
bool holds(http::Server& srv, std::size_t n) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (srv.connections() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return srv.connections() == n;
}

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// One address past its share is closed at once; others still get in and are served, and a
// slot freed by the address is usable again. The share is the per-address setting, and
// never more than half of the process's connections.
TEST(ServerHostile, OneAddressHoldsAtMostItsShareOfConnections) {
    struct Case {
        const char* name;
        std::size_t max_connections;
        std::size_t per_ip;
        std::size_t share;
    };
    const Case cases[] = {
        {"per-address setting", 1000, 12, 12},
        {"half of a small process cap", 16, 1000, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::ServerLimits limits;
        limits.max_connections = c.max_connections;
        limits.max_connections_per_ip = c.per_ip;
        RunningServer srv{handler, limits};
        Fds held;
        for (std::size_t i = 0; i < c.share; ++i) {
            held.fds.push_back(connect_from("127.0.0.2", srv.port()));
            ASSERT_GE(held.fds.back(), 0);
        }
        ASSERT_TRUE(holds(srv.server(), c.share));
        for (int i = 0; i < 3; ++i) {
            Fds extra;
            extra.fds.push_back(connect_from("127.0.0.2", srv.port()));
            EXPECT_TRUE(closed_at_once(extra.fds.back(), 1s)) << "connection past the share was kept";
        }
        EXPECT_EQ(srv.server().connections(), c.share);
        Fds other;
        other.fds.push_back(connect_from("127.0.0.3", srv.port()));
        EXPECT_TRUE(answered(other.fds.back()));
        EXPECT_TRUE(answered(held.fds.front()));
        ::close(held.fds.back());
        held.fds.back() = -1;
        ASSERT_TRUE(holds(srv.server(), c.share - 1 + other.fds.size()));
        held.fds.back() = connect_from("127.0.0.2", srv.port());
        EXPECT_TRUE(answered(held.fds.back())) << "a freed slot was not given back";
    }
}

// Heap the process holds now, in KiB: what it has allocated and not freed, whether or not
// the allocator reuses memory an earlier case gave back.
std::size_t heap_kib() {
    const auto m = ::mallinfo2();
    return (m.uordblks + m.hblkhd) / 1024;
}

// Requests that send their head and one body byte and then stall cost the server a few KiB
// each while they wait, whatever the route reads the body with.
TEST(ServerHostile, RequestsStalledInTheirBodyHoldAFewKiBEach) {
    constexpr std::size_t kStalled = 1500;
    constexpr std::size_t kBudgetKiB = 12;
    struct Case {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"whole body read", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"},
        {"multipart upload",
         "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Content-Length: 1000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
         "filename=\"f\"\r\n\r\n"},
        {"chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::ServerLimits limits;
        limits.max_connections_per_ip = kStalled + 10;
        limits.max_connections = 4 * kStalled;
        RunningServer srv{handler, limits};
        {
            // Warm the loops' own buffers so that what follows is the connections' cost.
            Fds warm;
            for (int i = 0; i < 32; ++i) {
                warm.fds.push_back(connect_from("127.0.0.4", srv.port()));
                ASSERT_TRUE(answered(warm.fds.back()));
            }
        }
        const std::size_t before = heap_kib();
        Fds stalled;
        const std::string req = c.head + "x";
        for (std::size_t i = 0; i < kStalled; ++i) {
            int fd = connect_from("127.0.0.5", srv.port());
            ASSERT_GE(fd, 0);
            stalled.fds.push_back(fd);
            ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        }
        ASSERT_TRUE(holds(srv.server(), kStalled));
        std::this_thread::sleep_for(300ms);  // every head read and every handler waiting
        const std::size_t after = heap_kib();
        const double per_request = static_cast<double>(after > before ? after - before : 0) / kStalled;
        EXPECT_LT(per_request, static_cast<double>(kBudgetKiB)) << per_request << " KiB per stalled request";
        Fds other;
        other.fds.push_back(connect_from("127.0.0.6", srv.port()));
        EXPECT_TRUE(answered(other.fds.back()));
    }
}

// The head's limit is on its whole size, however many fields carry it, and the number of
// fields has a cap of its own; a head within both is served.
TEST(ServerHostile, HeadLimitsCountTheWholeHead) {
    http::ServerLimits limits;
    limits.max_header_bytes = 64 * 1024;
    limits.max_header_fields = 100;
    RunningServer srv{handler, limits};
    auto fields = [](int n, std::size_t value) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": " + std::string(value, 'v') + "\r\n";
        return out;
    };
    struct Case {
        const char* name;
        std::string head;
        const char* expect;
    };
    const Case cases[] = {
        {"130 KB in 2,000 small fields", fields(2000, 60), "HTTP/1.1 431"},
        {"64 KiB and a bit in 99 fields", fields(99, 665), "HTTP/1.1 431"},
        {"101 tiny fields", fields(100, 1), "HTTP/1.1 431"},
        {"98 fields of 600 bytes", fields(98, 600), "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(srv.port(), 3s);
        client.send("GET /hello HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n");
        const std::string r = client.read_response();
        EXPECT_EQ(r.rfind(c.expect, 0), 0u) << r.substr(0, 80);
    }
}

}  // namespace
