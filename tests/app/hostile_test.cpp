// Hostile and stalled connections against the running binary with short deadlines: each is cut
// by a limit or a deadline, and meanwhile and afterwards ordinary requests are answered at
// once by a process whose thread count has not grown. Then clients that try to fill the
// services (signalling tracker, DHT, profile look-ups) get only their share while others are
// still served.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>

#include "crypto/hash.h"
#include "json/json.h"
#include "node_support.h"
#include "process_session.h"
#include "quenlow_process.h"
#include "raw_client.h"
#include "torrent/bencode.h"
#include "udp_peer.h"

namespace {

using namespace apptest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBlockingThreads = 4;
// The deadlines and pool of the process under test. The idle deadline is longer than the head's
// so a keep-alive pause between the two tells them apart. A connection waits on at most one
// blocking task at a time and no case opens more connections than the pool's threads and queue
// hold together, so a case sees no refusal from a full pool unless connections keep their tasks.
constexpr const char* kLimits =
    "  limits:\n"
    "    header_timeout: 300ms\n"
    "    idle_timeout: 800ms\n"
    "    body_timeout: 300ms\n"
    "    send_timeout: 300ms\n"
    "    blocking_threads: 4\n"
    "    blocking_queue: 16\n";
constexpr milliseconds kIdle = 800ms;
constexpr const char* kToken = "hostile-session-token";
const std::string kOwner(64, 'c');
// Threads the process may add over its baseline: the blocking pool grows on demand.
constexpr std::size_t kThreadSlack = kBlockingThreads;

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string body_of(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// The process under test: the gateway with short limits, a session, and a multi-megabyte file
// uploaded through it.
class Gateway {
public:
    Gateway() {
        // Megabyte chunks: a download is a few blocking tasks and zero-copy sends.
        std::string yaml = q.config("gateway-only", true, false, false, "", kLimits);
        const std::string small_chunks = "chunk_size: 4096";
        yaml.replace(yaml.find(small_chunks), small_chunks.size(), "chunk_size: 1048576");
        q.start(yaml);
        if (!q.wait_for_port(q.gateway_port)) return;
        if (!add_session(q, kToken, kOwner)) {
            problem = "cannot create a session";
            return;
        }
        std::mt19937_64 rng(7);
        content.resize(8 * 1024 * 1024 + 321);
        for (auto& c : content) c = static_cast<char>(rng());
        hash = crypto::sha256_hex(content);
        const std::string boundary = "hostileboundary42";
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 content + "\r\n--" + boundary + "--\r\n";
        RawClient c(q.gateway_port);
        c.send("POST /api/upload HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + std::string(kToken) +
               "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        const std::string r = c.read_response(20s);
        auto answer = json::parse(body_of(r));
        if (status_line(r) != "HTTP/1.1 200 OK" || !answer.ok() || (*answer)["file_hash"] != hash) {
            problem = "upload failed: " + r.substr(0, 300);
            return;
        }
        std::this_thread::sleep_for(200ms);
        threads = q.threads();
        sockets = q.sockets();
        problem.clear();
    }
    std::string request(const std::string& method, const std::string& path, const std::string& more = "") const {
        return method + " " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(q.gateway_port) + "\r\n" + more +
               "\r\n";
    }

    Quenlow q;
    std::string problem = "the gateway did not start";  // empty once everything is ready
    std::string content, hash;
    std::size_t threads = 0, sockets = 0;  // baselines after start-up and the upload
};

// A fresh health request is answered, and quickly.
testing::AssertionResult health_within(const Gateway& g, milliseconds limit, bool v6 = false) {
    const auto start = Clock::now();
    RawClient c(g.q.gateway_port, {.v6 = v6});
    if (!c.connected()) return testing::AssertionFailure() << "cannot connect";
    c.send(g.request("GET", "/api/health", "Connection: close\r\n"));
    const std::string r = c.read_response(limit);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (status_line(r) != "HTTP/1.1 200 OK" || body_of(r).find("\"status\"") == std::string::npos)
        return testing::AssertionFailure() << "health answered: " << r.substr(0, 200);
    if (took > limit) return testing::AssertionFailure() << "health took " << took.count() << " ms";
    return testing::AssertionSuccess();
}

// A client that reads gets the whole stored file.
testing::AssertionResult full_download(const Gateway& g, milliseconds limit, bool v6 = false) {
    RawClient c(g.q.gateway_port, {.v6 = v6});
    c.send(g.request("GET", "/api/download/" + g.hash, "Connection: close\r\n"));
    const std::string r = c.read_response(limit);
    if (status_line(r) != "HTTP/1.1 200 OK")
        return testing::AssertionFailure() << "download answered: " << r.substr(0, 200);
    if (body_of(r) != g.content)
        return testing::AssertionFailure()
               << "download body of " << body_of(r).size() << " bytes, want " << g.content.size();
    return testing::AssertionSuccess();
}

class ConnectionLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gw_ = new Gateway(); }
    static void TearDownTestSuite() {
        delete gw_;
        gw_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(gw_->problem, "") << gw_->q.log(); }

    static Gateway* gw_;
};
Gateway* ConnectionLimits::gw_ = nullptr;

// What a hostile client may be told before its connection ends.
enum class Answer {
    k431,        // 431 Request Header Fields Too Large
    k_refusal,   // nothing, or an error status: never a success
    k_anything,  // any answer, or none
    k_cut,       // 200 and less than the whole file
};

testing::AssertionResult answered(Answer want, const std::string& got, std::size_t file_size) {
    const std::string status = status_line(got);
    auto fail = [&] { return testing::AssertionFailure() << "answer: " << got.substr(0, 200); };
    switch (want) {
        case Answer::k431:
            return status.rfind("HTTP/1.1 431", 0) == 0 ? testing::AssertionSuccess() : fail();
        case Answer::k_refusal:
            return got.empty() || status.rfind("HTTP/1.1 4", 0) == 0 || status.rfind("HTTP/1.1 5", 0) == 0
                       ? testing::AssertionSuccess()
                       : fail();
        case Answer::k_anything:
            return testing::AssertionSuccess();
        case Answer::k_cut:
            if (status != "HTTP/1.1 200 OK") return fail();
            if (body_of(got).size() >= file_size)
                return testing::AssertionFailure() << "the whole file arrived: the download was not dropped";
            return testing::AssertionSuccess();
    }
    return fail();
}

// The server has let go of every connection it held beyond its baseline (listeners and the
// like) by the deadline.
bool sockets_back_by(const Gateway& g, Clock::time_point deadline) {
    for (;;) {
        if (g.q.sockets() <= g.sockets) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(ConnectionLimits, HostileClientsAreCutAndTheProcessStaysResponsive) {
    const Gateway& g = *gw_;
    const std::string download = g.request("GET", "/api/download/" + g.hash);
    struct Case {
        const char* name;
        int clients;         // connections opened at once, each acting alike
        int receive_buffer;  // their SO_RCVBUF before connecting; 0 for the system's
        std::function<void(RawClient&)> act;
        Answer want;
        milliseconds ended_by;  // from the start of the case, the server holds none of its connections
    };
    const Case cases[] = {
        {"64 KiB header value", 1, 0,
         [&](RawClient& c) {
             c.send(g.request("GET", "/api/health", "X-Big: " + std::string(64 << 10, 'a') + "\r\n"));
         },
         Answer::k431, 1s},
        {"70,000-byte header name", 1, 0,
         [&](RawClient& c) { c.send(g.request("GET", "/api/health", std::string(70000, 'n') + ": v\r\n")); },
         Answer::k431, 1s},
        {"chunked body with a 70 KB trailer to a route that ignores its body", 1, 0,
         [&](RawClient& c) {
             c.send(g.request("GET", "/api/health", "Transfer-Encoding: chunked\r\n") +
                    "1\r\na\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n");
         },
         Answer::k_anything, kIdle + 1s},
        {"slowloris: a header byte every 100 ms", 1, 0,
         [&](RawClient& c) {
             // For a second at most: by then the head's deadline has long passed.
             c.send("GET /api/health HTTP/1.1\r\nHost: localhost\r\n");
             for (int i = 0; i < 10 && c.send("X"); ++i)
                 if (c.wait_closed(100ms)) break;
         },
         Answer::k_refusal, 1200ms},
        {"upload body that stalls after a few bytes", 1, 0,
         [&](RawClient& c) {
             c.send(g.request("POST", "/api/upload",
                              "Authorization: Bearer " + std::string(kToken) +
                                  "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n") +
                    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nabc");
         },
         Answer::k_refusal, 1s},
        {"download whose client never reads", 1, 4096, [&](RawClient& c) { c.send(download); }, Answer::k_cut, 2s},
        {"keep-alive past its idle deadline", 1, 0,
         [&](RawClient& c) {
             c.send(g.request("GET", "/api/health"));
             EXPECT_EQ(status_line(c.read_response(1s)), "HTTP/1.1 200 OK");
             // Longer than the head deadline, within the idle one: the connection is kept.
             std::this_thread::sleep_for(450ms);
             c.send(g.request("GET", "/api/health"));
             EXPECT_EQ(status_line(c.read_response(1s)), "HTTP/1.1 200 OK") << "closed before its idle deadline";
         },
         Answer::k_refusal, 450ms + kIdle + 1s},
        {"4x the blocking threads of downloads whose clients never read", 4 * kBlockingThreads, 4096,
         [&](RawClient& c) { c.send(download); }, Answer::k_cut, 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(
                std::make_unique<RawClient>(g.q.gateway_port, RawClient::Options{.receive_buffer = c.receive_buffer}));
            ASSERT_TRUE(clients.back()->connected());
            c.act(*clients.back());
        }
        // While the hostile clients hold their connections, others are served at once.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(health_within(g, 1s));
        EXPECT_TRUE(full_download(g, 3s));
        EXPECT_LE(g.q.threads(), g.threads + kThreadSlack) << "baseline " << g.threads;

        EXPECT_TRUE(sockets_back_by(g, start + c.ended_by)) << "the server still holds " << g.q.sockets() - g.sockets
                                                            << " connection(s) after " << c.ended_by.count() << " ms";
        for (auto& client : clients) {
            const std::string got = client->read_until_closed(3s);
            EXPECT_TRUE(client->closed()) << "the connection is still open";
            EXPECT_TRUE(answered(c.want, got, g.content.size()));
        }

        EXPECT_TRUE(g.q.running()) << g.q.log();
        EXPECT_TRUE(health_within(g, 1s));
        EXPECT_LE(g.q.threads(), g.threads + kThreadSlack) << "baseline " << g.threads;
    }
}

TEST_F(ConnectionLimits, AnswersOnTheIPv6Loopback) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    EXPECT_TRUE(health_within(*gw_, 1s, true));
    EXPECT_TRUE(full_download(*gw_, 3s, true));
}

// A TCP listener that takes connections and never says a word: a relay that never answers.
class SilentRelay {
public:
    SilentRelay() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4096);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentRelay() { ::close(fd_); }
    SilentRelay(const SilentRelay&) = delete;
    SilentRelay& operator=(const SilentRelay&) = delete;
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

std::string krpc_query(const std::string& t, const std::string& method, torrent::Dict args) {
    return torrent::encode(torrent::Dict{{"a", std::move(args)}, {"q", method}, {"t", t}, {"y", "q"}});
}

// The whole process: gateway, signalling tracker and DHT, with small bounds for the tracker,
// the default query bucket of the DHT and relays that never answer.
class Services {
public:
    Services() {
        std::string yaml = q.config("unified", true, false, true, "", "  limits:\n    blocking_threads: 8\n");
        auto put_after = [&](const std::string& anchor, const std::string& more) {
            yaml.replace(yaml.find(anchor), anchor.size(), anchor + more);
        };
        put_after("tracker:\n  enabled: true\n",
                  "  websocket:\n    max_swarms_per_connection: 10\n    max_swarms_per_ip: 1000\n"
                  "    max_swarms: 500\n    max_peers: 800\n");
        put_after("  port: " + std::to_string(q.dht_port) + "\n", "  bootstrap_nodes: []\n");
        const std::string relays = "ws://127.0.0.1:1";
        yaml.replace(yaml.find(relays), relays.size(), relay.url());
        q.start(yaml);
        if (!q.wait_for_port(q.gateway_port) || !q.wait_for_log("DHT node started")) return;
        std::this_thread::sleep_for(200ms);
        threads = q.threads();
        ready = true;
    }
    SilentRelay relay;
    Quenlow q;
    bool ready = false;
    std::size_t threads = 0;
};

testing::AssertionResult health_on(uint16_t port, milliseconds limit) {
    const auto start = Clock::now();
    RawClient c(port);
    c.send("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string r = c.read_response(limit);
    if (status_line(r) != "HTTP/1.1 200 OK")
        return testing::AssertionFailure() << "health answered: " << r.substr(0, 200);
    if (Clock::now() - start > limit) return testing::AssertionFailure() << "health was slow";
    return testing::AssertionSuccess();
}

class ServiceLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_ = new Services(); }
    static void TearDownTestSuite() {
        delete s_;
        s_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_->ready) << s_->q.log(); }
    static Services* s_;
};
Services* ServiceLimits::s_ = nullptr;

TEST_F(ServiceLimits, OneClientCannotFillAService) {
    Services& s = *s_;
    struct Case {
        const char* name;
        std::function<void()> attack;  // checks what the attacker and the others got
    };
    const Case cases[] = {
        {"300 WebSocket connections of one client filling swarms, then two other peers find each other",
         [&] {
             if (!testnode::available()) GTEST_SKIP() << "node or the e2e packages are not installed";
             auto r = testnode::run({QUENLOW_SOURCE_DIR "/tests/e2e/webtorrent/swarm_flood.mjs",
                                     "ws://127.0.0.1:" + std::to_string(s.q.gateway_port) + "/tracker", "300", "20"});
             auto v = json::parse(r.out.substr(0, r.out.find('\n')));
             ASSERT_TRUE(v.ok()) << r.out;
             ASSERT_FALSE(v->contains("error")) << r.out;
             // Every announce of the flood is answered, a record or a refusal; how many were
             // refused depends on how the flood's connections interleave (a connection gets more
             // only as the global bound pushes its older records out).
             EXPECT_EQ((*v)["hostile_records"].get<int>() + (*v)["hostile_refused"].get<int>(), 300 * 20) << r.out;
             // Ten records per connection at a time, shown where nothing else makes room.
             EXPECT_EQ((*v)["probe_records"], 10) << r.out;
             EXPECT_EQ((*v)["probe_refused"], 10) << r.out;
             EXPECT_FALSE((*v)["first"].contains("failure reason")) << r.out;
             EXPECT_EQ((*v)["second"]["complete"], 2) << r.out;
             EXPECT_EQ((*v)["second"]["peers"], json::Value::parse(R"([{"id":"v1------------------"}])")) << r.out;
         }},
        {"a flood of get_peers from one socket gets at most its bucket",
         [&] {
             testsupport::UdpPeer hostile("127.0.0.1");
             int answers = 0;
             const auto start = Clock::now();
             for (int sent = 0; sent < 1000;) {
                 for (int i = 0; i < 25; ++i, ++sent)
                     hostile.send(s.q.dht_port,
                                  krpc_query(std::to_string(sent), "get_peers",
                                             {{"id", std::string(20, 'x')}, {"info_hash", std::string(20, 'h')}}));
                 while (hostile.recv(30ms)) ++answers;
             }
             const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
             EXPECT_GE(answers, 100);
             EXPECT_LE(answers, 100 + static_cast<int>(50 * seconds) + 5) << "in " << seconds << " s";
             testsupport::UdpPeer other("127.0.0.2");
             EXPECT_TRUE(other.ask(s.q.dht_port, krpc_query("o", "ping", {{"id", std::string(20, 'o')}})))
                 << "another address is still answered";
         }},
        {"400 concurrent profile look-ups while relays never answer all end by the deadline",
         [&] {
             std::vector<std::unique_ptr<RawClient>> clients;
             const auto start = Clock::now();
             for (int i = 0; i < 400; ++i) {
                 clients.push_back(std::make_unique<RawClient>(s.q.gateway_port));
                 ASSERT_TRUE(clients.back()->connected());
                 const std::string key = std::string(62, 'a') + std::to_string(10 + i % 90);
                 clients.back()->send(
                     "GET /api/profile/" + key + " HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 10.9." +
                     std::to_string(i / 200) + "." + std::to_string(i % 200) + "\r\nConnection: close\r\n\r\n");
             }
             EXPECT_TRUE(health_on(s.q.gateway_port, 1s)) << "while the look-ups run";
             std::map<std::string, int> statuses;
             for (auto& c : clients) {
                 const auto left = std::chrono::duration_cast<milliseconds>(start + 7s - Clock::now());
                 std::string r = c->read_response(std::max(left, 1ms));
                 ++statuses[r.empty() ? "no answer" : status_line(r)];
                 if (status_line(r).rfind("HTTP/1.1 503", 0) == 0) {
                     EXPECT_NE(r.find("Retry-After: "), std::string::npos) << r;
                 }
             }
             EXPECT_LE(Clock::now() - start, 7s);
             EXPECT_EQ(statuses["HTTP/1.1 404 Not Found"] + statuses["HTTP/1.1 503 Service Unavailable"], 400)
                 << testing::PrintToString(statuses);
             EXPECT_GE(statuses["HTTP/1.1 404 Not Found"], 4) << "the look-ups that ran found nothing";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.attack();
        EXPECT_TRUE(s.q.running()) << s.q.log();
        EXPECT_TRUE(health_on(s.q.gateway_port, 1s));
        EXPECT_LE(s.q.threads(), s.threads + 8) << "baseline " << s.threads;
    }
}

}  // namespace
