// quenlow -check-config on the shipped file and on files with one mistake each.
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "fs_fixtures.h"
#include "quenlow_process.h"

namespace {

using apptest::run_command;

struct Checked {
    int status;
    std::string out, err;
};

Checked check(const testsupport::TempDir& dir, const std::string& yaml) {
    const std::string path = dir.sub("config.yaml"), err = dir.sub("err.txt");
    std::ofstream(path) << yaml;
    auto [out, status] = run_command(std::string(QUENLOW_BINARY) + " -check-config -v -config " + path + " 2>" + err);
    return {status, out, testsupport::read_file(err)};
}

TEST(CheckConfig, ShippedFileIsValidAndItsEffectiveSettingsReadBack) {
    testsupport::TempDir dir;
    auto r = check(dir, testsupport::read_file(std::string(QUENLOW_SOURCE_DIR) + "/configs/config.yaml"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("is valid"), std::string::npos) << r.err;
    // Every key of the shipped file is one a setting reads.
    EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    // The printed settings are themselves a configuration with the same effect.
    auto again = config::parse_config(r.out);
    ASSERT_TRUE(again) << again.error().message() << "\n" << r.out;
    EXPECT_EQ(config::effective_yaml(*again), r.out);
    EXPECT_EQ(again->gateway.port, 9876);
    EXPECT_EQ(again->gateway.limits.body_timeout, std::chrono::seconds(60));
}

// Content on an object store: no local content directories are needed.
const std::string kS3Storage =
    "storage:\n  chunk_size: 4096\n  metadata_db: d/m.db\n  backend: s3\n  s3:\n"
    "    endpoint: http://127.0.0.1:7480\n    bucket: files\n";

TEST(CheckConfig, MistakesAreNamedAndExitOne) {
    const std::string base =
        "mode: gateway-only\n"
        "storage:\n  chunk_size: 4096\n  metadata_db: d/m.db\n  blob_storage: d/b\n  chunk_storage: d/c\n";
    const std::string gw = "gateway:\n  enabled: true\n  port: 9876\n  max_upload_size: 10MB\n";
    const std::string secret = std::string(63, '1') + "7";
    struct Case {
        const char* name;
        std::string yaml;
        std::string message;  // "" for a valid file
    };
    const Case cases[] = {
        {"valid", base + gw, ""},
        {"port", base + "gateway:\n  enabled: true\n  port: 70000\n  max_upload_size: 10MB\n",
         "gateway.port: 70000 is not a port"},
        {"upload size", base + "gateway:\n  enabled: true\n  port: 1\n  max_upload_size: 10 parsecs\n",
         "gateway.max_upload_size: unknown unit: parsecs"},
        {"no upload size", base + "gateway:\n  enabled: true\n  port: 1\n",
         "gateway.max_upload_size: empty size string"},
        {"proxy range", base + gw + "  trusted_proxies: [10.0.0.0/33]\n", "invalid trusted proxy range: 10.0.0.0/33"},
        {"public url", base + gw + "  public_url: files.example.org\n", "gateway.public_url: files.example.org is not"},
        {"mode", "mode: everything\n" + gw, "mode: unknown run mode everything"},
        {"chunk size",
         "mode: gateway-only\n" + gw + "storage:\n  metadata_db: m.db\n  blob_storage: b\n  chunk_storage: c\n",
         "storage.chunk_size: must be a positive number"},
        {"key", base + gw + "nostr:\n  private_key: abc\n", "nostr.private_key: not a secret key"},
        {"relay", base + gw + "nostr:\n  relays: [https://relay.example]\n",
         "nostr.relays: https://relay.example is not"},
        {"admin key", base + gw + "admin:\n  pubkeys: [npub1abc]\n", "admin.pubkeys: npub1abc is not"},
        {"admin npub",
         base + gw + "admin:\n  pubkeys: [npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6]\n", ""},
        {"wrong type", base + "gateway:\n  port: [1, 2]\n",
         "Failed to load configuration: failed to parse config file"},
        {"backend", base + "  backend: tape\n" + gw, "storage.backend: unknown backend tape"},
        {"s3 without keys", "mode: gateway-only\n" + gw + kS3Storage,
         "storage.s3.secret_key: empty (or set QUENLOW_S3_SECRET_KEY)"},
        {"s3 endpoint",
         "mode: gateway-only\n" + gw + kS3Storage + "    endpoint: rgw:7480\n    secret_key: k\n    access_key: a\n",
         "storage.s3.endpoint: rgw:7480 is not an http or https URL"},
        {"s3 complete", "mode: gateway-only\n" + gw + kS3Storage + "    secret_key: k\n    access_key: a\n", ""},
        {"s3 copy part",
         "mode: gateway-only\n" + gw + kS3Storage + "    secret_key: k\n    access_key: a\n    copy_part_size: 1000\n",
         "storage.s3.copy_part_size: 1000 is outside 5 MiB to 5 GiB"},
        {"metadata",
         "mode: gateway-only\n" + gw + kS3Storage + "    secret_key: k\n    access_key: a\n  metadata: mysql\n",
         "storage.metadata: unknown metadata store mysql"},
        {"postgres url", base + "  metadata: postgres\n" + gw,
         "storage.postgres.url: empty (or set QUENLOW_POSTGRES_URL)"},
        {"redis", base + gw + "cluster:\n  redis_url: http://u:pw@cache:6379\n",
         "cluster.redis_url: http://u:***@cache:6379 is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        auto r = check(dir, c.yaml);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }

    testsupport::TempDir dir;
    // A misspelt key is named in full, and the settings are printed only with -v.
    const std::string path = dir.sub("typo.yaml"), err = dir.sub("typo.txt");
    std::ofstream(path) << base + gw + "nostr:\n  publish_nip53: true\n";
    auto [quiet, status] = run_command(std::string(QUENLOW_BINARY) + " -check-config -config " + path + " 2>" + err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(quiet, "");
    EXPECT_NE(testsupport::read_file(err).find("warning: unknown configuration key nostr.publish_nip53"),
              std::string::npos)
        << testsupport::read_file(err);

    auto masked = check(dir, base + gw + "nostr:\n  private_key: " + secret + "\n");
    EXPECT_EQ(masked.status, 0) << masked.err;
    EXPECT_EQ(masked.out.find(secret), std::string::npos);
    EXPECT_NE(masked.out.find("private_key: (set, hidden)"), std::string::npos) << masked.out;

    // Secrets of the shared services: the S3 secret key and the passwords in connection URLs.
    auto services =
        check(dir, "mode: gateway-only\n" + gw + kS3Storage + "    access_key: AK\n    secret_key: SK-" + secret +
                       "\n  metadata: postgres\n  postgres:\n    url: postgresql://gw:PGPW" + secret +
                       "@db:5432/q\ncluster:\n  redis_url: redis://:RDPW" + secret + "@cache:6379/0\n");
    EXPECT_EQ(services.status, 0) << services.err;
    EXPECT_EQ(services.out.find(secret), std::string::npos) << services.out;
    EXPECT_NE(services.out.find("secret_key: (set, hidden)"), std::string::npos) << services.out;
    EXPECT_NE(services.out.find("url: postgresql://gw:***@db:5432/q"), std::string::npos) << services.out;
    EXPECT_NE(services.out.find("redis_url: redis://:***@cache:6379/0"), std::string::npos) << services.out;
    auto again = config::parse_config(services.out);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->storage.backend, "s3");
    EXPECT_EQ(again->storage.s3.bucket, "files");
    EXPECT_TRUE(again->storage.s3.path_style);
}

TEST(CheckConfig, ServiceSecretsComeFromTheEnvironment) {
    testsupport::TempDir dir;
    const std::string path = dir.sub("config.yaml"), err = dir.sub("err.txt");
    std::ofstream(path) << "mode: gateway-only\ngateway:\n  enabled: true\n  port: 9876\n  max_upload_size: 10MB\n" +
                               kS3Storage + "  metadata: postgres\n";
    auto [out, status] = run_command(
        "QUENLOW_S3_ACCESS_KEY=AK QUENLOW_S3_SECRET_KEY=envsecret "
        "QUENLOW_POSTGRES_URL='host=db password=envpw dbname=q' "
        "QUENLOW_REDIS_URL=redis://cache:6379 " +
        std::string(QUENLOW_BINARY) + " -check-config -v -config " + path + " 2>" + err);
    EXPECT_EQ(status, 0) << testsupport::read_file(err);
    EXPECT_EQ(out.find("envsecret"), std::string::npos) << out;
    EXPECT_EQ(out.find("envpw"), std::string::npos) << out;
    EXPECT_NE(out.find("access_key: AK"), std::string::npos) << out;
    EXPECT_NE(out.find("url: host=db password=*** dbname=q"), std::string::npos) << out;
    EXPECT_NE(out.find("redis_url: redis://cache:6379"), std::string::npos) << out;
}

}  // namespace
