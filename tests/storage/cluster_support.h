// The object store and PostgreSQL the cluster tests run against, named by the environment
// that scripts/test-cluster.sh writes (S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION,
// S3_BUCKET; DATABASE_URL). Without it the tests that need them skip.
#pragma once

#include <memory>
#include <string>

#include "storage/content_store_s3.h"
#include "storage/file_index.h"
#include "storage/pg_pool.h"
#include "storage/s3_client.h"
#include "storage/session_store.h"

namespace storage_test {

bool HaveS3();
bool HavePostgres();
// REDIS_URL; empty without one.
std::string TestRedisURL();
storage::S3Options TestS3Options();
// A store under a key prefix of its own, so tests see only their own objects.
std::unique_ptr<storage::SweptContentStore> NewTestS3Store(const std::string& prefix);
// A random prefix for NewTestS3Store.
std::string FreshPrefix();
// The URL of DATABASE_URL with the schema as its search path.
std::string TestPgURL(const std::string& schema);
// A pool over a PostgreSQL schema of its own (created empty here), so tests see only their own rows.
std::shared_ptr<storage::PgPool> NewTestPgPool(const std::string& schema, int size = 4);
std::string FreshSchema();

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

}  // namespace storage_test
