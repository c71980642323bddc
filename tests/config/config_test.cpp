/*
 * Checks how YAML text becomes a Config, how size and duration strings are read, and what the
 * accessors work out from the fields. The load cases write their text to a temporary file and send
 * it through LoadConfig, then either inspect the result or look for a part of the error. Defaults
 * are filled in during loading, so these cases also fix which values count as unset. The size and
 * duration tables call their parsers directly, and the accessor tests mostly change a Config in
 * memory without loading anything.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;
using config::Config;

// Keeps a config file on disk for as long as the object lives, so it has to outlive the LoadConfig
// call that reads its path.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        // The process ID keeps test programs that run side by side apart, and the counter
        // separates the files within one program.
        path_ = std::filesystem::temp_directory_path() /
                ("quenlow_config_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".yaml");
        // Binary mode writes the text unchanged. The unnamed stream closes at the end of the
        // statement, so the file is complete when the constructor returns.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// The file is deleted on return, so this suits tests that do not need its path. Those that check
// the path in an error message hold a TempFile themselves.
util::Result<Config> load_text(const std::string& yaml) {
    TempFile f(yaml);
    return config::LoadConfig(f.path());
}

// One row of the load table. A row sets either check or error_contains, and the presence of check
// decides which way the test goes.
struct LoadCase {
    const char* name;
    std::string yaml;
    std::function<void(const Config&)> check;  // empty when loading must fail
    const char* error_contains = "";
};

// Has no setup of its own; it only ties the LoadCase rows to the test body.
class LoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, Loads) {
    const auto& tc = GetParam();
    TempFile f(tc.yaml);
    auto cfg = config::LoadConfig(f.path());
    // A row that passes nullptr for check leaves the std::function empty, which reads as false
    // here.
    if (!tc.check) {
        ASSERT_FALSE(cfg.ok());
        const std::string prefix = "failed to parse config file " + f.path() + ": ";
        // rfind with position 0 can match only at the very start, so this tests for a prefix
        // without searching the rest of the message.
        EXPECT_EQ(cfg.error().message().rfind(prefix, 0), 0u) << cfg.error().message();
        EXPECT_TRUE(cfg.error().contains(tc.error_contains)) << cfg.error().message();
        // There is no Config to look at after a failed load, so the success checks below must not
        // be reached.
        return;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    tc.check(*cfg);
}

// EXPECT_EQ cannot work out a type from a bare pair of braces, so the empty list needs a name.
const std::vector<std::string> kNoList;

// The last argument turns a row's name into the test's name, so names must be unique and use only
// letters, digits and underscores. Failing rows name the key by its full path, such as
// "gateway.port". Keys are matched by exact case: in the row for unknown keys, "Port: nonsense" is
// skipped and port stays 80.
INSTANTIATE_TEST_SUITE_P(
    Config, LoadTest,
    testing::Values(
        LoadCase{"gateway_only_gets_defaults", "mode: gateway-only\ngateway:\n  enabled: true\n  port: 9000\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.mode, "gateway-only");
                     EXPECT_TRUE(c.gateway.enabled);
                     EXPECT_EQ(c.gateway.port, 9000);
                     // The text sets only the mode and the gateway, so the values from here on are
                     // defaults filled in by the load.
                     EXPECT_EQ(c.branding.site_name, "Quenlow");
                     EXPECT_EQ(c.branding.description, "Decentralized file sharing gateway");
                     EXPECT_EQ(c.transcoding.concurrent_jobs, 2);
                     EXPECT_EQ(c.transcoding.max_cpu_percent, 80);
                     EXPECT_EQ(c.transcoding.nice_level, 10);
                     EXPECT_EQ(c.transcoding.work_dir, "./data/transcoded");
                     // Sizes stay as text in the Config; turning them into bytes is a separate
                     // step that can fail.
                     EXPECT_EQ(c.transcoding.min_file_size, "50MB");
                     EXPECT_EQ(c.nostr.thumbnails_dir, "data/thumbnails");
                     // Relays are filled in only when publishing is switched on, so both lists
                     // stay empty here.
                     EXPECT_EQ(c.nostr.relays, kNoList);
                     EXPECT_EQ(c.nostr.video_relays, kNoList);
                 }},
        LoadCase{"nip71_fills_both_relay_lists", "nostr:\n  publish_nip71: true\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.nostr.relays.size(), 3u);
                     EXPECT_EQ(c.nostr.relays, config::default_relays());
                     // The video list is copied from the relays after these got their defaults; in
                     // the other order it would stay empty.
                     EXPECT_EQ(c.nostr.video_relays, c.nostr.relays);
                 }},
        LoadCase{"nip35_fills_relays_only", "nostr:\n  publish_nip35: yes\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.nostr.relays, config::default_relays());
                     // NIP-35 publishing needs the general relays only, so the video list is left
                     // alone.
                     EXPECT_EQ(c.nostr.video_relays, kNoList);
                 }},
        LoadCase{"nip71_video_relays_copy_configured_relays",
                 "nostr:\n  publish_nip71: on\n  relays: [wss://a.example]\n",
                 [](const Config& c) {
                     // A configured list is kept as it is, not joined with the defaults, and the
                     // video list then copies that one entry.
                     EXPECT_EQ(c.nostr.relays, std::vector<std::string>{"wss://a.example"});
                     EXPECT_EQ(c.nostr.video_relays, c.nostr.relays);
                 }},
        LoadCase{"zero_transcoding_values_read_back_as_defaults",
                 "transcoding:\n  nice_level: 0\n  concurrent_jobs: 0\n  max_cpu_percent: 0\n",
                 [](const Config& c) {
                     // Zero cannot be told from a missing key, so it is replaced. A nice level of
                     // 0 therefore cannot be set in the file, while a negative one can.
                     EXPECT_EQ(c.transcoding.nice_level, 10);
                     EXPECT_EQ(c.transcoding.concurrent_jobs, 2);
                     EXPECT_EQ(c.transcoding.max_cpu_percent, 80);
                 }},
        LoadCase{"negative_transcoding_values_kept", "transcoding:\n  nice_level: -5\n",
                 [](const Config& c) { EXPECT_EQ(c.transcoding.nice_level, -5); }},
        LoadCase{"durations_text_and_integer_agree",
                 "dht:\n  announce_interval: 90s\n  cleanup_interval: 90000000000\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.dht.announce_interval, 90s);
                     // A bare integer counts nanoseconds: 90000000000 / 1000000000 = 90 seconds,
                     // the same as the text "90s".
                     EXPECT_EQ(c.dht.cleanup_interval, 90s);
                 }},
        LoadCase{"sweeper_settings_and_their_defaults", "storage:\n  removal_grace: 90s\n  sweep_interval: 0s\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.storage.removal_grace, 90s);
                     EXPECT_EQ(c.storage.staging_grace, 1h);
                     // An interval of 0s counts as unset and becomes five minutes, so zero does
                     // not switch the sweeper off.
                     EXPECT_EQ(c.storage.sweep_interval, 5min);
                 }},
        LoadCase{"yaml11_booleans",
                 "gateway: {enabled: yes}\nblossom_server: {enabled: on}\ndht: {enabled: off}\n"
                 "tracker: {enabled: True}\nadmin: {enabled: n}\n",
                 [](const Config& c) {
                     // These sections use yes, on, off, True and n, so the loader has to take the
                     // YAML 1.1 spellings and not just true and false.
                     EXPECT_TRUE(c.gateway.enabled);
                     EXPECT_TRUE(c.blossom_server.enabled);
                     EXPECT_FALSE(c.dht.enabled);
                     EXPECT_TRUE(c.tracker.enabled);
                     EXPECT_FALSE(c.admin.enabled);
                 }},
        LoadCase{"unknown_keys_ignored", "surprise: 1\ngateway:\n  port: 80\n  extra: [1, 2]\n  Port: nonsense\n",
                 [](const Config& c) { EXPECT_EQ(c.gateway.port, 80); }},
        LoadCase{"nested_sections_and_lists",
                 "storage:\n  chunk_size: 2097152\n  blob_threshold: 0\n  strategy:\n    small_files: blob\n"
                 "rate_limiting:\n  download:\n    requests_per_second: 2.5\n    burst_size: 7\n"
                 "transcoding:\n  qualities:\n    - {name: 720p, width: 1280, height: 720, bitrate: 2M}\n"
                 "blossom_server:\n  rate_limit: {requests_per_minute: 60, burst_size: 3}\n"
                 "  require_auth: true\n  public_url: https://cdn.example\n"
                 "proxy: {cache_max_age: 1h30m, cache_max_bytes: 1048576, stream_threshold: 4096}\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.storage.chunk_size, 2097152);
                     EXPECT_EQ(c.storage.strategy.small_files, "blob");
                     EXPECT_DOUBLE_EQ(c.rate_limiting.download.requests_per_second, 2.5);
                     EXPECT_EQ(c.rate_limiting.download.burst_size, 7);
                     ASSERT_EQ(c.transcoding.qualities.size(), 1u);
                     EXPECT_EQ(c.transcoding.qualities[0].name, "720p");
                     EXPECT_EQ(c.transcoding.qualities[0].height, 720);
                     EXPECT_EQ(c.blossom_server.rate_limit.requests_per_minute, 60);
                     // The units add up: 1h30m is 60 + 30 = 90 minutes.
                     EXPECT_EQ(c.proxy.cache_max_age, 90min);
                     EXPECT_TRUE(c.blossom_server.require_auth);
                     EXPECT_EQ(c.blossom_server.public_url, "https://cdn.example");
                     EXPECT_EQ(c.proxy.cache_max_bytes, 1048576);
                     EXPECT_EQ(c.proxy.stream_threshold, 4096);
                 }},
        LoadCase{"numbers_into_text_fields_kept_as_written", "branding:\n  logo_width: 120\n  site_name: 007\n",
                 [](const Config& c) {
                     EXPECT_EQ(c.branding.logo_width, "120");
                     // A text field takes the scalar as it was written. Going through a number
                     // first would turn 007 into 7.
                     EXPECT_EQ(c.branding.site_name, "007");
                 }},
        LoadCase{"null_values_keep_zero", "gateway:\n  port:\n  max_upload_size: ~\ntracker:\n",
                 [](const Config& c) {
                     // A key with no value, or with ~, leaves the field as it was. The port has no
                     // default at this point, so it stays 0.
                     EXPECT_EQ(c.gateway.port, 0);
                     EXPECT_EQ(c.gateway.max_upload_size, "");
                 }},
        LoadCase{"empty_file_gives_defaults", "",
                 [](const Config& c) {
                     // An empty file is a valid config, not an error, and still goes through the
                     // step that fills in defaults.
                     EXPECT_EQ(c.mode, "unified");
                     EXPECT_EQ(c.branding.site_name, "Quenlow");
                     EXPECT_FALSE(c.gateway.enabled);
                 }},
        LoadCase{"comments_only_gives_defaults", "# nothing here\n  # still nothing\n",
                 [](const Config& c) { EXPECT_EQ(c.mode, "unified"); }},
        LoadCase{"public_url_and_trusted_proxies",
                 "gateway:\n  public_url: https://files.example.com//\n  trusted_proxies: [10.0.0.0/8]\n",
                 [](const Config& c) {
                     // Both slashes at the end are dropped, so a path starting with a slash can be
                     // appended to the result.
                     EXPECT_EQ(c.public_url(), "https://files.example.com");
                     // A configured list replaces the loopback defaults, so they are gone unless
                     // it names them too.
                     EXPECT_EQ(c.gateway.trusted_proxies, std::vector<std::string>{"10.0.0.0/8"});
                 }},
        LoadCase{"trusted_proxies_default_when_empty", "gateway:\n  port: 81\n  trusted_proxies: []\n",
                 [](const Config& c) {
                     // An empty list counts as unset and gets the loopback ranges, so writing []
                     // does not mean trusting no proxy.
                     EXPECT_EQ(c.gateway.trusted_proxies, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
                     // Without a configured public URL the address is built from localhost and the
                     // gateway's port.
                     EXPECT_EQ(c.public_url(), "http://localhost:81");
                 }},
        LoadCase{"port_as_text_fails", "gateway:\n  port: abc\n", nullptr, "gateway.port"},
        LoadCase{"quoted_number_for_int_fails", "gateway:\n  port: \"8080\"\n", nullptr, "gateway.port"},
        LoadCase{"float_for_int_fails", "storage:\n  chunk_size: 1.5\n", nullptr, "storage.chunk_size"},
        LoadCase{"int_overflow_fails", "storage:\n  chunk_size: 99999999999999999999\n", nullptr, "storage.chunk_size"},
        LoadCase{"bad_bool_fails", "gateway:\n  enabled: maybe\n", nullptr, "gateway.enabled"},
        LoadCase{"mapping_for_scalar_fails", "mode:\n  a: b\n", nullptr, "mode"},
        LoadCase{"scalar_for_section_fails", "gateway: 5\n", nullptr, "gateway"},
        LoadCase{"scalar_for_list_fails", "dht:\n  bootstrap_nodes: host:1\n", nullptr, "dht.bootstrap_nodes"},
        LoadCase{"mapping_in_text_list_fails", "torrent:\n  trackers:\n    - {a: b}\n", nullptr, "torrent.trackers"},
        LoadCase{"bad_duration_fails", "dht:\n  announce_interval: soon\n", nullptr, "time: invalid duration \"soon\""},
        LoadCase{"bare_number_duration_text_fails", "tracker:\n  peer_timeout: \"45\"\n", nullptr, "missing unit"},
        LoadCase{"top_level_list_fails", "- a\n- b\n", nullptr, "mapping"},
        LoadCase{"malformed_yaml_fails", "gateway:\n  port: [1, 2\n", nullptr, "yaml-cpp"},
        LoadCase{"bad_indentation_fails", "gateway:\n  port: 1\n bad: 2\n", nullptr, "yaml-cpp"}),
    [](const testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

// A file that cannot be read gets a different prefix from one that cannot be parsed, and the
// underlying error stays attached as its cause.
TEST(LoadConfig, MissingFileIsReadError) {
    const std::string path = "/nonexistent/quenlow/config.yaml";
    auto cfg = config::LoadConfig(path);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message().rfind("failed to read config file " + path + ": ", 0), 0u) << cfg.error().message();
    ASSERT_NE(cfg.error().cause(), nullptr);
}

// On Linux a directory can often be opened for reading and fails only at the read itself, so the
// loader must notice both kinds of failure.
TEST(LoadConfig, DirectoryIsReadError) {
    auto cfg = config::LoadConfig(std::filesystem::temp_directory_path().string());
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().contains("failed to read config file")) << cfg.error().message();
}

// These numbers repeat the shipped file, so a change to configs/config.yaml has to be made here as
// well.
TEST(LoadConfig, ShippedConfigLoads) {
    auto cfg = config::LoadConfig(std::string(QUENLOW_SOURCE_DIR) + "/configs/config.yaml");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->mode, "unified");
    EXPECT_EQ(cfg->gateway.port, 9876);
    // Units are powers of 1024: 10 * 1073741824 = 10737418240.
    EXPECT_EQ(cfg->GetMaxUploadSizeBytes().value(), 10737418240);
    EXPECT_EQ(cfg->blossom_server.port, 8081);
    EXPECT_EQ(cfg->dht.port, 6882);
    EXPECT_EQ(cfg->dht.bootstrap_nodes.size(), 3u);
    EXPECT_EQ(cfg->dht.announce_interval, 30min);
    EXPECT_EQ(cfg->GetChunkSize(), 2097152);
    EXPECT_EQ(cfg->GetBlobThreshold(), 1048576);
    EXPECT_EQ(cfg->tracker.peer_timeout, 45min);
    // A service counts as enabled when both the mode and its own section allow it; unified mode
    // allows these three.
    EXPECT_TRUE(cfg->IsServiceEnabled("gateway"));
    EXPECT_TRUE(cfg->IsServiceEnabled("blossom"));
    EXPECT_TRUE(cfg->IsServiceEnabled("dht"));
    EXPECT_FALSE(cfg->transcoding.enabled);
}

// When error is set, bytes is not looked at, and the failing rows just put 0 there.
struct SizeCase {
    const char* text;
    int64_t bytes;
    const char* error;  // nullptr when parsing succeeds
};

// A size is a whole number and a unit, which must be all capitals or all small letters: "2gb"
// passes, "2Gb" does not. Reading stops at the first character that is no digit, so "1.5GB"
// reports the unit ".5GB". The limit is that of int64: 8388607TB fits, while 8388608TB is 2^23 *
// 2^40 = 2^63, one too many.
TEST(ParseSize, Table) {
    const SizeCase cases[] = {
        {"2GB", 2147483648, nullptr},
        {"2gb", 2147483648, nullptr},
        {"2G", 2147483648, nullptr},
        {"10 MB", 10485760, nullptr},
        {" 10MB", 10485760, nullptr},
        {"\t10\tMB trailing words", 10485760, nullptr},
        {"-1MB", -1048576, nullptr},
        {"+3k", 3072, nullptr},
        {"7B", 7, nullptr},
        {"7b", 7, nullptr},
        {"1TB", 1099511627776, nullptr},
        {"0KB", 0, nullptr},
        {"8388607TB", 9223370937343148032, nullptr},
        {"9223372036854775807B", 9223372036854775807, nullptr},
        {"-9223372036854775808B", INT64_MIN, nullptr},
        {"", 0, "empty size string"},
        {"512", 0, "invalid size format: 512"},
        {"   ", 0, "invalid size format:    "},
        {"MB", 0, "invalid size format: MB"},
        {"-MB", 0, "invalid size format: -MB"},
        {"9223372036854775808B", 0, "invalid size format: 9223372036854775808B"},
        {"8388608TB", 0, "invalid size format: 8388608TB"},
        {"-8388609TB", 0, "invalid size format: -8388609TB"},
        {"2Gb", 0, "unknown unit: Gb"},
        {"1.5GB", 0, "unknown unit: .5GB"},
        {"1kB", 0, "unknown unit: kB"},
        {"1KiB", 0, "unknown unit: KiB"},
        {"1Mb", 0, "unknown unit: Mb"},
    };
    for (const auto& tc : cases) {
        auto r = config::parseSize(tc.text);
        if (tc.error) {
            ASSERT_FALSE(r.ok()) << tc.text;
            // The whole message is compared, so it must quote the input unchanged, spaces
            // included.
            EXPECT_EQ(r.error().message(), tc.error) << tc.text;
        } else {
            ASSERT_TRUE(r.ok()) << tc.text << ": " << r.error().message();
            EXPECT_EQ(*r, tc.bytes) << tc.text;
        }
    }
}

// As in the size table, the value counts only when error is nullptr.
struct DurationCase {
    const char* text;
    std::chrono::nanoseconds value;
    const char* error;
};

// One optional sign comes first, then number and unit pairs that are added up. Only zero may go
// without a unit. The micro sign has two UTF-8 spellings, and both are read like "us". The largest
// value is 2^63 - 1 nanoseconds; one nanosecond more fits only with a minus sign, as the rows
// ending in 807s and 808s show.
TEST(ParseDuration, Table) {
    const DurationCase cases[] = {
        {"0", 0ns, nullptr},
        {"-0", 0ns, nullptr},
        {"300ms", 300ms, nullptr},
        {"1h30m", 90min, nullptr},
        {"1.5s", 1500ms, nullptr},
        {".5s", 500ms, nullptr},
        {"1.s", 1s, nullptr},
        {"-2m", -2min, nullptr},
        {"+5s", 5s, nullptr},
        {"2us", 2us, nullptr},
        {"2\xC2\xB5s", 2us, nullptr},
        {"2\xCE\xBCs", 2us, nullptr},
        {"7ns", 7ns, nullptr},
        {"1h1m1s1ms", 1h + 1min + 1s + 1ms, nullptr},
        {"2562047h47m16.854775807s", std::chrono::nanoseconds{INT64_MAX}, nullptr},
        {"-2562047h47m16.854775808s", std::chrono::nanoseconds{INT64_MIN}, nullptr},
        {"", 0ns, "time: invalid duration \"\""},
        {"-", 0ns, "time: invalid duration \"-\""},
        {"5", 0ns, "time: missing unit in duration \"5\""},
        {"1h5", 0ns, "time: missing unit in duration \"1h5\""},
        {"5x", 0ns, "time: unknown unit \"x\" in duration \"5x\""},
        {"5 s", 0ns, "time: unknown unit \" s\" in duration \"5 s\""},
        {".s", 0ns, "time: invalid duration \".s\""},
        {"s", 0ns, "time: invalid duration \"s\""},
        {"2562047h47m16.854775808s", 0ns, "time: invalid duration \"2562047h47m16.854775808s\""},
        {"9999999999999999999ns", 0ns, "time: invalid duration \"9999999999999999999ns\""},
    };
    for (const auto& tc : cases) {
        auto r = config::parse_duration(tc.text);
        if (tc.error) {
            ASSERT_FALSE(r.ok()) << tc.text;
            EXPECT_EQ(r.error().message(), tc.error) << tc.text;
        } else {
            ASSERT_TRUE(r.ok()) << tc.text << ": " << r.error().message();
            // Comparing counts makes a failure print plain nanosecond numbers.
            EXPECT_EQ(r->count(), tc.value.count()) << tc.text;
        }
    }
}

// An integer without quotes is a count of nanoseconds, while the same digits in quotes are
// duration text and fail for want of a unit. The -1 is kept, since only zero is replaced by a
// default.
TEST(ParseDuration, YamlIntegerCountsNanoseconds) {
    auto cfg = load_text("dht:\n  announce_interval: 1500\n  cleanup_interval: -1\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->dht.announce_interval, 1500ns);
    EXPECT_EQ(cfg->dht.cleanup_interval, -1ns);
}

TEST(ConfigAccessors, SizesAndStorageLimit) {
    Config c;
    // The limit of 10 GB is there even in a Config that was never loaded.
    EXPECT_EQ(c.GetDefaultUserStorageLimitBytes().value(), 10737418240);
    c.admin.default_user_storage_limit = "5GB";
    EXPECT_EQ(c.GetDefaultUserStorageLimitBytes().value(), 5368709120);
    c.admin.default_user_storage_limit = "5";
    // A bad limit comes back as an error, not as the default, so a typing mistake does not quietly
    // become 10 GB.
    EXPECT_EQ(c.GetDefaultUserStorageLimitBytes().error().message(), "invalid size format: 5");

    // Unlike the storage limit, the upload size has no default here, so asking for it while it is
    // empty is an error.
    EXPECT_EQ(c.GetMaxUploadSizeBytes().error().message(), "empty size string");
    c.gateway.max_upload_size = "100MB";
    EXPECT_EQ(c.GetMaxUploadSizeBytes().value(), 104857600);
}

// Each rate and each burst falls back on its own, so one bad value does not throw away the others
// in its section.
TEST(ConfigAccessors, RateLimitDefaults) {
    Config c;
    auto v = c.GetRateLimitValues();
    EXPECT_DOUBLE_EQ(v.UploadRatePerIP, 1.0);
    EXPECT_EQ(v.UploadBurstPerIP, 5);
    EXPECT_DOUBLE_EQ(v.DownloadRate, 50.0);
    EXPECT_EQ(v.DownloadBurst, 100);
    EXPECT_DOUBLE_EQ(v.StreamRatePerFile, 10.0);
    EXPECT_EQ(v.StreamBurstPerFile, 20);

    c.rate_limiting.download.requests_per_second = -3;
    c.rate_limiting.upload.burst_size = -1;
    c.rate_limiting.stream.requests_per_second = 0.5;
    c.rate_limiting.stream.burst_size = 3;
    v = c.GetRateLimitValues();
    // A rate of -3 gives the default 50 and a burst of -1 gives 5, while the valid stream values
    // 0.5 and 3 pass through.
    EXPECT_DOUBLE_EQ(v.DownloadRate, 50.0);
    EXPECT_EQ(v.UploadBurstPerIP, 5);
    EXPECT_DOUBLE_EQ(v.StreamRatePerFile, 0.5);
    EXPECT_EQ(v.StreamBurstPerFile, 3);
}

// The mode is compared by exact case, so "Unified" enables none of these services, and neither
// does an empty mode.
TEST(ConfigAccessors, IsServiceEnabledByMode) {
    struct Row {
        const char* mode;
        bool gateway, blossom, dht;
    };
    const Row rows[] = {
        {"unified", true, true, true},    {"gateway-only", true, false, false}, {"blossom-only", false, true, false},
        {"dht-only", false, false, true}, {"Unified", false, false, false},     {"", false, false, false},
    };
    for (const auto& r : rows) {
        Config c;
        c.mode = r.mode;
        // With all three sections switched on, the mode alone decides the answers that follow.
        c.gateway.enabled = c.blossom_server.enabled = c.dht.enabled = true;
        EXPECT_EQ(c.IsServiceEnabled("gateway"), r.gateway) << r.mode;
        EXPECT_EQ(c.IsServiceEnabled("blossom"), r.blossom) << r.mode;
        EXPECT_EQ(c.IsServiceEnabled("dht"), r.dht) << r.mode;
        EXPECT_FALSE(c.IsServiceEnabled("tracker")) << r.mode;
        // A service switched off in its section stays off in every mode.
        c.gateway.enabled = c.blossom_server.enabled = c.dht.enabled = false;
        EXPECT_FALSE(c.IsServiceEnabled("gateway") || c.IsServiceEnabled("blossom") || c.IsServiceEnabled("dht"))
            << r.mode;
    }
}

}  // namespace
