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
    auto [out, status] = run_command(std::string(QUENLOW_BINARY) + " -check-config -config " + path + " 2>" + err);
    return {status, out, testsupport::read_file(err)};
}

TEST(CheckConfig, ShippedFileIsValidAndItsEffectiveSettingsReadBack) {
    testsupport::TempDir dir;
    auto r = check(dir, testsupport::read_file(std::string(QUENLOW_SOURCE_DIR) + "/configs/config.yaml"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("is valid"), std::string::npos) << r.err;
    // The printed settings are themselves a configuration with the same effect.
    auto again = config::ParseConfig(r.out);
    ASSERT_TRUE(again) << again.error().message() << "\n" << r.out;
    EXPECT_EQ(config::EffectiveYAML(*again), r.out);
    EXPECT_EQ(again->gateway.port, 9876);
    EXPECT_EQ(again->gateway.limits.body_timeout, std::chrono::seconds(60));
}

TEST(CheckConfig, MistakesAreNamedAndExitOne) {
    const std::string base = "mode: gateway-only\n"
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
        {"port", base + "gateway:\n  enabled: true\n  port: 70000\n  max_upload_size: 10MB\n", "gateway.port: 70000 is not a port"},
        {"upload size", base + "gateway:\n  enabled: true\n  port: 1\n  max_upload_size: 10 parsecs\n",
         "gateway.max_upload_size: unknown unit: parsecs"},
        {"no upload size", base + "gateway:\n  enabled: true\n  port: 1\n", "gateway.max_upload_size: empty size string"},
        {"proxy range", base + gw + "  trusted_proxies: [10.0.0.0/33]\n", "invalid trusted proxy range: 10.0.0.0/33"},
        {"public url", base + gw + "  public_url: files.example.org\n", "gateway.public_url: files.example.org is not"},
        {"mode", "mode: everything\n" + gw, "mode: unknown run mode everything"},
        {"chunk size", "mode: gateway-only\n" + gw + "storage:\n  metadata_db: m.db\n  blob_storage: b\n  chunk_storage: c\n",
         "storage.chunk_size: must be a positive number"},
        {"key", base + gw + "nostr:\n  private_key: abc\n", "nostr.private_key: not a secret key"},
        {"relay", base + gw + "nostr:\n  relays: [https://relay.example]\n", "nostr.relays: https://relay.example is not"},
        {"admin key", base + gw + "admin:\n  pubkeys: [npub1abc]\n", "admin.pubkeys: npub1abc is not"},
        {"wrong type", base + "gateway:\n  port: [1, 2]\n", "Failed to load configuration: failed to parse config file"},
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
    auto masked = check(dir, base + gw + "nostr:\n  private_key: " + secret + "\n");
    EXPECT_EQ(masked.status, 0) << masked.err;
    EXPECT_EQ(masked.out.find(secret), std::string::npos);
    EXPECT_NE(masked.out.find("private_key: (set, hidden)"), std::string::npos) << masked.out;
}

}  // namespace
