// Three gateway processes over one bucket and one database behind nginx as a round-robin
// proxy, the proxy's address their public URL, tried as an operator would: a login on one
// process, an upload through the proxy, downloads through every process and the proxy, real
// BitTorrent clients completing the torrent with the proxy as web seed and tracker, and a
// delete through one process seen everywhere.
#include <gtest/gtest.h>

#include "cluster_support.h"
#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "json/json.h"
#include "nostr/event.h"
#include "storage_support.h"

namespace storage_test {
namespace {

using namespace apptest;

constexpr const char* kPython = "/usr/bin/python3";

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// nginx on a directory of its own, round robin over the given ports, bodies streamed through.
class Proxy {
public:
    Proxy() : dir_(fs::temp_directory_path() / ("quenlow-proxy-" + crypto::to_hex(crypto::random_bytes(6)))) {}
    ~Proxy() {
        if (started_) (void)run_command("nginx -p " + quoted(dir_.string()) + " -c nginx.conf -s stop 2>/dev/null");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void start(const std::vector<uint16_t>& upstreams) {
        fs::create_directories(dir_ / "tmp");
        fs::permissions(dir_, fs::perms::all);  // the workers run unprivileged
        fs::permissions(dir_ / "tmp", fs::perms::all);
        std::string servers;
        for (auto p : upstreams) servers += "server 127.0.0.1:" + std::to_string(p) + "; ";
        std::ofstream(dir_ / "nginx.conf")
            << "worker_processes 2;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
            << (dir_ / "error.log").string() << ";\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path tmp; proxy_temp_path tmp; fastcgi_temp_path tmp; uwsgi_temp_path tmp; "
               "scgi_temp_path tmp;\n"
            << "  upstream quenlow { " << servers << "}\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    client_max_body_size 0;\n"
            << "    location / {\n      proxy_pass http://quenlow;\n      proxy_http_version 1.1;\n"
            << "      proxy_set_header Connection \"\";\n      proxy_set_header Host $host;\n"
            << "      proxy_set_header X-Forwarded-For $remote_addr;\n"
            << "      proxy_request_buffering off;\n      proxy_buffering off;\n    }\n  }\n}\n";
        auto r = run_command("nginx -p " + quoted(dir_.string()) + " -c nginx.conf 2>&1");
        ASSERT_EQ(r.second, 0) << r.first;
        started_ = true;
        for (int i = 0; i < 100 && !tcp_listening(port); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(tcp_listening(port)) << slurp(dir_ / "error.log");
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    const uint16_t port = free_port(SOCK_STREAM);

private:
    fs::path dir_;
    bool started_ = false;
};

class ProxiedCluster : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_s3() || !have_postgres()) GTEST_SKIP() << "no cluster in the environment (scripts/test-cluster.sh)";
        for (const char* tool : {"nginx -v", "curl --version", "aria2c --version"})
            if (run_command(std::string(tool) + " >/dev/null 2>&1").second != 0) GTEST_SKIP() << tool << " fails";
        if (run_command(std::string(kPython) + " -c 'import libtorrent' 2>/dev/null").second != 0)
            GTEST_SKIP() << "python3-libtorrent is not installed";
        const std::string redis = test_redis_url();
        cluster_.mode = "unified";
        cluster_.tracker_lines = "  default_numwant: 50\n  max_numwant: 50\n";
        ASSERT_NO_FATAL_FAILURE(
            cluster_.start(3, "  public_url: " + proxy_.url("") + "\n  trusted_proxies: [\"127.0.0.1/32\"]\n",
                           redis.empty() ? "" : "cluster:\n  redis_url: " + redis + "\n"));
        std::vector<uint16_t> ports;
        for (auto& q : cluster_.gw) ports.push_back(q->gateway_port);
        ASSERT_NO_FATAL_FAILURE(proxy_.start(ports));
        dir_ = cluster_.gw[0]->dir();
    }

    std::string at(std::size_t i, const std::string& path) const {
        return GatewayProcesses::url(*cluster_.gw[i], path);
    }
    std::string logs() const {
        std::string out;
        for (auto& q : cluster_.gw) out += q->log();
        return out;
    }
    // A GET of url into the file out; the HTTP status.
    std::string fetch(const std::string& url, const fs::path& out, const std::string& headers = "") const {
        return run_command("curl -s -A Mozilla/5.0 " + headers + " -w '%{http_code}' -o " + quoted(out.string()) + " " +
                           quoted(url))
            .first;
    }

    // A login by signed challenge through one process: the session token.
    std::string login(std::size_t through, const std::string& secret) {
        const fs::path out = dir_ / "challenge.json";
        EXPECT_EQ(fetch(at(through, "/api/auth/challenge"), out), "200");
        auto challenge = json::parse(slurp(out));
        EXPECT_TRUE(challenge.ok());
        if (!challenge.ok()) return "";
        nostr::Event ev;
        ev.kind = 27235;
        ev.created_at =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        ev.tags = {{"challenge", (*challenge)["challenge"].get<std::string>()}};
        EXPECT_TRUE(nostr::sign(ev, secret));
        json::Value body{{"auth_type", "nip07"}, {"auth_event", "{\"event\":" + nostr::event_to_json(ev) + "}"}};
        std::ofstream(dir_ / "login.json") << json::encode(body);
        auto r = run_command("curl -s -H 'Content-Type: application/json' --data-binary @" +
                             quoted((dir_ / "login.json").string()) + " " + quoted(at(through, "/api/auth/login")));
        auto answer = json::parse(r.first);
        EXPECT_TRUE(answer.ok()) << r.first;
        if (!answer.ok() || !(*answer).contains("session_token")) {
            ADD_FAILURE() << r.first;
            return "";
        }
        return (*answer)["session_token"].get<std::string>();
    }

