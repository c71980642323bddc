// The process configuration: one YAML file read once at start, then shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/choice.h"
#include "util/result.h"

namespace config {

// Field names are the YAML keys. Sizes written as text ("10GB") stay text and are read with
// parseSize by whoever uses them; everything the file leaves out keeps its zero value unless
// LoadConfig lists a default.

// Deadlines and bounds of the HTTP listeners (gateway and Blossom). Durations are YAML
// durations ("10s"); zero values are replaced by the defaults at load.
struct LimitsConfig {
    std::chrono::nanoseconds header_timeout{0};  // whole request head, default 10s
    std::chrono::nanoseconds idle_timeout{0};    // keep-alive between requests, default 75s
    std::chrono::nanoseconds body_timeout{0};    // body bytes stop arriving, default 60s
    std::chrono::nanoseconds send_timeout{0};    // response bytes stop leaving, default 60s
    int64_t max_header_bytes = 0;                // request line + headers, default 64 KiB
    int64_t max_connections = 0;                 // per process, default below the fd limit
    int64_t max_connections_per_ip = 0;          // per client address (IPv6: its /64), default 1,000
    int64_t max_header_fields = 0;               // fields of one request head, default 100
    int64_t blocking_threads = 0;                // default from the core count
    int64_t blocking_queue = 0;                  // default 1024
};

struct GatewayConfig {
    bool enabled = false;
    // Event loops of the process, each run by one thread; 0 is one per core.
    int64_t io_threads = 0;
    int64_t port = 0;
    std::string max_upload_size;
    // Base URL clients reach the gateway at (for links in torrents, events, pages); empty means
    // "http://localhost:<port>".
    std::string public_url;
    // CIDR ranges whose X-Forwarded-For / X-Real-IP / X-Forwarded-Proto / X-Forwarded-Host
    // headers are believed; also the addresses that may read /metrics.
    std::vector<std::string> trusted_proxies;
    // /metrics answers every address, not only trusted_proxies.
    bool metrics_public = false;
    LimitsConfig limits;
};

struct RateLimit {
    int64_t requests_per_minute = 0;
    int64_t burst_size = 0;
};

struct BlossomServerConfig {
    bool enabled = false;
    int64_t port = 0;
    std::string storage_path;
    std::string max_blob_size;
    RateLimit rate_limit;  // per client address; 100 a minute and a burst of 20 when not positive
    // Uploads without a valid authorization event are refused (401), so every blob has an
    // owner who can list and delete it.
    bool require_auth = true;
    // Base URL of the blob URLs in descriptors; empty means "http://localhost:<port>".
    std::string public_url;
};

struct DHTConfig {
    bool enabled = false;
    int64_t port = 0;
    std::string node_id;
    bool bootstrap_self = false;
    std::vector<std::string> bootstrap_nodes;
    std::chrono::nanoseconds announce_interval{0};
    std::chrono::nanoseconds cleanup_interval{0};
    int64_t max_torrents = 0;
    int64_t max_nodes = 0;
    int64_t max_peers_per_torrent = 0;
    // Queries one address may send, per second and in a burst (default 50 and 100); past them
    // its queries go unanswered. Values that are not positive keep the defaults.
    int64_t max_queries_per_ip = 0;
    int64_t query_burst_per_ip = 0;
    // Peers one address may have announced to us (announce_peer) at once, default 100.
    int64_t max_announced_per_ip = 0;
};

struct StorageStrategy {
    std::string small_files;
    std::string large_files;
};

// An S3-compatible object store holding the content (storage.backend: s3). access_key and
// secret_key may come from QUENLOW_S3_ACCESS_KEY and QUENLOW_S3_SECRET_KEY instead.
struct S3Config {
    std::string endpoint;  // "http://host:port" or "https://host"
    std::string region;    // default us-east-1
    std::string bucket;
    std::string access_key;
    std::string secret_key;
    bool path_style = true;  // http://endpoint/bucket/key rather than http://bucket.endpoint/key
    std::string prefix;      // key prefix inside the bucket, e.g. "quenlow/"
    // Content larger than this many bytes is published by a copy in parts of this size
    // (5 MiB to 5 GiB; default 1 GiB).
    int64_t copy_part_size = 0;
};

// PostgreSQL holding the file index, sessions and users (storage.metadata: postgres). url is a
// libpq connection string or URI; QUENLOW_POSTGRES_URL may give it instead.
struct PostgresConfig {
    std::string url;
    int64_t pool_size = 0;  // connections per process, default 8
};

// The local copy each process keeps of content read from the object store (storage.backend
// s3): dir defaults to <data dir>/cache; max_bytes is a byte count or a size ("10GB", the
// default; 0 keeps no copies).
struct ContentCacheConfig {
    std::string dir;
    std::string max_bytes;
};

struct StorageConfig {
    int64_t blob_threshold = 0;
    int64_t chunk_size = 0;
    std::string metadata_db;
    std::string blob_storage;
    std::string chunk_storage;
    StorageStrategy strategy;
    Choice<ContentBackend> backend;  // "local" (default) or "s3"
    S3Config s3;
    Choice<MetadataStore> metadata;  // "sqlite" (default) or "postgres"
    PostgresConfig postgres;
    // With an index other processes share, content whose last reference was dropped is
    // removed by the sweeper once removal_grace (default 1h) has passed; staging left by a
    // writer that died is removed once staging_grace (default 1h) has passed. The sweeper runs
    // every sweep_interval (default 5m).
    std::chrono::nanoseconds removal_grace{0};
    std::chrono::nanoseconds staging_grace{0};
    std::chrono::nanoseconds sweep_interval{0};
    ContentCacheConfig cache;
};

// State shared by several gateway processes. redis_url ("redis://[:password@]host:port[/db]")
// may come from QUENLOW_REDIS_URL instead.
struct ClusterConfig {
    std::string redis_url;
};

struct BlossomConfig {
    std::vector<std::string> servers;
};

struct TorrentConfig {
    std::vector<std::string> trackers;  // extra announce URLs; empty: only the gateway's own trackers
    // Signalling trackers added to the magnets browsers join with, after the gateway's own.
    std::vector<std::string> webtorrent_trackers = {"wss://tracker.openwebtorrent.com", "wss://tracker.webtorrent.dev",
                                                    "wss://tracker.btorrent.xyz"};
    // TCP port of the peer wire that seeds every stored torrent; 0 turns the peer off.
    int64_t peer_port = 6881;
    // The host peers reach this process's seed at, when it differs from the public URL's (each
    // process of a cluster names its own); empty: the public URL's host.
    std::string peer_host;
    int64_t max_peers = 500;    // peer connections at once
    int64_t max_unchoked = 50;  // peers served at once; the others stay choked
};

// The WebSocket signalling tracker on /tracker. A record is one peer id in one swarm; a value
// that is not positive keeps the default.
struct WebSocketTrackerConfig {
    int64_t max_swarms_per_connection = 0;  // records one connection may hold, default 100
    int64_t max_swarms_per_ip = 0;          // records of one client address, default 1000
    int64_t max_swarms = 0;                 // default 100,000; the least recently active goes past it
    int64_t max_peers = 0;                  // records in all, default 200,000; likewise
};

struct TrackerConfig {
    bool enabled = false;
    int64_t announce_interval = 0;  // seconds
    int64_t min_interval = 0;       // seconds
    int64_t default_numwant = 0;
    int64_t max_numwant = 0;
    std::chrono::nanoseconds cleanup_interval{0};
    std::chrono::nanoseconds peer_timeout{0};
    int64_t max_peers_per_ip = 64;  // per swarm; a new peer past it replaces the address's oldest
    WebSocketTrackerConfig websocket;
};

struct NostrConfig {
    std::vector<std::string> relays;
    bool publish_nip35 = false;
    bool publish_nip71 = false;
    std::vector<std::string> video_relays;
    std::string private_key;
    bool auto_publish = false;
    std::string thumbnails_dir;
    // Lets callers name relays on loopback, private, link-local or multicast addresses
    // (NIP-46 logins); off so an unauthenticated caller cannot reach the server's network.
    bool allow_private_relays = false;
};

struct ProxyConfig {
    bool enabled = false;
    int64_t cache_size = 0;
    std::chrono::nanoseconds cache_max_age{0};
    // Bytes the cache holds at most; 256 MiB when not positive.
    int64_t cache_max_bytes = 0;
    // Chunked files larger than this are streamed chunk by chunk and not cached; 16 MiB when
    // not positive.
    int64_t stream_threshold = 0;
};

struct AdminConfig {
    bool enabled = false;
    std::vector<std::string> pubkeys;
    bool auto_cleanup = false;
    std::string cleanup_age;
    std::string max_file_age;
    int64_t report_threshold = 0;
    std::string default_user_storage_limit;
};

struct UploadRateConfig {
    double requests_per_second = 0;
    int64_t burst_size = 0;
    std::string max_file_size;
};

struct DownloadRateConfig {
    double requests_per_second = 0;
    int64_t burst_size = 0;
};

struct StreamRateConfig {
    double requests_per_second = 0;
    int64_t burst_size = 0;
    int64_t max_concurrent = 0;
};

struct AuthRateConfig {
    int64_t login_attempts_per_minute = 0;
    int64_t burst_size = 0;
};

struct RateLimitingConfig {
    UploadRateConfig upload;
    DownloadRateConfig download;
    StreamRateConfig stream;
    AuthRateConfig auth;
};

struct BrandingConfig {
    std::string site_name;
    std::string logo_url;
    std::string logo_width;
    std::string logo_height;
    std::string favicon_url;
    std::string description;
    std::string footer_text;
    std::string support_url;
};

struct QualityConfig {
    std::string name;
    int64_t width = 0;
    int64_t height = 0;
    std::string bitrate;
};

struct RetentionConfig {
    std::string transcoded_files;
    std::string failed_jobs;
};

struct TranscodingConfig {
    bool enabled = false;
    int64_t concurrent_jobs = 0;
    std::string work_dir;
    bool auto_transcode = false;
    std::string min_file_size;
    std::vector<QualityConfig> qualities;
    RetentionConfig retention;
    int64_t max_cpu_percent = 0;
    int64_t nice_level = 0;
};

// HLS renditions of stored videos, kept under DataDir()/hls.
struct StreamingConfig {
    int64_t hls_cache_bytes = 0;  // disk budget of the renditions; default 2 GiB
};

// Rate-limiter settings. A rate, burst or interval that is not positive stands for the
// built-in default, which WithDefaults() puts in.
struct RateLimitConfig {
    double UploadRatePerIP = 1;
    int UploadBurstPerIP = 5;
    double DownloadRate = 50;
    int DownloadBurst = 100;
    double StreamRatePerFile = 10;
    int StreamBurstPerFile = 20;
    std::chrono::nanoseconds CleanupInterval = std::chrono::minutes(5);
    std::chrono::nanoseconds LimiterTTL = std::chrono::minutes(15);  // kept for the record only

