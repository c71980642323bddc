// -check-config: what would stop the configured services from working, found before start.
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <filesystem>
#include <functional>

#include "app/app.h"
#include "http/client_ip.h"
#include "nostr/bech32.h"
#include "nostr/identity.h"

namespace app {
namespace {

// Takes the full 64-bit value, so 65536 is refused here before anything could narrow it to 0. Zero
// is refused too; a setting where it means "none" has to test for it first.
bool valid_port(int64_t p) { return p >= 1 && p <= 65535; }

// Upper-case digits fail, since the key has to be written in the one form the check names.
bool hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A folder the gateway writes into: it, or the nearest folder above it that exists, must be
// writable and searchable by this process. "" when it is.
std::string path_problem(const std::string& path) {
    // No path, no finding: required folders are reported as empty by check_storage. The parent of
    // a bare file name such as index.db is empty as well and passes here.
    if (path.empty()) return {};
    std::error_code ec;
    // Made absolute first, so that the climb below from a relative path such as data/blobs can go
    // on through the current directory's own parents.
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path + " cannot be resolved";
    // Finds the folder in which the missing ones would have to be created: for /srv/data/blobs
    // with only /srv present, it stops at /srv. The error_code overload does not throw; a path
    // that cannot be examined counts as missing.
    while (!p.empty() && !std::filesystem::exists(p, ec)) {
        // The root is its own parent, so without this the loop would never end.
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    // Catches a regular file standing where a folder is needed, at the path itself or above it.
    if (std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec))
        return path + ": " + p.string() + " is not a folder";
    // Creating an entry in a folder takes both write and search permission, so either one missing
    // is a problem.
    if (::access(p.c_str(), W_OK | X_OK) != 0) return path + ": " + p.string() + " is not writable";
    return {};
}

// The storage section of a process that serves files.
void check_storage(const config::Config& c, const std::function<void(std::string)>& bad) {
    const auto& st = c.storage;
    if (st.chunk_size <= 0) bad("storage.chunk_size: must be a positive number of bytes");
    if (st.metadata_db.empty()) bad("storage.metadata_db: empty");
    if (st.backend == config::ContentBackend::local) {
        if (st.blob_storage.empty()) bad("storage.blob_storage: empty");
        if (st.chunk_storage.empty()) bad("storage.chunk_storage: empty");
    } else if (st.backend == config::ContentBackend::s3) {
        // The scheme test is needed besides the parse: localhost:9000 parses, with localhost as
        // its scheme. The result is tested first because u-> may be used only after a successful
        // parse.
        auto u = boost::urls::parse_absolute_uri(st.s3.endpoint);
        if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty())
            bad("storage.s3.endpoint: " + st.s3.endpoint + " is not an http or https URL");
        if (st.s3.bucket.empty()) bad("storage.s3.bucket: empty");
        // Both limits are themselves allowed. The int64_t matters for the upper one, as 5 << 30
        // does not fit a 32-bit int.
        if (st.s3.copy_part_size < (int64_t{5} << 20) || st.s3.copy_part_size > (int64_t{5} << 30))
            bad("storage.s3.copy_part_size: " + std::to_string(st.s3.copy_part_size) +
                " is outside 5 MiB to 5 GiB (5242880 to 5368709120 bytes)");
        if (st.s3.access_key.empty()) bad("storage.s3.access_key: empty (or set QUENLOW_S3_ACCESS_KEY)");
        if (st.s3.secret_key.empty()) bad("storage.s3.secret_key: empty (or set QUENLOW_S3_SECRET_KEY)");
        if (auto m = c.cache_max_bytes(); !m) bad("storage.cache.max_bytes: " + m.error().message());
        // The cache folder is checked here because it matters only with s3; the local backend's
        // folders are checked at the end of check_config.
        if (auto p = path_problem(c.cache_dir()); !p.empty()) bad("storage.cache.dir: " + p);
    } else {
        bad("storage.backend: unknown backend " + st.backend.text() + " (local or s3)");
    }
    // Only the URL is specific to postgres; metadata_db is required above whichever store is
    // chosen.
    if (st.metadata == config::MetadataStore::postgres) {
        if (st.postgres.url.empty()) bad("storage.postgres.url: empty (or set QUENLOW_POSTGRES_URL)");
    } else if (!(st.metadata == config::MetadataStore::sqlite)) {
        bad("storage.metadata: unknown metadata store " + st.metadata.text() + " (sqlite or postgres)");
    }
}

}  // namespace

