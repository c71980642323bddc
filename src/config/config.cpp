// Loading, defaults and accessors of the configuration record.
#include "config/config.h"
#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace config {

// In config_yaml.cpp: the typed decoding, without defaults.
util::Result<Config> decode_config_yaml(std::string_view yaml);

namespace {

void fill_defaults(Config& c) {
    if (c.mode.empty()) c.mode = RunMode::unified;
    if (c.branding.site_name.empty()) c.branding.site_name = "Quenlow";
    if (c.branding.description.empty()) c.branding.description = "Decentralized file sharing gateway";
    if (c.nostr.relays.empty() && (c.nostr.publish_nip35 || c.nostr.publish_nip71)) c.nostr.relays = default_relays();
    if (c.nostr.video_relays.empty() && c.nostr.publish_nip71) c.nostr.video_relays = c.nostr.relays;
    if (c.nostr.thumbnails_dir.empty()) c.nostr.thumbnails_dir = "data/thumbnails";
    if (c.transcoding.work_dir.empty()) c.transcoding.work_dir = "./data/transcoded";
    if (c.transcoding.concurrent_jobs == 0) c.transcoding.concurrent_jobs = 2;
    if (c.transcoding.min_file_size.empty()) c.transcoding.min_file_size = "50MB";
    if (c.transcoding.max_cpu_percent == 0) c.transcoding.max_cpu_percent = 80;
    if (c.transcoding.nice_level == 0) c.transcoding.nice_level = 10;
    if (c.streaming.hls_cache_bytes <= 0) c.streaming.hls_cache_bytes = int64_t{2} << 30;
    if (c.gateway.trusted_proxies.empty()) c.gateway.trusted_proxies = {"127.0.0.0/8", "::1/128"};
    using namespace std::chrono_literals;
    auto& l = c.gateway.limits;
    if (l.header_timeout <= 0s) l.header_timeout = 10s;
    if (l.idle_timeout <= 0s) l.idle_timeout = 75s;
    if (l.body_timeout <= 0s) l.body_timeout = 60s;
    if (l.send_timeout <= 0s) l.send_timeout = 60s;
    if (l.max_header_bytes <= 0) l.max_header_bytes = 64 * 1024;
    if (l.max_connections_per_ip <= 0) l.max_connections_per_ip = 1000;
    if (l.max_header_fields <= 0) l.max_header_fields = 100;
    if (l.blocking_queue <= 0) l.blocking_queue = 1024;
    // max_connections and blocking_threads depend on the machine; 0 is resolved at start.
    if (c.storage.backend.empty()) c.storage.backend = ContentBackend::local;
    if (c.storage.metadata.empty()) c.storage.metadata = MetadataStore::sqlite;
    if (c.storage.s3.region.empty()) c.storage.s3.region = "us-east-1";
    if (c.storage.s3.copy_part_size <= 0) c.storage.s3.copy_part_size = int64_t{1} << 30;
    if (c.storage.postgres.pool_size <= 0) c.storage.postgres.pool_size = 8;
    if (c.storage.removal_grace <= 0s) c.storage.removal_grace = 1h;
    if (c.storage.staging_grace <= 0s) c.storage.staging_grace = 1h;
    if (c.storage.sweep_interval <= 0s) c.storage.sweep_interval = 5min;
    if (c.storage.cache.max_bytes.empty()) c.storage.cache.max_bytes = "10GB";
}

util::Result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::Error("open " + path + ": " + std::strerror(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return util::Error("read " + path + ": " + std::strerror(err));
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

const std::vector<std::string>& default_relays() {
    static const std::vector<std::string> kRelays{
        "wss://relay.damus.io",
        "wss://nos.lol",
        "wss://relay.nostr.band",
    };
    return kRelays;
}

util::Result<Config> parse_config(std::string_view yaml) {
    auto cfg = decode_config_yaml(yaml);
    if (!cfg) return cfg.error();
    fill_defaults(*cfg);
    cfg->unknown_keys = unknown_keys(yaml);
    return cfg;
}

util::Result<Config> LoadConfig(const std::string& path) {
    auto data = read_file(path);
    if (!data) return util::wrap("failed to read config file " + path, data.error());
    auto cfg = parse_config(*data);
    if (!cfg) return util::wrap("failed to parse config file " + path, cfg.error());
    apply_environment(*cfg, [](const char* name) -> const char* { return std::getenv(name); });
    return cfg;
}

void apply_environment(Config& c, const std::function<const char*(const char*)>& getenv) {
    auto take = [&](const char* name, std::string& field) {
        const char* v = getenv(name);
        if (v && *v) field = v;
    };
    take("QUENLOW_S3_ACCESS_KEY", c.storage.s3.access_key);
    take("QUENLOW_S3_SECRET_KEY", c.storage.s3.secret_key);
    take("QUENLOW_POSTGRES_URL", c.storage.postgres.url);
    take("QUENLOW_REDIS_URL", c.cluster.redis_url);
}

std::string mask_password(const std::string& url) {
    std::string out = url;
    // URI form: scheme://user:password@host...
    if (auto scheme = out.find("://"); scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
        const std::size_t at = out.rfind('@', end);
        if (at != std::string::npos && at >= start) {
            const std::size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // Keyword form, and password=... in a URI's query: password=value up to a space or '&'.
    for (std::size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
        if (pos > 0 && out[pos - 1] != ' ' && out[pos - 1] != '?' && out[pos - 1] != '&') {
            pos += 9;
            continue;
        }
        const std::size_t value = pos + 9;
        std::size_t end = value;
        if (end < out.size() && out[end] == '\'') {
            end = out.find('\'', end + 1);
            end = end == std::string::npos ? out.size() : end + 1;
        } else {
            end = std::min(out.find_first_of(" &", value), out.size());
        }
        out.replace(value, end - value, "***");
        pos = value + 3;
    }
    return out;
}

util::Result<int64_t> Config::GetMaxUploadSizeBytes() const { return parseSize(gateway.max_upload_size); }

util::Result<int64_t> Config::GetDefaultUserStorageLimitBytes() const {
    if (admin.default_user_storage_limit.empty()) return int64_t{10737418240};
    return parseSize(admin.default_user_storage_limit);
}

RateLimitConfig RateLimitConfig::with_defaults() const {
    const RateLimitConfig defaults;
    RateLimitConfig c = *this;
    auto fix_rate = [](double& v, double d) {
        if (!(v > 0)) v = d;
    };
    auto fix_burst = [](int& v, int d) {
        if (v <= 0) v = d;
    };
    fix_rate(c.UploadRatePerIP, defaults.UploadRatePerIP);
    fix_burst(c.UploadBurstPerIP, defaults.UploadBurstPerIP);
    fix_rate(c.DownloadRate, defaults.DownloadRate);
    fix_burst(c.DownloadBurst, defaults.DownloadBurst);
    fix_rate(c.StreamRatePerFile, defaults.StreamRatePerFile);
    fix_burst(c.StreamBurstPerFile, defaults.StreamBurstPerFile);
    if (c.CleanupInterval <= std::chrono::nanoseconds::zero()) c.CleanupInterval = defaults.CleanupInterval;
    return c;
}

RateLimitConfig Config::GetRateLimitValues() const {
    const auto& r = rate_limiting;
    auto burst = [](int64_t b) { return static_cast<int>(std::clamp<int64_t>(b, 0, INT32_MAX)); };
    RateLimitConfig v;
    v.UploadRatePerIP = r.upload.requests_per_second;
    v.UploadBurstPerIP = burst(r.upload.burst_size);
    v.DownloadRate = r.download.requests_per_second;
    v.DownloadBurst = burst(r.download.burst_size);
    v.StreamRatePerFile = r.stream.requests_per_second;
    v.StreamBurstPerFile = burst(r.stream.burst_size);
    return v.with_defaults();
}

bool Config::IsServiceEnabled(Choice<Service> service) const {
    const bool unified = mode == RunMode::unified;
    if (service == Service::gateway) return (unified || mode == RunMode::gateway_only) && gateway.enabled;
    if (service == Service::blossom) return (unified || mode == RunMode::blossom_only) && blossom_server.enabled;
    if (service == Service::dht) return (unified || mode == RunMode::dht_only) && dht.enabled;
    return false;
}

std::string Config::public_url() const {
    std::string url = gateway.public_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) return url;
    return "http://localhost:" + std::to_string(gateway.port);
}

std::string Config::data_dir() const {
    if (storage.metadata_db.empty()) return "data";
    std::string dir = std::filesystem::path(storage.metadata_db).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

std::string Config::cache_dir() const {
    if (!storage.cache.dir.empty()) return storage.cache.dir;
    return (std::filesystem::path(data_dir()) / "cache").string();
}

util::Result<int64_t> Config::cache_max_bytes() const {
    const std::string& t = storage.cache.max_bytes;
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
        if (t.size() > 18) return util::Error("invalid size format: " + t);
        return std::stoll(t);
    }
    auto n = parseSize(t);
    if (n && *n < 0) return util::Error("must not be negative: " + t);
    return n;
}

std::string Config::spool_dir() const { return (std::filesystem::path(data_dir()) / "spool").string(); }

std::string Config::hls_dir() const { return (std::filesystem::path(data_dir()) / "hls").string(); }

}  // namespace config
