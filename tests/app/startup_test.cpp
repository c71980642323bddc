// Starts the built quenlow binary in each run mode with a temporary configuration and checks
// its listeners, log lines, shutdown order and exit status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quenlow_process.h"

namespace {

using namespace apptest;
using namespace std::chrono_literals;

// Log lines in order; each must appear after the one before.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    // The search resumes just behind the previous match, so a line that occurs only earlier in the
    // log counts as missing, and a text listed twice has to occur twice.
    std::size_t pos = 0;
    for (const auto& l : lines) {
        auto at = log.find(l, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << log;
        pos = at + l.size();
    }
}

TEST(Startup, UnifiedStartsAllThreeAndStopsThemInStartOrder) {
    Quenlow q;
    q.start(q.config("unified", true, true, true));
    ASSERT_TRUE(q.wait_for_port(q.gateway_port)) << q.log();
    ASSERT_TRUE(q.wait_for_port(q.blossom_port)) << q.log();
    // A UDP port cannot be probed by connecting, so the log line is awaited instead. It announces
    // the start, and the short pause leaves time for the socket to be bound.
    ASSERT_TRUE(q.wait_for_log("Starting DHT node on port"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(udp_bound(q.dht_port));
    EXPECT_TRUE(q.db_exists());

    std::string health = http_get(q.gateway_port, "/api/health");
    // The JSON is matched together with its trailing newline, so the exact form of the body is
    // part of what is checked.
    EXPECT_NE(health.find("{\"status\":\"ok\"}\n"), std::string::npos) << health;
    EXPECT_NE(http_get(q.gateway_port, "/").find("200 OK"), std::string::npos);
    // The front page is served at the root path only; its file name is not a second address for
    // it.
    EXPECT_NE(http_get(q.gateway_port, "/index.html").find("404 page not found"), std::string::npos);
    EXPECT_NE(http_get(q.gateway_port, "/static/style.css").find("200 OK"), std::string::npos);
    std::string icon = http_get(q.gateway_port, "/favicon.ico");
    EXPECT_NE(icon.find("200 OK"), std::string::npos) << icon.substr(0, 200);
    EXPECT_NE(icon.find("image/svg+xml"), std::string::npos) << icon.substr(0, 200);

    // stop() comes before the log is read, because the second half of the expected lines is
    // written during shutdown.
    EXPECT_EQ(q.stop(SIGTERM), 0);
    std::string log = q.log();
    expect_in_order(
        log,
        {"Starting Quenlow in unified mode", "Starting Gateway service on port " + std::to_string(q.gateway_port),
         "Starting Blossom server on port " + std::to_string(q.blossom_port),
         "Starting DHT node on port " + std::to_string(q.dht_port), "Shutdown signal received, stopping services...",
         "Stopping Gateway server", "Stopping Blossom server", "Stopping DHT node", "All services stopped"});
    // The date and time prefix of every logged line.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[0])) && log[4] == '/' && log[7] == '/' && log[10] == ' ' &&
                log[13] == ':' && log[16] == ':')
        << log.substr(0, 40);
    // The exit must also release the listening port.
    EXPECT_FALSE(tcp_listening(q.gateway_port));
}

TEST(Startup, RunModesStartOnlyTheirServices) {
    // The first three flags are what the file enables, the want fields what must really run. A
    // service needs both its enabling and a mode that includes it: in the blossom-only row all
    // three are enabled, yet only Blossom and the storage may appear.
    struct Case {
        const char* name;
        std::string mode;
        bool gateway, blossom, dht;      // enabled in the file
        std::vector<std::string> flags;  // extra command-line flags
        bool want_gateway, want_blossom, want_dht, want_storage;
    };
    // The first row starts no service at all, and the process must still run until it is told to
    // stop and then exit with 0. It also creates no database, nor does the dht-only row, so
    // storage is opened only for a gateway or Blossom.
    const Case cases[] = {
        {"gateway-only with the gateway disabled", "gateway-only", false, true, true, {}, false, false, false, false},
        {"blossom-only", "blossom-only", true, true, true, {}, false, true, false, true},
        {"dht-only", "dht-only", true, true, true, {}, false, false, true, false},
        {"flag overrides the file's mode",
         "unified",
         true,
         true,
         true,
         {"--mode=gateway-only"},
         true,
         false,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quenlow q;
        q.start(q.config(c.mode, c.gateway, c.blossom, c.dht), c.flags);
        // This line is logged in every mode, which makes it the one sign of life for the row where
        // no port opens.
        ASSERT_TRUE(q.wait_for_log("Starting Quenlow in")) << q.log();
        if (c.want_gateway) {
            ASSERT_TRUE(q.wait_for_port(q.gateway_port)) << q.log();
        }
        if (c.want_blossom) {
            ASSERT_TRUE(q.wait_for_port(q.blossom_port)) << q.log();
        }
        if (c.want_dht) {
            ASSERT_TRUE(q.wait_for_log("Starting DHT node"));
        }
        // The absence of a listener cannot be waited for, so a service that should not run gets
        // 300 ms to show itself before the ports are checked.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(tcp_listening(q.gateway_port), c.want_gateway);
        EXPECT_EQ(tcp_listening(q.blossom_port), c.want_blossom);
        EXPECT_EQ(udp_bound(q.dht_port), c.want_dht);
        EXPECT_EQ(q.db_exists(), c.want_storage);
        // Interrupts with SIGINT where the unified test uses SIGTERM; both must end in an orderly
        // stop.
        EXPECT_EQ(q.stop(SIGINT), 0) << q.log();
        EXPECT_NE(q.log().find("All services stopped"), std::string::npos);
    }
}

TEST(Startup, BusyBlossomPortIsLoggedAndTheGatewayKeepsServing) {
    Quenlow q;
    // The blocker takes the port before the binary starts. Quenlow has already chosen its port
    // numbers when it is constructed, so blossom_port is known here.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(q.blossom_port);
    // Binding to all addresses makes the clash certain, whichever local address the server asks
    // for.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(blocker, 1);
    q.start(q.config("unified", true, true, false));
    ASSERT_TRUE(q.wait_for_log("Blossom server error: cannot listen on :" + std::to_string(q.blossom_port) +
                               ": bind: address already in use"))
        << q.log();
    ASSERT_TRUE(q.wait_for_port(q.gateway_port));
    // The gateway serves, and says which service is down instead of "healthy".
    EXPECT_NE(http_get(q.gateway_port, "/api/health").find(R"({"down":["blossom"],"status":"degraded"})"),
              std::string::npos);
    // The statistics must tell the two apart as well: the failed service is reported as down with
    // its port, while the gateway beside it stays healthy.
    const std::string stats = http_get(q.gateway_port, "/api/stats");
    EXPECT_NE(stats.find(R"("blossom":{"blobs":0,"port":)" + std::to_string(q.blossom_port) + R"(,"status":"down")"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find(R"("gateway":{"port":)" + std::to_string(q.gateway_port) + R"(,"status":"healthy")"),
              std::string::npos)
        << stats;
    // A service that failed to start does not spoil the exit status of a later clean stop.
    EXPECT_EQ(q.stop(), 0);
    ::close(blocker);
}

TEST(Startup, BusyDHTPortExitsWithStatusOneAfterItsLogLine) {
    Quenlow q;
    // The DHT node uses UDP, so only a datagram socket on the port gets in its way; a TCP listener
    // there would not.
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(q.dht_port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    q.start(q.config("unified", true, true, true));
    // No signal is sent: the process has to end by itself. A busy DHT port is fatal, unlike the
    // busy Blossom port in the test before.
    EXPECT_EQ(q.wait_exit(), 1) << q.log();
    EXPECT_NE(q.log().find("Failed to create DHT node: listen udp :" + std::to_string(q.dht_port) + ": bind: "),
              std::string::npos)
        << q.log();
    // The C++ runtime prints these words when an exception goes uncaught, so their absence shows
    // that the error was handled on the way out.
    EXPECT_EQ(q.log().find("terminate called"), std::string::npos) << q.log();
    ::close(blocker);
}

TEST(Startup, FatalStartErrorsExitWithStatusOne) {
    struct Case {
        const char* name;
        std::string yaml;  // whole file, or "" to use the generated config with extra
        std::string want_log;
    };
    // The first four entries are whole files that fail while being loaded. The others are edits of
    // a valid configuration, which loads but is refused when its values are checked, hence the two
    // different openings of the messages.
    const Case cases[] = {
        {"malformed YAML", "gateway: [unclosed\n", "Failed to load configuration: failed to parse config file"},
        {"wrong-typed key", "gateway:\n  port: abc\n", "Failed to load configuration: failed to parse config file"},
        {"invalid duration", "dht:\n  announce_interval: 5 parsecs\n", "Failed to load configuration:"},
        {"bad trusted proxy range", "gateway:\n  trusted_proxies: [\"10.0.0.0/99\"]\n",
         "Failed to load configuration:"},
        // What -check-config refuses, start-up refuses too, naming the key.
        {"zero chunk size", "chunk_size: 4096=chunk_size: 0",
         "Configuration error: storage.chunk_size: must be a positive"},
        {"port out of range", "port: {gateway}=port: 70000", "Configuration error: gateway.port: 70000 is not a port"},
        {"unknown size unit", "max_upload_size: 10MB=max_upload_size: 10XB",
         "Configuration error: gateway.max_upload_size: unknown unit"},
        {"unknown mode", "mode: unified=mode: everything", "Configuration error: mode: unknown run mode everything"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quenlow q;
        std::string yaml = c.yaml;
        // The first '=' marks an edit; the whole-file cases contain none and are used unchanged.
        // "chunk_size: 4096=chunk_size: 0" becomes a search for "chunk_size: 4096" and its
        // replacement by "chunk_size: 0".
        if (const auto eq = yaml.find('='); eq != std::string::npos) {
            // "from=to" edits the generated configuration.
            std::string from = yaml.substr(0, eq), to = yaml.substr(eq + 1);
            // The port is known only at run time, so the table holds a nine-character marker. With
            // port 18080 the text searched for becomes "port: 18080", which is then replaced by
            // "port: 70000".
            if (const auto g = from.find("{gateway}"); g != std::string::npos)
                from.replace(g, 9, std::to_string(q.gateway_port));
            yaml = q.config("unified", true, false, false);
            // An edit that finds nothing would leave a valid file, and the process would start
            // instead of failing. The assertion reports that directly.
            const auto at = yaml.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            yaml.replace(at, from.size(), to);
        }
        q.start(yaml);
        EXPECT_EQ(q.wait_exit(), 1) << q.log();
        EXPECT_NE(q.log().find(c.want_log), std::string::npos) << q.log();
    }
}

TEST(Startup, UnwritableDataDirectoryFailsStorage) {
    // A directory below a regular file cannot be created, not even by root.
    Quenlow q;
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // the binary starts.
    std::ofstream(q.dir() / "blocker") << "x";
    std::string yaml = q.config("unified", true, false, false);
    // Replaces the line up to but not including its newline, so the keys after it stay intact.
    auto at = yaml.find("  metadata_db: ");
    auto end = yaml.find('\n', at);
    yaml.replace(at, end - at, "  metadata_db: " + (q.dir() / "blocker/sub/meta.db").string());
    q.start(yaml);
    EXPECT_EQ(q.wait_exit(), 1);
    // The message names both the folder that was needed and the ancestor that stands in the way.
    EXPECT_NE(q.log().find("Configuration error: storage.metadata_db: " + (q.dir() / "blocker/sub").string() + ": " +
                           (q.dir() / "blocker").string() + " is not a folder"),
              std::string::npos)
        << q.log();
}

TEST(Startup, HelpAndBadFlags) {
    // Asking for help succeeds with 0, a mistake in the flags gives 2, and a configuration that
    // cannot be read gives 1. In the last row the second -config wins over the one start() passes.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string want;
    };
    const Case cases[] = {
        {{"-h"}, 0, "-config string"},
        {{"--help"}, 0, "Override mode (unified, gateway-only, blossom-only, dht-only)"},
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
        {{"-config"}, 2, "flag needs an argument"},
        {{"-config", "/nonexistent/q.yaml"},
         1,
         "Failed to load configuration: failed to read config file /nonexistent/q.yaml"},
    };
    for (const auto& c : cases) {
        Quenlow q;
        std::vector<std::string> args = c.args;
        // start() always passes -config first; help and flag errors come before it is read.
        q.start("", args);
        EXPECT_EQ(q.wait_exit(), c.status);
        EXPECT_NE(q.log().find(c.want), std::string::npos) << q.log();
    }
}

}  // namespace