std::vector<std::string> check_config(const config::Config& c) {
    std::vector<std::string> problems;
    // Appends and carries on, so one run lists all the problems and not just the first. Their
    // order in the list is the order of the checks below.
    auto bad = [&](std::string p) { problems.push_back(std::move(p)); };
    if (!c.mode.known())
        bad("mode: unknown run mode " + c.mode.text() +
            " (unified, gateway-only, blossom-only or dht-only); nothing would start");
    // Outside the service blocks, so a bad list is reported in whatever mode is set.
    if (auto t = http::TrustedProxies::parse(c.gateway.trusted_proxies); !t)
        bad("gateway.trusted_proxies: " + t.error().message());
    // These two decide which sections matter: a mistake in the section of a service that this mode
    // does not run is not reported.
    const bool gateway = c.IsServiceEnabled(config::Service::gateway),
               blossom = c.IsServiceEnabled(config::Service::blossom);
    if (gateway) {
        if (!valid_port(c.gateway.port))
            bad("gateway.port: " + std::to_string(c.gateway.port) + " is not a port (1-65535)");
        auto limit = c.GetMaxUploadSizeBytes();
        // Text that does not parse and a parsed limit of zero or less are separate problems;
        // *limit is read only once parsing has succeeded.
        if (!limit)
            bad("gateway.max_upload_size: " + limit.error().message() + " (uploads would fail)");
        else if (*limit <= 0)
            bad("gateway.max_upload_size: must be positive (uploads would fail)");
        if (!c.gateway.public_url.empty()) {
            auto u = boost::urls::parse_absolute_uri(c.gateway.public_url);
            if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty() || u->has_query() ||
                u->has_fragment() || u->has_userinfo())
                bad("gateway.public_url: " + c.gateway.public_url + " is not an http or https base URL");
        }
    }
    if (blossom) {
        if (!valid_port(c.blossom_server.port))
            bad("blossom_server.port: " + std::to_string(c.blossom_server.port) + " is not a port (1-65535)");
        // Two listeners clash only when this process runs both, hence the test for gateway.
        if (gateway && c.blossom_server.port == c.gateway.port)
            bad("blossom_server.port: the same port as gateway.port");
        if (!c.blossom_server.max_blob_size.empty())
            if (auto s = config::parseSize(c.blossom_server.max_blob_size); !s)
                bad("blossom_server.max_blob_size: " + s.error().message());
    }
    if (gateway) {
        const auto& t = c.torrent;
        // Zero turns the peer port off, so all three port tests let it through; valid_port alone
        // would refuse it.
        if (t.peer_port != 0 && !valid_port(t.peer_port))
            bad("torrent.peer_port: " + std::to_string(t.peer_port) + " is not a port (1-65535, or 0 for none)");
        if (t.peer_port != 0 && t.peer_port == c.gateway.port) bad("torrent.peer_port: the same port as gateway.port");
        if (t.peer_port != 0 && blossom && t.peer_port == c.blossom_server.port)
            bad("torrent.peer_port: the same port as blossom_server.port");
        if (t.max_peers < 1) bad("torrent.max_peers: must be at least 1");
        if (t.max_unchoked < 1) bad("torrent.max_unchoked: must be at least 1");
    }
    // Not compared with the other ports: the DHT node speaks over UDP, whose port numbers are
    // separate from those of the TCP listeners.
    if (c.IsServiceEnabled(config::Service::dht) && !valid_port(c.dht.port))
        bad("dht.port: " + std::to_string(c.dht.port) + " is not a port (1-65535)");
    // A process that runs neither service, as in dht-only mode, may leave the storage section
    // unset.
    if (gateway || blossom) check_storage(c, bad);
    // The URL is masked because this line is printed and the URL may carry a password.
    if (!c.cluster.redis_url.empty() && !c.cluster.redis_url.starts_with("redis://"))
        bad("cluster.redis_url: " + config::mask_password(c.cluster.redis_url) + " is not a redis:// URL");
    if (!c.nostr.private_key.empty())
        if (auto k = nostr::parse_secret_key(c.nostr.private_key); !k) bad("nostr.private_key: " + k.error().message());
    for (const auto& r : c.nostr.relays)
        if (!r.starts_with("ws://") && !r.starts_with("wss://"))
            bad("nostr.relays: " + r + " is not a ws:// or wss:// URL");
    // The administrators' keys as the admin code reads them: hex, or an npub that decodes.
    for (const auto& k : c.admin.pubkeys)
        if (!hex64(k) && !(k.starts_with("npub1") && nostr::decode_npub(k)))
            bad("admin.pubkeys: " + k + " is not a 64-character lower-case hex public key or an npub");
    if (auto s = c.GetDefaultUserStorageLimitBytes(); !s)
        bad("admin.default_user_storage_limit: " + s.error().message());
    // Pairs the key to name in the message with a pointer to its value, which stays owned by c. A
    // further size setting needs only another row; empty ones count as unset and are skipped.
    const std::pair<const char*, const std::string*> sizes[] = {
        {"rate_limiting.upload.max_file_size", &c.rate_limiting.upload.max_file_size},
        {"transcoding.min_file_size", &c.transcoding.min_file_size},
    };
    for (const auto& [key, value] : sizes)
        if (!value->empty())
            if (auto s = config::parseSize(*value); !s) bad(std::string(key) + ": " + s.error().message());
    // Kept apart from the sizes because these values go through parse_duration.
    const std::pair<const char*, const std::string*> durations[] = {
        {"admin.cleanup_age", &c.admin.cleanup_age},
        {"admin.max_file_age", &c.admin.max_file_age},
        {"transcoding.retention.transcoded_files", &c.transcoding.retention.transcoded_files},
        {"transcoding.retention.failed_jobs", &c.transcoding.retention.failed_jobs},
    };
    for (const auto& [key, value] : durations)
        if (!value->empty())
            if (auto d = config::parse_duration(*value); !d) bad(std::string(key) + ": " + d.error().message());
    if (gateway || blossom) {
        // The setting names a file, so its folder is what gets checked: data/index.db gives data.
        std::vector<std::pair<std::string, std::string>> dirs = {
            {"storage.metadata_db", std::filesystem::path(c.storage.metadata_db).parent_path().string()}};
        if (c.storage.backend == config::ContentBackend::local) {
            dirs.emplace_back("storage.blob_storage", c.storage.blob_storage);
            dirs.emplace_back("storage.chunk_storage", c.storage.chunk_storage);
        }
        if (c.transcoding.enabled) dirs.emplace_back("transcoding.work_dir", c.transcoding.work_dir);
        for (const auto& [key, dir] : dirs)
            if (auto p = path_problem(dir); !p.empty()) bad(key + ": " + p);
    }
    return problems;
}