    RateLimitConfig with_defaults() const;
};

struct Config {
    Choice<RunMode> mode;
    GatewayConfig gateway;
    BlossomServerConfig blossom_server;
    DHTConfig dht;
    StorageConfig storage;
    BlossomConfig blossom;
    TorrentConfig torrent;
    TrackerConfig tracker;
    NostrConfig nostr;
    ProxyConfig proxy;
    AdminConfig admin;
    RateLimitingConfig rate_limiting;
    BrandingConfig branding;
    TranscodingConfig transcoding;
    StreamingConfig streaming;
    ClusterConfig cluster;
    // Keys of the file that no setting reads (typos), by their full dotted name.
    std::vector<std::string> unknown_keys = {};

    // parseSize of gateway.max_upload_size.
    util::Result<int64_t> GetMaxUploadSizeBytes() const;
    int64_t GetBlobThreshold() const { return storage.blob_threshold; }
    int64_t GetChunkSize() const { return storage.chunk_size; }
    // parseSize of admin.default_user_storage_limit; 10 GiB when that key is empty.
    util::Result<int64_t> GetDefaultUserStorageLimitBytes() const;
    // The rate_limiting section as limiter settings, defaults put in.
    RateLimitConfig GetRateLimitValues() const;
    // Whether the run mode lets the service run and its section enables it; false for a
    // word that names no service.
    bool IsServiceEnabled(Choice<Service> service) const;
    // gateway.public_url without trailing '/', else "http://localhost:<gateway.port>".
    std::string public_url() const;
    // The folder holding the metadata database ("data" when none is configured, "." for a bare
    // file name): home of the gateway's own key and of the upload spool folder.
    std::string data_dir() const;
    // storage.cache.dir, else DataDir()/cache.
    std::string cache_dir() const;
    // storage.cache.max_bytes in bytes.
    util::Result<int64_t> cache_max_bytes() const;
    // DataDir()/spool: multipart spool files; start-up deletes the ones left behind.
    std::string spool_dir() const;
    // DataDir()/hls: the HLS renditions.
    std::string hls_dir() const;
};

// The relays used when publishing is on and no relay is configured.
const std::vector<std::string>& default_relays();

// Reads, decodes and fills defaults. Errors: "failed to read config file <path>: <cause>",
// "failed to parse config file <path>: <cause>".
util::Result<Config> LoadConfig(const std::string& path);

// The secrets the environment gives, over the file's values: QUENLOW_S3_ACCESS_KEY,
// QUENLOW_S3_SECRET_KEY, QUENLOW_POSTGRES_URL, QUENLOW_REDIS_URL (unset or empty: the file's
// value stays). LoadConfig applies it; getenv is the lookup.
void apply_environment(Config& c, const std::function<const char*(const char*)>& getenv);

// A connection URL or libpq keyword string with its password replaced by "***".
std::string mask_password(const std::string& url);

// The keys of YAML text that no setting reads, by their full dotted name ("nostr.publish_nip53").
std::vector<std::string> unknown_keys(std::string_view yaml);

// Decodes YAML text as LoadConfig does after reading (errors without the file-name context).
util::Result<Config> parse_config(std::string_view yaml);

// Every key with its value in force, as YAML that LoadConfig reads back; the secrets
// (nostr.private_key, storage.s3.secret_key, passwords inside storage.postgres.url and
// cluster.redis_url) are shown only as set or not.
std::string effective_yaml(const Config& c);

// "10MB", "10 MB", "-1k", "2gb" -> bytes. Units B K M G T (powers of 1024), see config_size.cpp.
util::Result<int64_t> parseSize(std::string_view text);

// Duration text: "300ms", "1h30m", "1.5s", "-2m", "0"; units ns us µs ms s m h.
util::Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace config
