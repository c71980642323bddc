// What keeps relay connections from costing the server more than they should: the address
// check for caller-named relays, the process-wide connection limit, the deadline of a relay
// that never answers, and no thread held per connection.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dead_relay.h"
#include "nostr/relay.h"
#include "util/runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nostr::Relay;

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
std::size_t threads() { return count_entries("/proc/self/task"); }
std::size_t open_fds() { return count_entries("/proc/self/fd"); }

// Polls until pred holds or the limit passes; pred's last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(IsPublicAddress, Ranges) {
    struct Case {
        const char* addr;
        bool want;
    } cases[] = {
        {"1.1.1.1", true},
        {"8.8.8.8", true},
        {"172.15.255.255", true},
        {"172.32.0.0", true},
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"223.255.255.255", true},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"10.0.0.1", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"169.254.169.254", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.0.2.1", false},
        {"192.168.1.1", false},
        {"198.18.0.1", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"2606:4700:4700::1111", true},
        {"2a00:1450:4001:82a::200e", true},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::808:808", true},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fc00::1", false},
        {"fdff:ffff::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.1.2.3", false},
        {"::ffff:169.254.169.254", false},
        {"::ffff:0.0.0.0", false},
        {"::127.0.0.1", false},
        {"64:ff9b::a00:1", false},
        {"2002:c0a8:101::1", false},
        {"2002:808:808::1", true},
    };
    for (const auto& c : cases) {
        auto a = boost::asio::ip::make_address(c.addr);
        EXPECT_EQ(nostr::is_public_address(a), c.want) << c.addr;
    }
}

class RelayLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dead_.ok());
        // The runtime's reactor (epoll, eventfd and timer descriptors) starts with its first
        // socket: start it here, so descriptor counts taken by the tests see only connections.
        boost::asio::ip::tcp::socket warm(util::io_runtime());
        boost::system::error_code ignored;
        warm.open(boost::asio::ip::tcp::v4(), ignored);
        boost::asio::steady_timer timer(util::io_runtime(), std::chrono::milliseconds(1));
        timer.wait();
    }
    void TearDown() override { nostr::set_relay_connection_limit(nostr::kDefaultRelayConnectionLimit); }

    testrelay::DeadRelay dead_;
};

// A caller-named relay on a loopback, private or otherwise internal address is refused before
// any connection is made; the same relay named by the operator is connected to.
TEST_F(RelayLimits, PrivateAddressesAreRefusedBeforeConnecting) {
    const std::string port = std::to_string(dead_.port());
    struct Case {
        std::string url;
        std::string error;
    } cases[] = {
        {"ws://127.0.0.1:" + port, "relay address not allowed: 127.0.0.1"},
        {"ws://localhost:" + port, "relay address not allowed: localhost"},
        {"ws://127.1:" + port + "/x", "relay address not allowed: 127.1"},
        {"ws://[::1]:" + port, "relay address not allowed: ::1"},
        {"ws://[::ffff:127.0.0.1]:" + port, "relay address not allowed: ::ffff:127.0.0.1"},
        {"ws://0.0.0.0:" + port, "relay address not allowed: 0.0.0.0"},
        {"wss://169.254.169.254/latest/meta-data", "relay address not allowed: 169.254.169.254"},
        {"ws://10.0.0.1:" + port, "relay address not allowed: 10.0.0.1"},
    };
    for (const auto& c : cases) {
        auto start = Clock::now();
        auto r = Relay::connect(c.url, start + 3s, {.allow_private = false});
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().message(), c.error) << c.url;
        EXPECT_LT(Clock::now() - start, 1s) << c.url;
    }
    EXPECT_EQ(dead_.accepted(), 0u);
    EXPECT_TRUE(eventually([] { return nostr::relay_connections_in_use() == 0; }));

    auto trusted = Relay::connect(dead_.url(), Clock::now() + 300ms);
    EXPECT_FALSE(trusted);
    EXPECT_EQ(dead_.accepted(1, 2s), 1u);
}