    // An announce of a peer on port through url's tracker; the compact answer.
    std::string announce(const std::string& base, const std::string& info_hash_hex, uint16_t port) {
        std::string escaped;
        for (std::size_t i = 0; i < info_hash_hex.size(); i += 2) escaped += "%" + info_hash_hex.substr(i, 2);
        const std::string peer = "-QT0001-" + std::to_string(100000000000 + port);
        const fs::path out = dir_ / ("announce-" + std::to_string(port));
        EXPECT_EQ(fetch(base + "/announce?info_hash=" + escaped + "&peer_id=" + peer + "&port=" + std::to_string(port) +
                            "&uploaded=0&downloaded=0&left=1000&compact=1",
                        out),
                  "200");
        return slurp(out);
    }

    GatewayProcesses cluster_;
    Proxy proxy_;
    fs::path dir_;
};

TEST_F(ProxiedCluster, AFileFromOneProcessIsServedByAllAndCompletesInRealClients) {
    // A login through the first process holds on the others and through the proxy.
    const std::string secret = crypto::to_hex(crypto::generate_secret_key());
    const std::string token = login(0, secret);
    ASSERT_FALSE(token.empty()) << logs();
    const std::string auth = "-H " + quoted("Authorization: Bearer " + token);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(fetch(at(i, "/api/users/me/files"), dir_ / "mine.json", auth), "200") << i;

    const std::string content = pattern((6u << 20) + 4321, 17);  // several chunks and pieces
    const fs::path file = dir_ / "clip two.bin";
    std::ofstream(file, std::ios::binary) << content;
    auto up =
        run_command("curl -sf " + auth + " -F 'file=@\"" + file.string() + "\"' " + quoted(proxy_.url("/api/upload")));
    ASSERT_EQ(up.second, 0) << up.first << logs();
    auto answer = json::parse(up.first);
    ASSERT_TRUE(answer.ok()) << up.first;
    const std::string hash = (*answer)["file_hash"].get<std::string>();
    ASSERT_EQ(hash, crypto::sha256_hex(content));
    const std::string info_hash = (*answer)["torrent_hash"].get<std::string>();

    // Byte for byte through each process, and through the proxy once per process.
    std::vector<std::string> via;
    for (std::size_t i = 0; i < 3; ++i) via.push_back(at(i, "/api/download/" + hash));
    for (std::size_t i = 0; i < 3; ++i) via.push_back(proxy_.url("/api/download/" + hash));
    for (const auto& u : via) {
        SCOPED_TRACE(u);
        const fs::path out = dir_ / "download.bin";
        ASSERT_EQ(fetch(u, out), "200") << logs();
        EXPECT_TRUE(slurp(out) == content) << "copy differs";
    }

    // The torrent names the proxy as tracker and web seed; real clients complete from it.
    const fs::path torrent = dir_ / "clip.torrent";
    ASSERT_EQ(fetch(proxy_.url("/api/torrent/" + hash), torrent), "200");
    const std::string meta = slurp(torrent);
    EXPECT_NE(meta.find(proxy_.url("/announce")), std::string::npos) << meta.substr(0, 300);
    EXPECT_NE(meta.find(proxy_.url("/api/webseed/")), std::string::npos) << meta.substr(0, 300);
    fs::create_directories(dir_ / "lt");
    auto lt = run_command(std::string(kPython) + " " QUENLOW_SOURCE_DIR "/tests/e2e/webseed_libtorrent.py " +
                          quoted(torrent.string()) + " " + quoted((dir_ / "lt").string()) + " 90 2>&1");
    EXPECT_EQ(lt.second, 0) << lt.first;
    EXPECT_NE(lt.first.find("tracker reply"), std::string::npos) << lt.first;
    EXPECT_TRUE(slurp(dir_ / "lt" / "clip two.bin") == content) << "libtorrent's copy differs";
    fs::create_directories(dir_ / "aria");
    auto aria = run_command("cd " + quoted((dir_ / "aria").string()) +
                            " && timeout 90 aria2c --seed-time=0 --enable-dht=false --enable-dht6=false "
                            "--bt-enable-lpd=false --enable-peer-exchange=false --summary-interval=0 "
                            "--console-log-level=warn " +
                            quoted(torrent.string()) + " 2>&1");
    EXPECT_EQ(aria.second, 0) << aria.first;
    EXPECT_TRUE(slurp(dir_ / "aria" / "clip two.bin") == content) << "aria2's copy differs";

    // With the swarms in Redis (always, where the cluster has one), a peer announced through
    // one process is in the answer another process gives.
    if (!test_redis_url().empty()) {
        (void)announce(at(0, ""), info_hash, 6881);
        const std::string peers = announce(at(1, ""), info_hash, 6882);
        EXPECT_NE(peers.find(std::string("\x7f\x00\x00\x01\x1a\xe1", 6)), std::string::npos);
    }

    // A delete through the last process: the file is gone through every process and the proxy.
    auto del = run_command("curl -sf -X DELETE " + auth + " " + quoted(at(2, "/api/users/me/files/" + hash)));
    ASSERT_EQ(del.second, 0) << del.first << logs();
    for (auto u : via) {
        SCOPED_TRACE(u);
        EXPECT_EQ(fetch(u, dir_ / "gone.bin"), "404");  // no record of it is left
    }
    EXPECT_EQ(fetch(proxy_.url("/api/torrent/" + hash), dir_ / "gone.torrent"), "404");
}

}  // namespace
}  // namespace storage_test
