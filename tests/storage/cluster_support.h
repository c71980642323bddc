// The object store and PostgreSQL the cluster tests run against, named by the environment
// that scripts/test-cluster.sh writes (S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION,
// S3_BUCKET; DATABASE_URL). Without it the tests that need them skip.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quenlow_process.h"

#include "storage/file_index.h"
#include "storage/postgres/pool.h"
#include "storage/s3/client.h"
#include "storage/s3/content_store.h"
#include "storage/session_store.h"

namespace storage_test {

bool have_s3();
bool have_postgres();
// REDIS_URL; empty without one.
std::string test_redis_url();
storage::S3Options test_s3_options();
// A store under a key prefix of its own, so tests see only their own objects.
std::unique_ptr<storage::SweptContentStore> new_test_s3_store(const std::string& prefix);
// A random prefix for NewTestS3Store.
std::string fresh_prefix();
// The URL of DATABASE_URL with the schema as its search path.
std::string test_pg_url(const std::string& schema);
// A pool over a PostgreSQL schema of its own (created empty here), so tests see only their own rows.
std::shared_ptr<storage::PgPool> new_test_pg_pool(const std::string& schema, int size = 4);
std::string fresh_schema();

// A redis-server of a test's own on a free port, for tests that stop and start it; no
// persistence. started() is false when redis-server is not installed or did not come up.
class PrivateRedis {
public:
    PrivateRedis();
    ~PrivateRedis();
    PrivateRedis(const PrivateRedis&) = delete;
    PrivateRedis& operator=(const PrivateRedis&) = delete;
    bool start();  // on the same port as before
    void stop();
    bool started() const { return pid_ > 0; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    int pid_ = -1;
};

// The process's configuration with the storage section's content and metadata lines replaced
// by storage_lines (indented by two spaces), gateway_lines added to its gateway section and
// top-level sections appended; chunks of chunk_size and uploads up to 1 GB.
std::string with_storage(apptest::Quenlow& q, const std::string& storage_lines, const std::string& extra = "",
                         const std::string& gateway_lines = "", const std::string& mode = "gateway-only",
                         int64_t chunk_size = 1 << 20);

// Gateway processes started from the built binary over one fresh prefix of the bucket and one
// fresh schema of the database, as several hosts of one deployment run.
class GatewayProcesses {
public:
    // Starts count processes and waits for their ports; gateway_lines go into each gateway
    // section. Fails the test (fatally) when one does not start.
    // extra is appended as top-level sections.
    void start(std::size_t count, const std::string& gateway_lines = "", const std::string& extra = "");
    // A session of owner under the bearer token, as a login makes it.
    void add_session(const std::string& token, const std::string& owner);
    static std::string url(const apptest::Quenlow& q, const std::string& path);

    std::string mode = "gateway-only";  // "unified" runs the tracker too
    std::string tracker_lines;          // more of the tracker section
    std::vector<std::unique_ptr<apptest::Quenlow>> gw;
    std::string db_url;  // the database with the fresh schema first on the search path
};

}  // namespace storage_test