TEST_F(RelayLimits, ConnectionLimitRefusesAtOnceAndFreesOnClose) {
    EXPECT_TRUE(eventually([] { return nostr::relay_connections_in_use() == 0; }));
    const std::size_t fds_before = open_fds();
    nostr::set_relay_connection_limit(3);
    std::vector<std::shared_ptr<Relay>> held;
    for (int i = 0; i < 3; ++i) {
        auto r = Relay::open(dead_.url(), Clock::now() + 10s);
        ASSERT_TRUE(r) << r.error().message();
        held.push_back(*r);
    }
    EXPECT_EQ(dead_.accepted(3, 3s), 3u);
    EXPECT_EQ(nostr::relay_connections_in_use(), 3u);

    auto start = Clock::now();
    auto refused = Relay::connect(dead_.url(), start + 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many relay connections");
    nostr::RelayPool pool(start + 10s);
    auto pooled = pool.subscribe_many({dead_.url("/a"), dead_.url("/b")}, {{.kinds = {1}}});
    ASSERT_FALSE(pooled);
    EXPECT_EQ(pooled.error().message(), "too many relay connections");
    EXPECT_LT(Clock::now() - start, 200ms);

    held[0]->Close();
    ASSERT_TRUE(eventually([] { return nostr::relay_connections_in_use() == 2; }));
    auto again = Relay::open(dead_.url(), Clock::now() + 10s);
    ASSERT_TRUE(again) << again.error().message();
    (*again)->Close();
    for (auto& r : held) r->Close();
    EXPECT_TRUE(eventually([] { return nostr::relay_connections_in_use() == 0; }));
    // The dead relay's own ends of the connections stay open.
    EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before + dead_.accepted(); }))
        << open_fds() << " > " << fds_before << " + " << dead_.accepted();
}

// 200 connections to a relay that never answers: they wait on the I/O runtime, not on threads
// of their own, and each fails at its deadline and lets go of its socket.
TEST_F(RelayLimits, DeadRelaysTimeOutAtTheDeadlineWithoutAThreadEach) {
    constexpr int kConnections = 200;
    EXPECT_TRUE(eventually([] { return nostr::relay_connections_in_use() == 0; }));
    const std::size_t threads_before = threads();
    const std::size_t fds_before = open_fds();
    const auto deadline = Clock::now() + 2s;
    std::vector<std::shared_ptr<Relay>> relays;
    // Every other connection is wss://, so the TLS handshake is bounded the same way.
    for (int i = 0; i < kConnections; ++i) {
        std::string url = dead_.url("/" + std::to_string(i));
        if (i % 2) url.insert(2, "s");
        auto r = Relay::open(url, deadline);
        ASSERT_TRUE(r) << i << ": " << r.error().message();
        relays.push_back(*r);
    }
    EXPECT_EQ(dead_.accepted(kConnections, 1500ms), static_cast<std::size_t>(kConnections));
    EXPECT_LE(threads(), threads_before + 2);
    EXPECT_EQ(nostr::relay_connections_in_use(), static_cast<std::size_t>(kConnections));

    for (auto& r : relays) {
        auto st = r->wait_open();
        ASSERT_FALSE(st);
        const std::string& m = st.error().message();
        const bool tls = r->url().starts_with("wss:");
        EXPECT_TRUE(m == (tls ? "tls handshake: timed out" : "websocket handshake: timed out") ||
                    m == "connection timed out")
            << r->url() << ": " << m;
    }
    EXPECT_GE(Clock::now(), deadline - 50ms);
    EXPECT_LT(Clock::now(), deadline + 1s);
    EXPECT_TRUE(eventually([] { return nostr::relay_connections_in_use() == 0; }, 1s));
    EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before + dead_.accepted(); }, 1s))
        << open_fds() << " > " << fds_before << " + " << dead_.accepted();
    EXPECT_LE(threads(), threads_before + 2);
}

// Waiting on an I/O thread would stall every connection sharing it; the blocking calls refuse.
TEST_F(RelayLimits, BlockingCallsRefuseToWaitOnAnIOThread) {
    std::promise<std::string> result;
    boost::asio::post(util::io_runtime(), [&] {
        auto r = Relay::connect(dead_.url(), Clock::now() + 5s);
        result.set_value(r ? "connected" : r.error().message());
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(f.get(), "relay calls must not wait on an I/O thread");
}

}  // namespace

namespace {

// A relay address where a web server answers instead of a relay: the error names its answer.
TEST(RelayErrors, AnHTTPAnswerInsteadOfAnUpgradeIsNamed) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread server([fd] {
        int c = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const char reply[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
    });
    auto r = Relay::connect("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), Clock::now() + 3s);
    server.join();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "websocket handshake: the relay answered HTTP 503 instead of a WebSocket");
}

}  // namespace
