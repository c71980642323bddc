#include "cluster_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <pqxx/pqxx>

#include "crypto/hash.h"
#include "quenlow_process.h"

namespace storage_test {
namespace {

// The environment, else the file the ctest fixture wrote (scripts/test-cluster.sh up).
std::string env(const char* name) {
    if (const char* v = std::getenv(name); v && *v) return v;
    static const std::map<std::string, std::string> kFile = [] {
        std::map<std::string, std::string> out;
        std::ifstream in(QUENLOW_CLUSTER_ENV);
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        return out;
    }();
    auto it = kFile.find(name);
    return it == kFile.end() ? "" : it->second;
}

}  // namespace

bool have_s3() { return !env("S3_ENDPOINT").empty() && !env("S3_BUCKET").empty(); }
bool have_postgres() { return !env("DATABASE_URL").empty(); }
std::string test_redis_url() { return env("REDIS_URL"); }

storage::S3Options test_s3_options() {
    storage::S3Options o;
    o.endpoint = env("S3_ENDPOINT");
    o.bucket = env("S3_BUCKET");
    o.access_key = env("S3_ACCESS_KEY");
    o.secret_key = env("S3_SECRET_KEY");
    if (!env("S3_REGION").empty()) o.region = env("S3_REGION");
    return o;
}

std::string fresh_prefix() { return "t-" + crypto::to_hex(crypto::random_bytes(6)) + "/"; }
std::string fresh_schema() { return "t_" + crypto::to_hex(crypto::random_bytes(6)); }

std::unique_ptr<storage::SweptContentStore> new_test_s3_store(const std::string& prefix) {
    auto s = storage::new_s3_content_store(std::make_shared<storage::S3Client>(test_s3_options()), {.prefix = prefix});
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
}

std::string test_pg_url(const std::string& schema) {
    const std::string url = env("DATABASE_URL");
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

std::shared_ptr<storage::PgPool> new_test_pg_pool(const std::string& schema, int size) {
    const std::string url = env("DATABASE_URL");
    {
        pqxx::connection c(url);
        pqxx::work w(c);
        w.exec("CREATE SCHEMA IF NOT EXISTS " + schema);
        w.commit();
    }
    auto p = storage::PgPool::open(test_pg_url(schema), size);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
}

PrivateRedis::PrivateRedis() : port_(apptest::free_port(SOCK_STREAM)) {}

PrivateRedis::~PrivateRedis() { stop(); }

bool PrivateRedis::start() {
    if (apptest::run_command("command -v redis-server >/dev/null 2>&1").second != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
        (void)std::freopen("/dev/null", "w", stdout);
        const std::string port = std::to_string(port_);
        ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", static_cast<char*>(nullptr));
        // Reached only if exec fails. _Exit ends the child without running the exit handlers it
        // inherited from the test process.
        std::_Exit(127);
    }
    // Waits about five seconds at most (250 times 20 ms) for the port to accept connections, then
    // stops the child and reports failure.
    for (int i = 0; i < 250; ++i) {
        if (apptest::tcp_listening(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void PrivateRedis::stop() {
    // Makes repeated calls harmless, the destructor's among them. It also covers a failed fork:
    // kill with -1 would signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string with_storage(apptest::Quenlow& q, const std::string& storage_lines, const std::string& extra,
                         const std::string& gateway_lines, const std::string& mode, int64_t chunk_size) {
    std::string yaml = q.config(mode, true, false, false, extra, gateway_lines);
    // Chunks of a size a deployment uses: each one is a request to the object store.
    const std::string small = "chunk_size: 4096";
    yaml.replace(yaml.find(small), small.size(), "chunk_size: " + std::to_string(chunk_size));
    const std::string limit = "max_upload_size: 10MB";
    yaml.replace(yaml.find(limit), limit.size(), "max_upload_size: 1GB");
    const std::string anchor = "tracker:\n";
    yaml.insert(yaml.find(anchor), storage_lines);
    return yaml;
}

void GatewayProcesses::start(std::size_t count, const std::string& gateway_lines, const std::string& extra) {
    const auto s3 = test_s3_options();
    const std::string schema = fresh_schema();
    auto pool = new_test_pg_pool(schema, 1);  // creates the schema and its tables
    ASSERT_TRUE(pool);
    db_url = env("DATABASE_URL");
    db_url += (db_url.find('?') == std::string::npos ? "?" : "&") + std::string("options=-csearch_path%3D") + schema;
    const std::string storage = "  backend: s3\n  s3:\n    endpoint: " + s3.endpoint + "\n    region: " + s3.region +
                                "\n    bucket: " + s3.bucket + "\n    prefix: " + fresh_prefix() +
                                "\n  metadata: postgres\n  postgres:\n    url: " + db_url + "\n    pool_size: 4\n";
    // The keys come from the environment, as an operator keeps them out of the file.
    setenv("QUENLOW_S3_ACCESS_KEY", s3.access_key.c_str(), 1);
    setenv("QUENLOW_S3_SECRET_KEY", s3.secret_key.c_str(), 1);
    for (std::size_t i = 0; i < count; ++i) {
        gw.push_back(std::make_unique<apptest::Quenlow>());
        std::string yaml = with_storage(*gw.back(), storage, extra, gateway_lines, mode);
        const std::string tracker = "tracker:\n  enabled: true\n";
        yaml.insert(yaml.find(tracker) + tracker.size(), tracker_lines);
        gw.back()->start(yaml);
    }
    for (auto& q : gw) ASSERT_TRUE(q->wait_for_port(q->gateway_port)) << q->log();
}

void GatewayProcesses::add_session(const std::string& token, const std::string& owner) {
    pqxx::connection c(db_url);
    pqxx::work w(c);
    // The table holds the SHA-256 of the token, while the client sends the token itself; the row
    // goes straight into the database all gateways share, so any of them accepts it.
    w.exec_params("INSERT INTO sessions (token, pubkey, expires_at) VALUES ($1, $2, now() + interval '1 day')",
                  crypto::sha256_hex(token), owner);
    w.commit();
}

std::string GatewayProcesses::url(const apptest::Quenlow& q, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(q.gateway_port) + path;
}

}  // namespace storage_test
