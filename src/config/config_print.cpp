// The effective configuration as YAML, for -check-config: every key with the value in force
// after defaults, secrets replaced by a marker.
#include <yaml-cpp/yaml.h>

#include "config/config.h"

namespace config {
namespace {

// Picks the largest of h, m, s and ms that divides the count without a remainder and falls back to
// ns, so the text loses nothing and parse_duration reads it back to the same value. Ninety minutes
// come out as "90m", not "1h30m"; 1.5 seconds as "1500ms"; 1500 microseconds as "1500000ns". A
// negative count keeps its sign, since the remainder tests work the same way for it.
std::string duration_text(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    const int64_t n = d.count();
    // Zero is settled first: it divides by each unit, so the hour test below would print it as
    // "0h".
    if (n == 0) return "0s";
    if (n % duration_cast<nanoseconds>(hours(1)).count() == 0) return std::to_string(n / 3'600'000'000'000) + "h";
    if (n % duration_cast<nanoseconds>(minutes(1)).count() == 0) return std::to_string(n / 60'000'000'000) + "m";
    if (n % 1'000'000'000 == 0) return std::to_string(n / 1'000'000'000) + "s";
    if (n % 1'000'000 == 0) return std::to_string(n / 1'000'000) + "ms";
    return std::to_string(n) + "ns";
}

// Shows whether a value is set without giving away its content or its length.
std::string secret(const std::string& s) { return s.empty() ? "" : "(set, hidden)"; }

// Thin layer over one YAML emitter that the section printers share. The emitter remembers which
// maps are open, so calls must come in document order, and a begin without its end would put the
// sections that follow inside the wrong map.
struct Out {
    YAML::Emitter e;
    template <class T>
    void kv(const char* k, const T& v) {
        e << YAML::Key << k << YAML::Value << v;
    }
    // Overload resolution prefers this more specialised template for a Choice, which then goes out
    // as its text through the general kv.
    template <class E>
    void kv(const char* k, const Choice<E>& v) {
        kv(k, v.text());
    }
    void dur(const char* k, std::chrono::nanoseconds d) { kv(k, duration_text(d)); }
    void list(const char* k, const std::vector<std::string>& v) {
        // Flow applies to the next sequence only, so the list stands on one line while the maps
        // around it stay in block style. An empty list still prints its key.
        e << YAML::Key << k << YAML::Value << YAML::Flow << YAML::BeginSeq;
        for (const auto& s : v) e << s;
        e << YAML::EndSeq;
    }
    // Opens a map as the value of key k; what is written up to the matching end lands inside it.
    void begin(const char* k) { e << YAML::Key << k << YAML::Value << YAML::BeginMap; }
    void end() { e << YAML::EndMap; }
};

// One top-level section each, in the order the file lists them.
void print_gateway(Out& o, const Config& c) {
    o.begin("gateway");
    o.kv("enabled", c.gateway.enabled);
    o.kv("port", c.gateway.port);
    o.kv("io_threads", c.gateway.io_threads);
    // The size goes out as the text it is held in, such as "10GB"; GetMaxUploadSizeBytes is what
    // turns it into bytes.
    o.kv("max_upload_size", c.gateway.max_upload_size);
    o.kv("public_url", c.gateway.public_url);
    o.list("trusted_proxies", c.gateway.trusted_proxies);
    o.kv("metrics_public", c.gateway.metrics_public);
    o.begin("limits");
    const auto& l = c.gateway.limits;
    o.dur("header_timeout", l.header_timeout);
    o.dur("idle_timeout", l.idle_timeout);
    o.dur("body_timeout", l.body_timeout);
    o.dur("send_timeout", l.send_timeout);
    o.kv("max_header_bytes", l.max_header_bytes);
    o.kv("max_connections", l.max_connections);
    o.kv("max_connections_per_ip", l.max_connections_per_ip);
    o.kv("max_header_fields", l.max_header_fields);
    o.kv("blocking_threads", l.blocking_threads);
    o.kv("blocking_queue", l.blocking_queue);
    // Closes limits; the end after it closes gateway.
    o.end();
    o.end();
}

void print_blossom_server(Out& o, const Config& c) {
    o.begin("blossom_server");
    o.kv("enabled", c.blossom_server.enabled);
    o.kv("port", c.blossom_server.port);
    o.kv("storage_path", c.blossom_server.storage_path);
    o.kv("max_blob_size", c.blossom_server.max_blob_size);
    o.begin("rate_limit");
    o.kv("requests_per_minute", c.blossom_server.rate_limit.requests_per_minute);
    o.kv("burst_size", c.blossom_server.rate_limit.burst_size);
    // Closes rate_limit only, so require_auth and public_url below belong to blossom_server again.
    o.end();
    o.kv("require_auth", c.blossom_server.require_auth);
    o.kv("public_url", c.blossom_server.public_url);
    o.end();
}

void print_dht(Out& o, const Config& c) {
    o.begin("dht");
    o.kv("enabled", c.dht.enabled);
    o.kv("port", c.dht.port);
    o.kv("node_id", c.dht.node_id);
    o.kv("bootstrap_self", c.dht.bootstrap_self);
    o.list("bootstrap_nodes", c.dht.bootstrap_nodes);
    // A duration with its unit, unlike tracker.announce_interval, which is a plain number of
    // seconds.
    o.dur("announce_interval", c.dht.announce_interval);
    o.dur("cleanup_interval", c.dht.cleanup_interval);
    o.kv("max_torrents", c.dht.max_torrents);
    o.kv("max_nodes", c.dht.max_nodes);
    o.kv("max_peers_per_torrent", c.dht.max_peers_per_torrent);
    o.kv("max_queries_per_ip", c.dht.max_queries_per_ip);
    o.kv("query_burst_per_ip", c.dht.query_burst_per_ip);
    o.kv("max_announced_per_ip", c.dht.max_announced_per_ip);
    o.end();
}

void print_storage(Out& o, const Config& c) {
    o.begin("storage");
    o.kv("blob_threshold", c.storage.blob_threshold);
    o.kv("chunk_size", c.storage.chunk_size);
    o.kv("metadata_db", c.storage.metadata_db);
    o.kv("blob_storage", c.storage.blob_storage);
    o.kv("chunk_storage", c.storage.chunk_storage);
    o.begin("strategy");
    o.kv("small_files", c.storage.strategy.small_files);
    o.kv("large_files", c.storage.strategy.large_files);
    o.end();
    // The s3 and postgres maps below are printed whichever backend and metadata store are chosen,
    // so their keys stay known to unknown_keys.
    o.kv("backend", c.storage.backend);
    o.begin("s3");
    const auto& s3 = c.storage.s3;
    o.kv("endpoint", s3.endpoint);
    o.kv("region", s3.region);
    o.kv("bucket", s3.bucket);
    o.kv("access_key", s3.access_key);
    o.kv("secret_key", secret(s3.secret_key));
    o.kv("path_style", s3.path_style);
    o.kv("prefix", s3.prefix);
    o.kv("copy_part_size", s3.copy_part_size);
    o.end();
    o.kv("metadata", c.storage.metadata);
    o.begin("postgres");
    // Only the password is masked here, where secret would hide the whole value: the rest of the
    // connection string stays readable and shows which database is meant.
    o.kv("url", mask_password(c.storage.postgres.url));
    o.kv("pool_size", c.storage.postgres.pool_size);
    o.end();
    o.dur("removal_grace", c.storage.removal_grace);
    o.dur("staging_grace", c.storage.staging_grace);
    o.dur("sweep_interval", c.storage.sweep_interval);
    o.begin("cache");
    o.kv("dir", c.storage.cache.dir);
    // Held and printed as text; cache_max_bytes() gives the number of bytes.
    o.kv("max_bytes", c.storage.cache.max_bytes);
    o.end();
    o.end();
}

void print_blossom(Out& o, const Config& c) {
    o.begin("blossom");
    o.list("servers", c.blossom.servers);
    o.end();
}

void print_torrent(Out& o, const Config& c) {
    o.begin("torrent");
    o.list("trackers", c.torrent.trackers);
    o.kv("peer_port", c.torrent.peer_port);
    o.kv("peer_host", c.torrent.peer_host);
    o.kv("max_peers", c.torrent.max_peers);
    o.kv("max_unchoked", c.torrent.max_unchoked);
    // This default is not empty, so a default Config prints its trackers too. That does not affect
    // unknown_keys, which treats lists as leaves and looks only at the key.
    o.list("webtorrent_trackers", c.torrent.webtorrent_trackers);
    o.end();
}

void print_tracker(Out& o, const Config& c) {
    o.begin("tracker");
    o.kv("enabled", c.tracker.enabled);
    // This and min_interval are whole seconds, hence kv; cleanup_interval and peer_timeout below
    // are durations and go through dur to get a unit.
    o.kv("announce_interval", c.tracker.announce_interval);
    o.kv("min_interval", c.tracker.min_interval);
    o.kv("default_numwant", c.tracker.default_numwant);
    o.kv("max_numwant", c.tracker.max_numwant);
    o.dur("cleanup_interval", c.tracker.cleanup_interval);
    o.dur("peer_timeout", c.tracker.peer_timeout);
    o.kv("max_peers_per_ip", c.tracker.max_peers_per_ip);
    o.begin("websocket");
    const auto& ws = c.tracker.websocket;
    o.kv("max_swarms_per_connection", ws.max_swarms_per_connection);
    o.kv("max_swarms_per_ip", ws.max_swarms_per_ip);
    o.kv("max_swarms", ws.max_swarms);
    o.kv("max_peers", ws.max_peers);
    o.end();
    o.end();
}

void print_nostr(Out& o, const Config& c) {
    o.begin("nostr");
    o.list("relays", c.nostr.relays);
    o.kv("publish_nip35", c.nostr.publish_nip35);
    o.kv("publish_nip71", c.nostr.publish_nip71);
    o.list("video_relays", c.nostr.video_relays);
    o.kv("private_key", secret(c.nostr.private_key));
    o.kv("auto_publish", c.nostr.auto_publish);
    o.kv("thumbnails_dir", c.nostr.thumbnails_dir);
    o.kv("allow_private_relays", c.nostr.allow_private_relays);
    o.end();
}

void print_proxy(Out& o, const Config& c) {
    o.begin("proxy");
    o.kv("enabled", c.proxy.enabled);
    o.kv("cache_size", c.proxy.cache_size);
    o.dur("cache_max_age", c.proxy.cache_max_age);
    o.kv("cache_max_bytes", c.proxy.cache_max_bytes);
    o.kv("stream_threshold", c.proxy.stream_threshold);
    o.end();
}

void print_admin(Out& o, const Config& c) {
    o.begin("admin");
    o.kv("enabled", c.admin.enabled);
    o.list("pubkeys", c.admin.pubkeys);
    o.kv("auto_cleanup", c.admin.auto_cleanup);
    // The two ages and the storage limit are strings in Config, so they are printed as held and
    // are not brought to the form duration_text gives.
    o.kv("cleanup_age", c.admin.cleanup_age);
    o.kv("max_file_age", c.admin.max_file_age);
    o.kv("report_threshold", c.admin.report_threshold);
    o.kv("default_user_storage_limit", c.admin.default_user_storage_limit);
    o.end();
}

void print_rate_limiting(Out& o, const Config& c) {
    o.begin("rate_limiting");
    const auto& r = c.rate_limiting;
    // The four maps here all have a burst_size. Only the enclosing map tells them apart, as in
    // rate_limiting.upload.burst_size, so each must be closed before the next one opens.
    o.begin("upload");
    o.kv("requests_per_second", r.upload.requests_per_second);
    o.kv("burst_size", r.upload.burst_size);
    o.kv("max_file_size", r.upload.max_file_size);
    o.end();
    o.begin("download");
    o.kv("requests_per_second", r.download.requests_per_second);
    o.kv("burst_size", r.download.burst_size);
    o.end();
    o.begin("stream");
    o.kv("requests_per_second", r.stream.requests_per_second);
    o.kv("burst_size", r.stream.burst_size);
    o.kv("max_concurrent", r.stream.max_concurrent);
    o.end();
    o.begin("auth");
    o.kv("login_attempts_per_minute", r.auth.login_attempts_per_minute);
    o.kv("burst_size", r.auth.burst_size);
    o.end();
    o.end();
}

void print_branding(Out& o, const Config& c) {
    o.begin("branding");
    const auto& b = c.branding;
    o.kv("site_name", b.site_name);
    o.kv("logo_url", b.logo_url);
    o.kv("logo_width", b.logo_width);
    o.kv("logo_height", b.logo_height);
    o.kv("favicon_url", b.favicon_url);
    o.kv("description", b.description);
    o.kv("footer_text", b.footer_text);
    o.kv("support_url", b.support_url);
    o.end();
}

void print_transcoding(Out& o, const Config& c) {
    o.begin("transcoding");
    const auto& t = c.transcoding;
    o.kv("enabled", t.enabled);
    o.kv("concurrent_jobs", t.concurrent_jobs);
    o.kv("work_dir", t.work_dir);
    o.kv("auto_transcode", t.auto_transcode);
    o.kv("min_file_size", t.min_file_size);
    // Written straight to the emitter because list takes strings only, while the items here are
    // maps.
    o.e << YAML::Key << "qualities" << YAML::Value << YAML::BeginSeq;
    for (const auto& q : t.qualities) {
        // Flow covers just this item, so each quality stands on one line, for example {name: 720p,
        // width: 1280, height: 720, bitrate: 3M}. The kv calls write into the item's map as they
        // do into a section.
        o.e << YAML::Flow << YAML::BeginMap;
        o.kv("name", q.name);
        o.kv("width", q.width);
        o.kv("height", q.height);
        o.kv("bitrate", q.bitrate);
        o.e << YAML::EndMap;
    }
    o.e << YAML::EndSeq;
    o.begin("retention");
    o.kv("transcoded_files", t.retention.transcoded_files);
    o.kv("failed_jobs", t.retention.failed_jobs);
    o.end();
    o.kv("max_cpu_percent", t.max_cpu_percent);
    o.kv("nice_level", t.nice_level);
    o.end();
}

void print_streaming(Out& o, const Config& c) {
    o.begin("streaming");
    o.kv("hls_cache_bytes", c.streaming.hls_cache_bytes);
    o.end();
}

void print_cluster(Out& o, const Config& c) {
    o.begin("cluster");
    // Masked like the PostgreSQL URL, since the password is part of the address.
    o.kv("redis_url", mask_password(c.cluster.redis_url));
    o.end();
}

}  // namespace

// Runs the section printers over one shared Out. A new setting needs its line in a printer, and a
// new section its call here: unknown_keys compares a file with what this returns for a default
// Config, so a key left out is reported as unknown even if the decoder reads it. For the same
// reason no key may be skipped because its value is empty or zero.
std::string effective_yaml(const Config& c) {
    Out o;
    // The printers emit only key and value pairs, so the root map has to be open before the first
    // of them and closed after the last.
    o.e << YAML::BeginMap;
    o.kv("mode", c.mode);
    print_gateway(o, c);
    print_blossom_server(o, c);
    print_dht(o, c);
    print_storage(o, c);
    print_blossom(o, c);
    print_torrent(o, c);
    print_tracker(o, c);
    print_nostr(o, c);
    print_proxy(o, c);
    print_admin(o, c);
    print_rate_limiting(o, c);
    print_branding(o, c);
    print_transcoding(o, c);
    print_streaming(o, c);
    print_cluster(o, c);
    o.e << YAML::EndMap;
    // c_str points into the emitter's own buffer, which goes away with o, so the text is copied
    // into a string before the return.
    return std::string(o.e.c_str()) + "\n";
}

}  // namespace config
