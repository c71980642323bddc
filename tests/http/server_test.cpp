/*
 * Exercises a live HTTP server over loopback sockets: a single coroutine handler picks a behaviour
 * by path, and the tests send raw bytes or Beast WebSocket frames and check what comes back.
 * Fixture tests get a server of their own with default limits, while the rest build theirs to
 * choose limits, the listening host or the moment of closing. Some state outlives a single test:
 * the count of ended detached WebSockets, which tests compare with a value read beforehand, and
 * the blocking pool, which has to be restored after it is shrunk. Many checks rest on timing, so
 * the sleeps, deadlines and bounds have to keep their relative sizes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket.h"
#include "http_support.h"
#include "util/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using httptest::RawClient;
using httptest::RunningServer;

// The file /big sends, 64 MiB. Made by the test before it asks for /big: written by the first
// request instead, it would hold that loop (and every loop that asks for it meanwhile, waiting
// on its initialisation) for as long as 64 MiB take to write, which under a sanitizer is longer
// than the deadlines the test checks.
// It is removed when the test process ends.
const std::string& big_file() {
    // Ties the file on disk to one object: the constructor writes it, the destructor unlinks it.
    // Copying is deleted because a copy's destructor would remove the file while the other object
    // still hands out its path.
    struct File {
        std::string path = "/tmp/quenlow-big-" + std::to_string(::getpid());
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the path is not returned before the file has been written.
        File() { std::ofstream(path, std::ios::binary) << std::string(64 << 20, 'b'); }
        ~File() { ::unlink(path.c_str()); }
        File(const File&) = delete;
        File& operator=(const File&) = delete;
    };
    // Initialisation of a function-local static runs once, and threads that arrive meanwhile wait
    // for it. The destructor runs at normal process exit.
    static const File kFile;
    return kFile.path;
}

// WebSockets detached by /ws-detached that have ended.
std::atomic<int> detached_ends{0};

// Routes by path: each test asks for the behaviour it exercises.
http::Task<void> handler(http::ResponseWriter& w, http::Request& req) {
    if (req.path == "/hello") {
        w.header().set("Content-Type", "text/plain");
        // No length is set here. The tests expect the server to supply Content-Length: 5 itself,
        // for HEAD as well as GET.
        w.write("hello");
    } else if (req.path == "/echo") {
        auto body = co_await http::read_all(*req.body);
        // Nothing has been written yet when reading the body fails, so a 400 can still go out, as
        // the broken chunk size "zz" in the malformed cases expects.
        if (!body) {
            http::plain_error(w, "Invalid request body", 400);
            co_return;
        }
        w.write(*body);
    } else if (req.path == "/stream") {
        // 512,000 bytes go out in five sends with no declared length, which is what makes the
        // server choose chunked encoding. A failed send means the rest cannot be delivered, so the
        // handler stops there.
        std::string block(100 * 1024, 'x');
        for (int i = 0; i < 5; ++i)
            if (!co_await http::send(w, block)) co_return;
    } else if (req.path == "/big") {
        // Far more than socket buffers hold, sent zero-copy with its length.
        int fd = ::open(big_file().c_str(), O_RDONLY);
        w.header().set("Content-Length", std::to_string(64 << 20));
        (void)co_await w.send_file(fd, 0, 64 << 20);
        ::close(fd);
    } else if (req.path == "/file") {
        // Bytes 100..(100 + 300000) of a file, with or without a declared length.
        static const std::string kContent = [] {
            std::string c(400000, '\0');
            // Byte i is (i * 7 + 3) mod 256, so byte 100 is 703 mod 256 = 191. As 7 is odd, a
            // range shifted by anything but a multiple of 256 differs in every byte. The /file
            // test rebuilds this formula, so both must change together.
            for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 7 + 3);
            return c;
        }();
        std::string path = "/tmp/quenlow-sendfile-" + std::to_string(::getpid());
        { std::ofstream(path, std::ios::binary) << kContent; }
        // The file is opened before its name is removed. The descriptor keeps the contents
        // readable until it is closed, and nothing stays behind in /tmp.
        int fd = ::open(path.c_str(), O_RDONLY);
        ::unlink(path.c_str());
        const std::string n_text = req.query_value("n");
        // Without n the range is 300,000 bytes. Starting at offset 100 it ends at 300,100, inside
        // the 400,000-byte file; a larger n has to stay within 399,900 to do the same.
        const int64_t n = n_text.empty() ? 300000 : std::stoll(n_text);
        if (req.query_value("length") == "1") w.header().set("Content-Length", std::to_string(n));
        (void)co_await w.send_file(fd, 100, n);
        ::close(fd);
    } else if (req.path == "/blocks") {
        // The blocks are static, so they are built once and outlive the responses that use them.
        // "X-Bad\r" and the X-E value carry line-break characters on purpose: the test expects
        // both fields to be left out of the head.
        static const http::HeaderBlock kFirst({{"X-A", "1"}, {"X-B", "2"}, {"X-Bad\r", "x"}, {"X-C", "3"}});
        static const http::HeaderBlock kSecond({{"X-D", "4"}, {"X-E", "5\r\nX-Evil: 1"}});
        auto& h = w.header();
        h.use(kFirst);
        h.use(kSecond);
        // The changes come after both use() calls because they act on fields the blocks brought
        // in: X-B turns from 2 into two, X-C disappears, and X-A keeps 1 and gains a second field,
        // again.
        if (req.query_value("change") == "1") {
            h.set("X-B", "two");
            h.del("X-C");
            h.add("X-A", "again");
        }
        w.write("ok");
    } else if (req.path == "/slow") {
        // Never destroyed: a test may end, and the process exit, while a request still runs it.
        static const http::Handler& slow =
            *new http::Handler(http::blocking([](http::ResponseWriter& bw, http::Request&) {
                // This sleep occupies a thread of the blocking pool for its whole length. The
                // tests rely on 1500 ms being longer than their 1000 ms bounds.
                std::this_thread::sleep_for(1500ms);
                bw.write("slow");
            }));
        // With SLOW_TIMER set, the same delay is a timer the coroutine awaits, so it suspends and
        // takes no pool thread.
        if (std::getenv("SLOW_TIMER")) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1500ms);
            co_await t.async_wait(boost::asio::use_awaitable);
            w.write("slow");
        } else {
            co_await slow(w, req);
        }
    } else if (req.path == "/remote") {
        w.write(req.remote_addr);
    } else if (req.path == "/header") {
        using namespace std::string_literals;
        // The s suffix builds the string with its full length. A plain literal would be cut at the
        // embedded NUL, and the CR LF behind it would never reach the header code.
        w.header().set("Content-Disposition", "attachment; filename=\"a\0b\r\nX-Evil: 1\""s);
        w.write("ok");
    } else if (req.path == "/ws-flood") {
        // Other threads send while this coroutine reads: the WebSocket's send side is for any
        // thread, its read side for the connection.
        auto ws = co_await w.upgrade_websocket(req);
        if (!ws) co_return;
        // Each sender thread captures its own copy of this pointer, so the socket stays alive for
        // as long as any of them still sends.
        std::shared_ptr<http::WebSocket> sock = *ws;
        std::vector<std::thread> senders;
        auto refused = std::make_shared<std::atomic<int>>(0);
        const int n = std::stoi(req.query_value("n"));
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([sock, t, n, refused] {
                for (int i = 0; i < n; ++i)
                    if (!sock->send(std::to_string(t) + ":" + std::to_string(i) + std::string(1000, 'p'))) ++*refused;
            });
        int got = 0;
        // Messages are read and dropped until read() fails, which happens once the connection has
        // ended. Reading goes on while the four threads send, which is the overlap the test wants.
        for (;;) {
            auto msg = co_await sock->read();
            if (!msg) break;
            ++got;
        }
        // The threads must be joined before the vector goes away, since destroying a joinable
        // std::thread terminates the process.
        for (auto& t : senders) t.join();
    } else if (req.path == "/ws-detached") {
        // Echoes after the handler has returned, until "bye".
        auto ws = co_await w.upgrade_websocket(req);
        if (!ws) co_return;
        // The callback holds only a weak pointer. A strong one would let a callback kept by the
        // socket keep that same socket alive.
        std::weak_ptr<http::WebSocket> weak = *ws;
        (*ws)->detach(
            [weak](const std::string& msg) {
                auto sock = weak.lock();
                // The result decides whether the socket goes on. It is false for "bye", which is
                // therefore never echoed, for a socket that no longer exists, and for a send that
                // was refused.
                return msg != "bye" && sock && sock->send("echo:" + msg).ok();
            },
            [] { ++detached_ends; });
    } else if (req.path == "/ws") {
        auto ws = co_await w.upgrade_websocket(req);
        // After a failed upgrade the response is still unused, so a plain request to this route
        // gets an ordinary 400 with the reason as its text.
        if (!ws) {
            http::plain_error(w, ws.error().message(), 400);
            co_return;
        }
        for (;;) {
            auto msg = co_await (*ws)->read();
            if (!msg) co_return;
            (void)(*ws)->send("echo:" + *msg);
        }
    } else {
        http::not_found(w, req);
    }
}

// GoogleTest builds a new fixture for each test, so no connections or server state carry over. The
// server is destroyed after the test body's own clients.
struct ServerTest : ::testing::Test {
    RunningServer srv{handler};
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    RawClient c(srv.port());
    for (int i = 0; i < 3; ++i) {
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string r = c.read_response();
        // rfind with position 0 can match only at the start, so this is a prefix test; a mismatch
        // gives npos.
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
        EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos);
        EXPECT_EQ(r.substr(r.size() - 5), "hello");
    }
}

// Connection: close lets read_all() run to the end of the stream, so any body byte sent by mistake
// would follow the blank line and break the last check.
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
    // The expected body is 5 * 102,400 = 512,000 bytes with the chunk framing removed. The next
    // request then shows that the final chunk was consumed and the connection is in step.
    EXPECT_EQ(httptest::response_body(r), std::string(5 * 100 * 1024, 'x'));
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");  // still usable afterwards
    EXPECT_NE(c.read_response().find("hello"), std::string::npos);
}

TEST_F(ServerTest, FileRangesGoOutWithOrWithoutADeclaredLength) {
    // Small ranges with a length go out with the head in one write, large ones zero-copy.
    const struct {
        std::string query;
        std::size_t n;
        bool declared;
    } cases[] = {
        {"?length=1", 300000, true},        {"", 300000, false},
        {"?length=1&n=20000", 20000, true}, {"?n=20000", 20000, false},
        {"?length=1&n=65536", 65536, true},
    };
    for (const auto& [q, n, declared] : cases) {
        std::string want(n, '\0');
        // The handler's range starts at offset 100, so byte i here equals byte i + 100 of its
        // file.
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>((i + 100) * 7 + 3);
        RawClient c(srv.port());
        c.send("GET /file" + q + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string r = c.read_response();
        EXPECT_EQ(httptest::response_body(r), want) << q;
        if (declared) {
            EXPECT_NE(r.find("Content-Length: " + std::to_string(n) + "\r\n"), std::string::npos) << q;
        }
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");  // the connection stays usable
        EXPECT_NE(c.read_response().find("hello"), std::string::npos);
    }
}

TEST_F(ServerTest, BodiesArriveWholeWithLengthChunkedAndExpectContinue) {
    const std::string payload(300000, 'p');
    {
        RawClient c(srv.port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" +
               payload);
        EXPECT_EQ(httptest::response_body(c.read_response()), payload);
    }
    {
        RawClient c(srv.port());
        // The chunk sizes count 5 bytes for "hello" and 6 for " world" with its leading space,
        // giving the 11 bytes compared below.
        c.send(
            "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
            "world\r\n0\r\n\r\n");
        std::string r = c.read_response();
        EXPECT_EQ(r.substr(r.size() - 11), "hello world");
    }
    {
        RawClient c(srv.port());
        // The client holds its four bytes back until the interim answer arrives. A server that
        // waited for the body first would leave both sides waiting.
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
        // read_all() returns at the end of the stream, so each case needs the connection closed
        // after the error answer, not only the right status.
        std::string r = client.read_all();
        EXPECT_EQ(r.rfind(c.expect_prefix, 0), 0u) << c.name << ": " << r.substr(0, 80);
    }
    RawClient ok(srv.port());
    ok.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ok.read_response().find("hello"), std::string::npos);
}

TEST_F(ServerTest, ClientVanishingMidBodyDoesNotStickTheServer) {
    for (int i = 0; i < 20; ++i) {
        // The client goes out of scope at the end of each pass, having sent 7 of the 1,000,000
        // bytes it declared.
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
    // Gives the slow request time to start. It then has about 1400 ms left, so if its sleep ran on
    // a loop thread, a connection landing on that loop would break the 1000 ms bound. Ten new
    // connections make such a landing likelier.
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

// The server is built by hand so that the test controls close(). Port 0 has the system pick a free
// port, so port() is read after listen(), and serve() gets its own thread because it returns only
// once the server has closed.
TEST(ServerClose, ClosesListenerAndOpenConnectionsAtOnce) {
    auto srv = std::make_unique<http::Server>(handler, "test");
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
    // The handler is still in its 1500 ms sleep, so the connection is cut with no answer at all.
    // Together with the 1000 ms bound this shows that close() does not wait for running handlers.
    EXPECT_EQ(busy.read_all(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    // The listener is gone as well: a new connection is refused, which RawClient reports by
    // throwing.
    EXPECT_THROW(RawClient late(port), std::runtime_error);
}

// Read by the handler or detached from it, the socket echoes; a detached one ends when its
// message function says so, when the peer closes and when the server closes.
TEST_F(ServerTest, WebSocketUpgradeEchoes) {
    namespace beast = boost::beast;
    const struct {
        const char* path;
        const char* last;  // sent at the end: "" closes from the client
    } cases[] = {{"/ws", ""}, {"/ws-detached", ""}, {"/ws-detached", "bye"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.last);
        // The counter covers the whole process and keeps its value between cases, so only the
        // difference from here counts.
        const int ends = detached_ends;
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::resolver resolver(ioc);
        beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
        boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(srv.port())));
        ws.handshake("localhost", c.path);
        for (std::string msg : {"one", "two"}) {
            ws.write(boost::asio::buffer(msg));
            beast::flat_buffer buf;
            ws.read(buf);
            EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + msg);
        }
        if (*c.last) {
            ws.write(boost::asio::buffer(std::string(c.last)));
            beast::flat_buffer buf;
            boost::system::error_code ec;
            // "bye" gets no echo, so the next thing to read is the end of the connection, which
            // Beast reports as an error.
            ws.read(buf, ec);
            EXPECT_TRUE(ec) << "the server kept the socket";
        } else {
            ws.close(beast::websocket::close_code::normal);
        }
        if (std::string_view(c.path) == "/ws-detached") {
            // The end callback runs on the server's side, possibly after the client has seen the
            // close, so the test polls for up to 200 * 10 ms = 2 s.
            for (int i = 0; i < 200 && detached_ends == ends; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(detached_ends, ends + 1);
        }
    }
}

TEST(ServerClose, EndsDetachedWebSockets) {
    namespace beast = boost::beast;
    auto srv = std::make_unique<http::Server>(handler, "test");
    ASSERT_TRUE(srv->listen("127.0.0.1", 0).ok());
    auto served = std::async(std::launch::async, [&] { return srv->serve(); });
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(srv->port())));
    ws.handshake("localhost", "/ws-detached");
    ws.write(boost::asio::buffer(std::string("one")));
    beast::flat_buffer buf;
    // The echo proves that the handler has detached the socket. Closing the server earlier could
    // catch it before the end callback was registered.
    ws.read(buf);
    const int ends = detached_ends;
    srv->close();
    EXPECT_EQ(served.wait_for(1s), std::future_status::ready);
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_TRUE(ec);
    for (int i = 0; i < 200 && detached_ends == ends; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(detached_ends, ends + 1);
}

TEST_F(ServerTest, PlainRequestToAWebSocketRouteGetsAnHTTPAnswer) {
    RawClient c(srv.port());
    c.send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r;
    EXPECT_NE(r.find("the client is not using the websocket protocol"), std::string::npos);
}

TEST_F(ServerTest, WebSocketSendsFromManyThreadsWhileReading) {
    namespace beast = boost::beast;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(srv.port())));
    // 800 KB in all: within the send queue's bound, so nothing is dropped.
    ws.handshake("localhost", "/ws-flood?n=200");
    // The client talks while the server's threads send, so the server reads and writes the
    // stream at the same time.
    for (int i = 0; i < 100; ++i) {
        std::string m = "c" + std::to_string(i);
        ws.write(boost::asio::buffer(m));
    }
    std::map<char, int> next;  // each sender's messages arrive whole and in its order
    int received = 0;
    // Four senders with 200 messages each make 800. None of the client's own 100 messages is
    // answered, so nothing else arrives in between.
    while (received < 800) {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        ws.read(buf, ec);
        ASSERT_FALSE(ec) << ec.message() << " after " << received;
        std::string m = beast::buffers_to_string(buf.data());
        // A message is the sender's digit, a colon, its number and 1000 p's. For "2:17" the colon
        // is at 1, so the size must be 1 + 1 + 2 + 1000 = 1004. Two messages mixed together would
        // break the size or the number.
        ASSERT_EQ(m.size(), m.find(':') + 1 + std::to_string(next[m[0]]).size() + 1000);
        EXPECT_EQ(m.substr(2, m.find('p') - 2), std::to_string(next[m[0]])) << m.substr(0, 10);
        ++next[m[0]];
        ++received;
    }
    ws.close(beast::websocket::close_code::normal);
}

TEST_F(ServerTest, WebSocketPeerThatDoesNotReadIsDropped) {
    namespace beast = boost::beast;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(srv.port())));
    // A small receive buffer leaves less room for the kernel to absorb unread data, so the backlog
    // builds up in the server.
    int size = 4096;
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ws.handshake("localhost", "/ws-flood?n=2000");
    // 8 MB sent to a peer that reads nothing: past what the socket buffers and the queue bound
    // hold, the server gives up on it and closes, rather than keeping every message.
    std::this_thread::sleep_for(500ms);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (srv.server().connections() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // The client's socket is still open here, so a count of zero can only come from the server
    // dropping it.
    EXPECT_EQ(srv.server().connections(), 0u);
}

// Deadlines short enough for a test to outwait them.
http::ServerLimits short_limits() {
    // Limits not set here keep their defaults. Each of these deadlines must stay well below the
    // 2500 ms and 3 s bounds of the tests that use them.
    http::ServerLimits l;
    l.header_timeout = 300ms;
    l.idle_timeout = 500ms;
    l.body_timeout = 300ms;
    l.send_timeout = 300ms;
    return l;
}

bool hello_within(uint16_t port, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    RawClient c(port, limit);
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // The total time is checked as well, so an answer that comes too late counts as a failure. A
    // refused connection throws from RawClient instead of returning false.
    bool ok = c.read_response().find("hello") != std::string::npos;
    return ok && std::chrono::steady_clock::now() - start < limit;
}

// What a hostile or slow client can do: each case is cut by a limit or a deadline, and a fresh
// request right after is answered at once by a process whose thread count has not grown.
TEST(ServerLimits, HostileClientsAreCutAndTheServerStaysResponsive) {
    RunningServer srv{handler, short_limits()};
    ASSERT_TRUE(hello_within(srv.port(), 1s));
    // Taken after one served request, so that threads the server starts for its first work are
    // already counted.
    const std::size_t baseline = httptest::thread_count();
    struct Case {
        std::string name;
        std::function<void(RawClient&)> act;
        std::string expect_prefix;  // "" when the server closes without an answer
    };
    const Case cases[] = {
        {"64 KiB header value",
         [](RawClient& c) {
             c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n");
         },
         "HTTP/1.1 431"},
        {"70,000-byte header name",
         [](RawClient& c) { c.send("GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n"); },
         "HTTP/1.1 431"},
        {"70 KB trailer to a route that ignores its body",
         [](RawClient& c) {
             // /hello never reads its body, so the 200 is expected even though a 70,000-byte
             // trailer follows. The connection must still end afterwards for read_all() to return
             // in time.
             c.send("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                    std::string(70000, 't') + "\r\n\r\n");
         },
         "HTTP/1.1 200"},
        {"slowloris head",
         [](RawClient& c) {
             c.send("GET /hello HTTP/1.1\r\n");
             // Ten bytes 100 ms apart take 1 s. Each gap is shorter than the 300 ms header
             // deadline but the whole is longer, and the head is never completed.
             for (int i = 0; i < 10; ++i) {
                 c.send("X");
                 std::this_thread::sleep_for(100ms);
             }
         },
         ""},
        {"stalled upload body",
         [](RawClient& c) { c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\npartial"); }, ""},
        {"idle keep-alive",
         [](RawClient& c) {
             // The answer is consumed here, so the later read_all() sees only what follows it:
             // nothing, and then the close after the idle deadline.
             c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
             (void)c.read_response();
         },
         ""},
        {"HTTP/1.1 without Host", [](RawClient& c) { c.send("GET /hello HTTP/1.1\r\n\r\n"); }, "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(srv.port(), 3s);
        auto start = std::chrono::steady_clock::now();
        c.act(client);
        std::string r = client.read_all();  // returns once the server closes
        // The bound is below the client's own 3 s limit, so a client that merely gave up waiting
        // cannot pass for a server that closed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "not closed by a deadline";
        if (c.expect_prefix.empty())
            EXPECT_EQ(r, "");
        else
            EXPECT_EQ(r.rfind(c.expect_prefix, 0), 0u) << r.substr(0, 80);
        EXPECT_TRUE(hello_within(srv.port(), 1s));
        EXPECT_LE(httptest::thread_count(), baseline + 2);
    }
}

// Clients that ask for a large file and never read cost a connection each, not a thread, and
// are dropped once nothing leaves for the send deadline.
TEST(ServerLimits, NonReadingDownloadsHoldNoThreadsAndAreDropped) {
    (void)big_file();
    RunningServer srv{handler, short_limits()};
    ASSERT_TRUE(hello_within(srv.port(), 1s));
    const std::size_t baseline = httptest::thread_count();
    // The clients are kept until the test ends, so their connections can disappear only because
    // the server drops them.
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 200; ++i) {
        auto c = std::make_unique<RawClient>(srv.port(), 3s);
        c->shrink_receive_buffer();
        c->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        stuck.push_back(std::move(c));
    }
    // Shorter than the 300 ms send deadline, so that downloads should still be stuck when the
    // threads are counted. One thread per download would exceed the baseline by far more than 2.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(hello_within(srv.port(), 1s));
    EXPECT_LE(httptest::thread_count(), baseline + 2);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (srv.server().connections() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(srv.server().connections(), 0u);
}

TEST(ServerLimits, FullBlockingPoolAnswers503) {
    // Leaves one worker and no queue: the first /slow takes the worker, and the second, 200 ms
    // later, finds no place and has to be refused.
    util::blocking_pool().resize(1, 0);
    RunningServer srv{handler};
    auto slow = std::async(std::launch::async, [&] {
        RawClient c(srv.port());
        c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.read_response();
    });
    std::this_thread::sleep_for(200ms);
    RawClient c(srv.port());
    c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_EQ(r.rfind("HTTP/1.1 503", 0), 0u) << r;
    EXPECT_NE(r.find("Retry-After: 1\r\n"), std::string::npos);
    EXPECT_NE(slow.get().find("slow"), std::string::npos);
    // The pool belongs to the process, so later tests need it enlarged again. This comes after
    // slow.get(), when the one running job has answered.
    util::blocking_pool().resize(16, 1024);
}

TEST_F(ServerTest, ControlCharactersNeverReachTheWire) {
    RawClient c(srv.port());
    c.send("GET /header HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.read_response();
    // NUL, CR and LF are dropped and the rest closes up, so a, b and X-Evil: 1 end up inside one
    // field value instead of starting a new line.
    EXPECT_NE(r.find("Content-Disposition: attachment; filename=\"abX-Evil: 1\"\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("\r\nX-Evil"), std::string::npos);
}

// Prepared header blocks go out as set, with later changes to their fields taking their place
// and fields that could break the head left out.
TEST_F(ServerTest, HeaderBlocksGoOutOnceWithLaterChangesApplied) {
    const struct {
        const char* query;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"", {"X-A: 1", "X-B: 2", "X-C: 3", "X-D: 4"}, {"X-Bad", "X-E", "X-Evil", "X-A: again"}},
        {"?change=1", {"X-A: 1", "X-A: again", "X-B: two", "X-D: 4"}, {"X-B: 2", "X-C", "X-Bad", "X-E"}},
    };
    for (const auto& c : cases) {
        RawClient client(srv.port());
        client.send(std::string("GET /blocks") + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string r = client.read_response();
        // Keeps the line break of the last field, so a search for a field between two line breaks
        // works for the last one too.
        const std::string head = r.substr(0, r.find("\r\n\r\n") + 2);
        for (const auto& f : c.present) {
            const auto at = head.find("\r\n" + f + "\r\n");
            EXPECT_NE(at, std::string::npos) << c.query << " " << f << "\n" << head;
            // Searching on from the first match finds a field sent twice. If there was no match,
            // npos + 1 wraps to 0 and the search finds nothing again.
            EXPECT_EQ(head.find("\r\n" + f + "\r\n", at + 1), std::string::npos) << c.query << " twice: " << f;
        }
        // There is no line break after the name here, so an entry such as X-C matches the field
        // whatever its value.
        for (const auto& f : c.absent) EXPECT_EQ(head.find("\r\n" + f), std::string::npos) << c.query << " " << f;
        EXPECT_EQ(httptest::response_body(r), "ok");
    }
}

TEST(HeaderBlocks, FieldsReadAsSetAndGiveWayToLaterOnes) {
    const http::HeaderBlock block({{"X-A", "1"}, {"x-b", "2"}});
    http::Headers h;
    h.set("X-A", "before");
    h.use(block);
    EXPECT_EQ(h.values("x-a"), std::vector<std::string>{"1"});  // the block's replaces the earlier field
    EXPECT_EQ(h.get("X-B"), "2");
    EXPECT_FALSE(h.empty());
    h.set("X-B", "3");
    h.add("X-A", "4");
    EXPECT_EQ(h.get("x-b"), "3");
    EXPECT_EQ(h.values("X-A"), (std::vector<std::string>{"1", "4"}));
    // Deleting has to hide the block's own field as well as the added one, so the headers count as
    // empty although a block is in use.
    h.del("X-A");
    h.del("X-B");
    EXPECT_FALSE(h.has("X-A"));
    EXPECT_TRUE(h.empty());
    std::vector<std::string> seen;
    http::Headers other;
    other.use(block);
    other.set("X-C", "5");
    // A second Headers using the same block sees its original values, so the changes made through
    // h did not reach the block. Its fields come first, in their order and own spelling, and the
    // later field follows.
    other.for_each([&](const std::string& k, const std::string& v) { seen.push_back(k + "=" + v); });
    EXPECT_EQ(seen, (std::vector<std::string>{"X-A=1", "x-b=2", "X-C=5"}));
}

TEST(ServerListen, EmptyHostAnswersOnIPv4AndIPv6) {
    // An empty host listens for both address families on a single port, so one server answers both
    // passes. The third argument of RawClient selects IPv6, whose address is expected in brackets
    // before the port.
    RunningServer srv{handler, {}, ""};
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        RawClient c(srv.port(), 2s, v6);
        c.send("GET /remote HTTP/1.1\r\nHost: x\r\n\r\n");
        // IPv4 clients of the dual-stack socket keep their a.b.c.d form.
        EXPECT_EQ(httptest::response_body(c.read_response()).rfind(v6 ? "[::1]:" : "127.0.0.1:", 0), 0u);
    }
}

}  // namespace