std::string unknown_key_warning(const std::string& key) {
    return "unknown configuration key " + key + " (no setting reads it; check its spelling)";
}

int run_check_config(const Flags& flags) {
    // Without a loaded configuration there is nothing to check, so this one failure ends the run
    // at once.
    auto loaded = config::LoadConfig(flags.config);
    if (!loaded) {
        std::fprintf(stderr, "Failed to load configuration: %s\n", loaded.error().message().c_str());
        return 1;
    }
    // Applied before the checks, since the mode decides which sections they look at. An unknown
    // name given with -mode is reported by check_config like one from the file.
    if (!flags.mode.empty()) loaded->mode = flags.mode;
    auto problems = check_config(*loaded);
    for (const auto& p : problems) std::fprintf(stderr, "error: %s\n", p.c_str());
    // Only warnings: an unknown key alone leaves the exit status at 0.
    for (const auto& k : loaded->unknown_keys) std::fprintf(stderr, "warning: %s\n", unknown_key_warning(k).c_str());
    if (flags.verbose) {
        std::fputs(config::effective_yaml(*loaded).c_str(), stdout);
        // Standard output is buffered when redirected, while standard error is not; flushing here
        // puts the settings ahead of the closing line when both go to the same place.
        std::fflush(stdout);
    }
    if (!problems.empty()) return 1;
    std::fprintf(stderr, "Configuration %s is valid\n", flags.config.c_str());
    return 0;
}

}  // namespace app
