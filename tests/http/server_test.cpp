#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket.h"
#include "http_support.h"

namespace {

using namespace std::chrono_literals;
using httptest::RawClient;
using httptest::RunningServer;

// Routes by path: each test asks for the behaviour it exercises.
void handler(http::ResponseWriter& w, http::Request& req) {
    if (req.path == "/hello") {
        w.header().set("Content-Type", "text/plain");
        w.write("hello");
    } else if (req.path == "/echo") {
        auto body = http::read_all(*req.body);
        if (!body) {
            http::plain_error(w, "Invalid request body", 400);
            return;
        }
        w.write(*body);
    } else if (req.path == "/stream") {
        std::string block(100 * 1024, 'x');
        for (int i = 0; i < 5; ++i) w.write(block);
    } else if (req.path == "/file") {
        // Bytes 100..(100 + 300000) of a file, with or without a declared length.
        static const std::string content = [] {
            std::string c(400000, '\0');
            for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 7 + 3);
            return c;
        }();
        std::string path = "/tmp/quenlow-sendfile-" + std::to_string(::getpid());
        { std::ofstream(path, std::ios::binary) << content; }
        int fd = ::open(path.c_str(), O_RDONLY);
        ::unlink(path.c_str());
        if (req.query_value("length") == "1") w.header().set("Content-Length", "300000");
        bool ok = w.send_file(fd, 100, 300000);
        ::close(fd);
        if (!ok) return;
    } else if (req.path == "/slow") {
        std::this_thread::sleep_for(1500ms);
        w.write("slow");
    } else if (req.path == "/ws") {
        auto ws = w.upgrade_websocket(req);
        if (!ws) return;
        for (;;) {
            auto msg = (*ws)->read();
            if (!msg) return;
            (void)(*ws)->send("echo:" + *msg);
        }
    } else {
        http::not_found(w, req);
    }
}

struct ServerTest : ::testing::Test {
    RunningServer srv{handler};
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    RawClient c(srv.port());
    for (int i = 0; i < 3; ++i) {
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string r = c.read_response();
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
        EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos);
        EXPECT_EQ(r.substr(r.size() - 5), "hello");
    }
}

TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
    RawClient c(srv.port());
    c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string r = c.read_all();
    EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
}

TEST_F(ServerTest, LargeBodiesWithoutLengthAreChunked) {
    RawClient c(srv.port());
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.read_response();
    ASSERT_NE(r.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(httptest::response_body(r), std::string(5 * 100 * 1024, 'x'));
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");  // still usable afterwards
    EXPECT_NE(c.read_response().find("hello"), std::string::npos);
}

TEST_F(ServerTest, FileRangesGoOutWithOrWithoutADeclaredLength) {
    std::string want(300000, '\0');
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>((i + 100) * 7 + 3);
    for (const char* q : {"?length=1", ""}) {
        RawClient c(srv.port());
        c.send(std::string("GET /file") + q + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string r = c.read_response();
        EXPECT_EQ(httptest::response_body(r), want) << q;
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");  // the connection stays usable
        EXPECT_NE(c.read_response().find("hello"), std::string::npos);
    }
}

TEST_F(ServerTest, BodiesArriveWholeWithLengthChunkedAndExpectContinue) {
    const std::string payload(300000, 'p');
    {
        RawClient c(srv.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload);
        EXPECT_EQ(httptest::response_body(c.read_response()), payload);
    }
    {
        RawClient c(srv.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
        std::string r = c.read_response();
        EXPECT_EQ(r.substr(r.size() - 11), "hello world");
    }
    {
        RawClient c(srv.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
        std::string interim = c.read_response();
        EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
        c.send("ping");
        std::string r = c.read_response();
        EXPECT_EQ(r.substr(r.size() - 4), "ping");
    }
}

TEST_F(ServerTest, MalformedRequestsGet400OrCloseAndServerKeepsServing) {
    struct Case {
        std::string name, request, expect_prefix;
    };
    const Case cases[] = {
        {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"bad header", "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", "HTTP/1.1 400"},
        {"oversized headers", "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"broken chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
         "HTTP/1.1 400"},
        {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        RawClient client(srv.port());
        client.send(c.request);
        std::string r = client.read_all();
        EXPECT_EQ(r.rfind(c.expect_prefix, 0), 0u) << c.name << ": " << r.substr(0, 80);
    }
    RawClient ok(srv.port());
    ok.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ok.read_response().find("hello"), std::string::npos);
}

TEST_F(ServerTest, ClientVanishingMidBodyDoesNotStickTheServer) {
    for (int i = 0; i < 20; ++i) {
        RawClient c(srv.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\npartial");
    }
    RawClient ok(srv.port());
    ok.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ok.read_response().find("hello"), std::string::npos);
}

TEST_F(ServerTest, BlockingHandlerDoesNotStallOtherConnections) {
    auto slow = std::async(std::launch::async, [&] {
        RawClient c(srv.port());
        c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.read_response();
    });
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        RawClient c(srv.port());
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c.read_response().find("hello"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_NE(slow.get().find("slow"), std::string::npos);
}

TEST(ServerClose, ClosesListenerAndOpenConnectionsAtOnce) {
    auto srv = std::make_unique<http::Server>(handler);
    ASSERT_TRUE(srv->listen("127.0.0.1", 0).ok());
    uint16_t port = srv->port();
    auto served = std::async(std::launch::async, [&] { return srv->serve(); });
    RawClient idle(port, 3s);
    idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(idle.read_response().find("hello"), std::string::npos);
    RawClient busy(port, 3s);
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    srv->close();
    EXPECT_EQ(served.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_EQ(busy.read_all(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_THROW(RawClient late(port), std::runtime_error);
}

TEST_F(ServerTest, WebSocketUpgradeEchoes) {
    namespace beast = boost::beast;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(srv.port())));
    ws.handshake("localhost", "/ws");
    for (std::string msg : {"one", "two"}) {
        ws.write(boost::asio::buffer(msg));
        beast::flat_buffer buf;
        ws.read(buf);
        EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + msg);
    }
    ws.close(beast::websocket::close_code::normal);
}

}  // namespace
