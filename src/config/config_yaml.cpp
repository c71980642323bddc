// Decoding of the configuration YAML into the typed record. Scalars resolve as YAML 1.1 does;
// a value of the wrong kind is an error, unknown keys are skipped.
#include <yaml-cpp/yaml.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace config {

namespace {

// Full YAML tag names, as yaml-cpp reports them for values tagged `!!int`, `!!float` or `!!bool`;
// typed_scalar compares a node's tag with these strings.
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";

// Collects the first decoding error; later fields are skipped once one is set.
class Decoder {
public:
    // An error, once set, stays for the life of the decoder. The getters that read nodes
    // themselves test this first and leave their output alone, so callers can chain calls without
    // checking each one.
    bool failed() const { return error_.has_value(); }
    // Call this only after failed() has returned true, because it dereferences the optional
    // without a check.
    util::Error error() const { return *error_; }

    // Walks one YAML mapping and calls field(key, value) for each entry with a scalar key. The
    // decode overloads supply the callback that matches key names to record fields, and nested
    // sections come back here through get, so recursion follows the nesting of the document.
    template <class F>
    void mapping(const YAML::Node& node, F&& field) {
        // A section written with nothing under it, such as a bare `gateway:`, parses as null. It
        // counts as absent, so the target keeps the values it already had.
        if (failed() || node.IsNull()) return;
        if (!node.IsMap()) return fail(node, "a mapping");
        for (const auto& entry : node) {
            // A failing entry ends the walk, so entries after it are not decoded.
            if (failed()) return;
            const YAML::Node& key = entry.first;
            // YAML also allows lists and mappings as keys. Those can't name a field, so they are
            // passed over like unknown keys.
            if (!key.IsScalar()) continue;
            // The key must be on the path before the callback runs, since fail_with reads path_ at
            // the moment of failure. The pop below keeps pushes and pops paired, so a sibling key
            // doesn't inherit this name.
            path_.push_back(key.Scalar());
            field(std::string_view(key.Scalar()), entry.second);
            path_.pop_back();
        }
    }

    // Takes the scalar as spelled, without resolving its type: a plain 0012 stays "0012" and a
    // plain true becomes "true". A plain null or ~ leaves the field unchanged, while a quoted ""
    // does set it to empty text.
    void get(const YAML::Node& node, std::string& out) {
        if (failed() || node.IsNull()) return;
        if (!node.IsScalar()) return fail(node, "a text");
        out = node.Scalar();
    }

    void get(const YAML::Node& node, bool& out) {
        if (failed() || node.IsNull()) return;
        // The tag test comes first because yaml-cpp's conversion looks at the text alone and would
        // accept a quoted "yes". With it, a plain yes, on or true becomes true, and the quoted
        // form is an error.
        if (!typed_scalar(node, kTagBool) || !YAML::convert<bool>::decode(node, out)) fail(node, "a bool");
    }

    // This is the one integer overload. A record field of another integer type would fall to the
    // generic template at the end of this group and fail to compile for want of a matching decode.
    void get(const YAML::Node& node, int64_t& out) {
        if (failed() || node.IsNull()) return;
        // A number too large for 64 bits fails the conversion and is reported as a wrong kind. No
        // range is applied beyond that, so a negative number passes through as written.
        if (!typed_scalar(node, kTagInt) || !YAML::convert<int64_t>::decode(node, out)) fail(node, "an int");
    }

    void get(const YAML::Node& node, double& out) {
        if (failed() || node.IsNull()) return;
        // Both tags are allowed, so `!!int 5` is as good as a plain 5 or 5.0 for a float field.
        // Quoted numbers are still refused.
        if (!(typed_scalar(node, kTagFloat) || typed_scalar(node, kTagInt)) ||
            !YAML::convert<double>::decode(node, out))
            fail(node, "a float");
    }

    // A plain integer counts nanoseconds; anything else is duration text.
    void get(const YAML::Node& node, std::chrono::nanoseconds& out) {
        if (failed() || node.IsNull()) return;
        if (!node.IsScalar()) return fail(node, "a duration");
        // The conversion writes to a local, so a failed attempt leaves the field alone before the
        // text form is tried.
        int64_t ns = 0;
        // A plain 1500 gives 1500 ns, that is 1.5 microseconds and not seconds. A quoted "1500"
        // fails the tag test and goes to parse_duration as text, as does a plain value like 30s,
        // which fails the conversion.
        if (typed_scalar(node, kTagInt) && YAML::convert<int64_t>::decode(node, ns)) {
            out = std::chrono::nanoseconds{ns};
            return;
        }
        auto d = parse_duration(node.Scalar());
        // The parser's own message is kept, since it tells more than the generic wording of fail;
        // fail_with adds the line and the key path.
        if (!d) return fail_with(node, d.error().message());
        out = *d;
    }

    // Decodes a list item by item through whichever get overload fits T, so lists of scalars and
    // lists of records share this code. A list in the document replaces the old contents and is
    // not appended to them; `[]` therefore empties the field, while null keeps it.
    template <class T>
    void get(const YAML::Node& node, std::vector<T>& out) {
        if (failed() || node.IsNull()) return;
        if (!node.IsSequence()) return fail(node, "a list");
        // Items gather in a local vector, so a bad item in the middle leaves the field as it was
        // instead of half filled.
        std::vector<T> items;
        for (const auto& item : node) {
            if (failed()) return;
            // Each item starts from a value-initialized T. A null item leaves it that way and is
            // still added, so the list `[a, ~, b]` read as texts yields three entries, the middle
            // one empty.
            T value{};
            get(item, value);
            items.push_back(std::move(value));
        }
        // The check at the top of the loop doesn't see a failure in the last item, so it has to be
        // repeated here.
        if (!failed()) out = std::move(items);
    }

    // Reads a choice by way of its text form. Being more specialized than the generic template
    // below, this overload wins for Choice fields.
    template <class E>
    void get(const YAML::Node& node, Choice<E>& out) {
        // Starting from the current text means that a null node, or an error, rebuilds the choice
        // from the text it already had.
        std::string text = out.text();
        get(node, text);
        // Nothing is reported here for a text that names no known option; this step checks only
        // that the node is a scalar.
        out = Choice<E>(text);
    }

    // Fallback for record types. The call to decode is resolved by argument-dependent lookup when
    // the template is instantiated, and Decoder belongs to the same unnamed namespace as the
    // decode overloads, so these may stand after the class and in any order. A new section type
    // needs just its own decode overload.
    template <class T>
    void get(const YAML::Node& node, T& out) {
        decode(*this, node, out);
    }

private:
    // A scalar that may resolve to a non-text type: plain, or explicitly tagged as that type.
    static bool typed_scalar(const YAML::Node& node, std::string_view tag) {
        // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!". So 8080 can be
        // an integer, "8080" can't, and `!!int "8080"` can again because the tag is explicit.
        return node.IsScalar() && (node.Tag() == "?" || node.Tag() == tag);
    }

    // Reports a value of the wrong kind. Scalars are quoted in the message, whereas lists and
    // mappings are only named by kind, which keeps the message short however large the node is.
    void fail(const YAML::Node& node, std::string_view want) {
        std::string got = node.IsScalar()     ? "\"" + node.Scalar() + "\""
                          : node.IsMap()      ? std::string("a mapping")
                          : node.IsSequence() ? std::string("a list")
                                              : std::string("a value");
        fail_with(node, "cannot unmarshal " + got + " into " + std::string(want));
    }

    void fail_with(const YAML::Node& node, const std::string& what) {
        std::string where;
        // List positions are not part of the path. An error inside a list item shows the key of
        // the list, and the line number tells which item it was.
        for (const auto& p : path_) {
            if (!where.empty()) where += '.';
            where += p;
        }
        // yaml-cpp counts lines from zero, hence the added one.
        std::string msg = "yaml: line " + std::to_string(node.Mark().line + 1) + ": " + what;
        // The path is empty when the document root itself has the wrong kind, and the parentheses
        // are then left out.
        if (!where.empty()) msg += " (" + where + ")";
        error_ = util::Error(std::move(msg));
    }

    // Keys from the root down to the value being decoded. It is empty again whenever the outermost
    // mapping call returns.
    std::vector<std::string> path_;
    std::optional<util::Error> error_;
};

// Like the overloads below, this maps key names to fields, and the static type of each field
// selects the get overload and with it the accepted YAML kinds. To add a setting, add a branch
// here; a key without a branch is ignored without any message.
void decode(Decoder& d, const YAML::Node& n, LimitsConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "header_timeout")
            d.get(v, c.header_timeout);
        else if (k == "idle_timeout")
            d.get(v, c.idle_timeout);
        else if (k == "body_timeout")
            d.get(v, c.body_timeout);
        else if (k == "send_timeout")
            d.get(v, c.send_timeout);
        else if (k == "max_header_bytes")
            d.get(v, c.max_header_bytes);
        else if (k == "max_connections")
            d.get(v, c.max_connections);
        else if (k == "max_connections_per_ip")
            d.get(v, c.max_connections_per_ip);
        else if (k == "max_header_fields")
            d.get(v, c.max_header_fields);
        else if (k == "blocking_threads")
            d.get(v, c.blocking_threads);
        else if (k == "blocking_queue")
            d.get(v, c.blocking_queue);
    });
}

// Sections are decoded in full whatever their enabled flag says, so a value of the wrong kind in a
// disabled section still fails the whole load.
void decode(Decoder& d, const YAML::Node& n, GatewayConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "enabled")
            d.get(v, c.enabled);
        else if (k == "port")
            d.get(v, c.port);
        else if (k == "io_threads")
            d.get(v, c.io_threads);
        else if (k == "max_upload_size")
            d.get(v, c.max_upload_size);
        else if (k == "public_url")
            d.get(v, c.public_url);
        else if (k == "trusted_proxies")
            d.get(v, c.trusted_proxies);
        else if (k == "metrics_public")
            d.get(v, c.metrics_public);
        else if (k == "limits")
            d.get(v, c.limits);
    });
}

// The rate here is per minute, while the upload, download and stream sections further down use
// requests_per_second. The wrong one of the two names is an unknown key and leaves the rate unset.
void decode(Decoder& d, const YAML::Node& n, RateLimit& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "requests_per_minute")
            d.get(v, c.requests_per_minute);
        else if (k == "burst_size")
            d.get(v, c.burst_size);
    });
}

// Keys may come in any order, since each branch writes its own field and none depends on another.
void decode(Decoder& d, const YAML::Node& n, BlossomServerConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "enabled")
            d.get(v, c.enabled);
        else if (k == "port")
            d.get(v, c.port);
        else if (k == "storage_path")
            d.get(v, c.storage_path);
        else if (k == "max_blob_size")
            d.get(v, c.max_blob_size);
        else if (k == "rate_limit")
            d.get(v, c.rate_limit);
        else if (k == "require_auth")
            d.get(v, c.require_auth);
        else if (k == "public_url")
            d.get(v, c.public_url);
    });
}

// Only the kind of each value is checked here. How the limits relate to one another, or whether an
// interval makes sense, is not looked at in this step.
void decode(Decoder& d, const YAML::Node& n, DHTConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "enabled")
            d.get(v, c.enabled);
        else if (k == "port")
            d.get(v, c.port);
        else if (k == "node_id")
            d.get(v, c.node_id);
        else if (k == "bootstrap_self")
            d.get(v, c.bootstrap_self);
        else if (k == "bootstrap_nodes")
            d.get(v, c.bootstrap_nodes);
        else if (k == "announce_interval")
            d.get(v, c.announce_interval);
        else if (k == "cleanup_interval")
            d.get(v, c.cleanup_interval);
        else if (k == "max_torrents")
            d.get(v, c.max_torrents);
        else if (k == "max_nodes")
            d.get(v, c.max_nodes);
        else if (k == "max_peers_per_torrent")
            d.get(v, c.max_peers_per_torrent);
        else if (k == "max_queries_per_ip")
            d.get(v, c.max_queries_per_ip);
        else if (k == "query_burst_per_ip")
            d.get(v, c.query_burst_per_ip);
        else if (k == "max_announced_per_ip")
            d.get(v, c.max_announced_per_ip);
    });
}

void decode(Decoder& d, const YAML::Node& n, StorageStrategy& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "small_files")
            d.get(v, c.small_files);
        else if (k == "large_files")
            d.get(v, c.large_files);
    });
}

// Keys that are left out keep the values c had on entry, so an incomplete section decodes without
// an error.
void decode(Decoder& d, const YAML::Node& n, S3Config& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "endpoint")
            d.get(v, c.endpoint);
        else if (k == "region")
            d.get(v, c.region);
        else if (k == "bucket")
            d.get(v, c.bucket);
        else if (k == "access_key")
            d.get(v, c.access_key);
        else if (k == "secret_key")
            d.get(v, c.secret_key);
        else if (k == "path_style")
            d.get(v, c.path_style);
        else if (k == "prefix")
            d.get(v, c.prefix);
        else if (k == "copy_part_size")
            d.get(v, c.copy_part_size);
    });
}

void decode(Decoder& d, const YAML::Node& n, PostgresConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "url")
            d.get(v, c.url);
        else if (k == "pool_size")
            d.get(v, c.pool_size);
    });
}

void decode(Decoder& d, const YAML::Node& n, ClusterConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "redis_url") d.get(v, c.redis_url);
    });
}

void decode(Decoder& d, const YAML::Node& n, ContentCacheConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "dir")
            d.get(v, c.dir);
        else if (k == "max_bytes")
            d.get(v, c.max_bytes);
    });
}

// The s3 and postgres sections are read regardless of what backend and metadata say, and
// regardless of which comes first in the document. Settings for an unselected backend must
// therefore still have the right kinds.
void decode(Decoder& d, const YAML::Node& n, StorageConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "blob_threshold")
            d.get(v, c.blob_threshold);
        else if (k == "chunk_size")
            d.get(v, c.chunk_size);
        else if (k == "metadata_db")
            d.get(v, c.metadata_db);
        else if (k == "blob_storage")
            d.get(v, c.blob_storage);
        else if (k == "chunk_storage")
            d.get(v, c.chunk_storage);
        else if (k == "strategy")
            d.get(v, c.strategy);
        else if (k == "backend")
            d.get(v, c.backend);
        else if (k == "s3")
            d.get(v, c.s3);
        else if (k == "metadata")
            d.get(v, c.metadata);
        else if (k == "postgres")
            d.get(v, c.postgres);
        else if (k == "removal_grace")
            d.get(v, c.removal_grace);
        else if (k == "staging_grace")
            d.get(v, c.staging_grace);
        else if (k == "sweep_interval")
            d.get(v, c.sweep_interval);
        else if (k == "cache")
            d.get(v, c.cache);
    });
}

void decode(Decoder& d, const YAML::Node& n, BlossomConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "servers") d.get(v, c.servers);
    });
}

void decode(Decoder& d, const YAML::Node& n, TorrentConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "trackers")
            d.get(v, c.trackers);
        else if (k == "peer_port")
            d.get(v, c.peer_port);
        else if (k == "peer_host")
            d.get(v, c.peer_host);
        else if (k == "max_peers")
            d.get(v, c.max_peers);
        else if (k == "max_unchoked")
            d.get(v, c.max_unchoked);
        else if (k == "webtorrent_trackers")
            d.get(v, c.webtorrent_trackers);
    });
}

void decode(Decoder& d, const YAML::Node& n, WebSocketTrackerConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "max_swarms_per_connection")
            d.get(v, c.max_swarms_per_connection);
        else if (k == "max_swarms_per_ip")
            d.get(v, c.max_swarms_per_ip);
        else if (k == "max_swarms")
            d.get(v, c.max_swarms);
        else if (k == "max_peers")
            d.get(v, c.max_peers);
    });
}

// The websocket key leads to a nested section with its own max_peers; the error path, for instance
// tracker.websocket.max_peers, tells it apart from the max_peers under torrent.
void decode(Decoder& d, const YAML::Node& n, TrackerConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "enabled")
            d.get(v, c.enabled);
        else if (k == "announce_interval")
            d.get(v, c.announce_interval);
        else if (k == "min_interval")
            d.get(v, c.min_interval);
        else if (k == "default_numwant")
            d.get(v, c.default_numwant);
        else if (k == "max_numwant")
            d.get(v, c.max_numwant);
        else if (k == "cleanup_interval")
            d.get(v, c.cleanup_interval);
        else if (k == "peer_timeout")
            d.get(v, c.peer_timeout);
        else if (k == "max_peers_per_ip")
            d.get(v, c.max_peers_per_ip);
        else if (k == "websocket")
            d.get(v, c.websocket);
    });
}

void decode(Decoder& d, const YAML::Node& n, NostrConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "relays")
            d.get(v, c.relays);
        else if (k == "publish_nip35")
            d.get(v, c.publish_nip35);
        else if (k == "publish_nip71")
            d.get(v, c.publish_nip71);
        else if (k == "video_relays")
            d.get(v, c.video_relays);
        else if (k == "private_key")
            d.get(v, c.private_key);
        else if (k == "auto_publish")
            d.get(v, c.auto_publish);
        else if (k == "thumbnails_dir")
            d.get(v, c.thumbnails_dir);
        else if (k == "allow_private_relays")
            d.get(v, c.allow_private_relays);
    });
}

void decode(Decoder& d, const YAML::Node& n, ProxyConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "enabled")
            d.get(v, c.enabled);
        else if (k == "cache_size")
            d.get(v, c.cache_size);
        else if (k == "cache_max_age")
            d.get(v, c.cache_max_age);
        else if (k == "cache_max_bytes")
            d.get(v, c.cache_max_bytes);
        else if (k == "stream_threshold")
            d.get(v, c.stream_threshold);
    });
}

void decode(Decoder& d, const YAML::Node& n, AdminConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "enabled")
            d.get(v, c.enabled);
        else if (k == "pubkeys")
            d.get(v, c.pubkeys);
        else if (k == "auto_cleanup")
            d.get(v, c.auto_cleanup);
        else if (k == "cleanup_age")
            d.get(v, c.cleanup_age);
        else if (k == "max_file_age")
            d.get(v, c.max_file_age);
        else if (k == "report_threshold")
            d.get(v, c.report_threshold);
        else if (k == "default_user_storage_limit")
            d.get(v, c.default_user_storage_limit);
    });
}

// The rate-limiting sections look alike but are separate types with separate overloads, because
// their keys differ: max_file_size is known only here and max_concurrent only for streams.
void decode(Decoder& d, const YAML::Node& n, UploadRateConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "requests_per_second")
            d.get(v, c.requests_per_second);
        else if (k == "burst_size")
            d.get(v, c.burst_size);
        else if (k == "max_file_size")
            d.get(v, c.max_file_size);
    });
}

void decode(Decoder& d, const YAML::Node& n, DownloadRateConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "requests_per_second")
            d.get(v, c.requests_per_second);
        else if (k == "burst_size")
            d.get(v, c.burst_size);
    });
}

void decode(Decoder& d, const YAML::Node& n, StreamRateConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "requests_per_second")
            d.get(v, c.requests_per_second);
        else if (k == "burst_size")
            d.get(v, c.burst_size);
        else if (k == "max_concurrent")
            d.get(v, c.max_concurrent);
    });
}

// Counts login attempts per minute, unlike its sibling sections, which count requests per second.
void decode(Decoder& d, const YAML::Node& n, AuthRateConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "login_attempts_per_minute")
            d.get(v, c.login_attempts_per_minute);
        else if (k == "burst_size")
            d.get(v, c.burst_size);
    });
}

void decode(Decoder& d, const YAML::Node& n, RateLimitingConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "upload")
            d.get(v, c.upload);
        else if (k == "download")
            d.get(v, c.download);
        else if (k == "stream")
            d.get(v, c.stream);
        else if (k == "auth")
            d.get(v, c.auth);
    });
}

void decode(Decoder& d, const YAML::Node& n, BrandingConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "site_name")
            d.get(v, c.site_name);
        else if (k == "logo_url")
            d.get(v, c.logo_url);
        else if (k == "logo_width")
            d.get(v, c.logo_width);
        else if (k == "logo_height")
            d.get(v, c.logo_height);
        else if (k == "favicon_url")
            d.get(v, c.favicon_url);
        else if (k == "description")
            d.get(v, c.description);
        else if (k == "footer_text")
            d.get(v, c.footer_text);
        else if (k == "support_url")
            d.get(v, c.support_url);
    });
}

// Handles one quality entry. Keys missing from it keep what the passed object held; they are not
// filled in from a neighbouring entry.
void decode(Decoder& d, const YAML::Node& n, QualityConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "name")
            d.get(v, c.name);
        else if (k == "width")
            d.get(v, c.width);
        else if (k == "height")
            d.get(v, c.height);
        else if (k == "bitrate")
            d.get(v, c.bitrate);
    });
}

void decode(Decoder& d, const YAML::Node& n, RetentionConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "transcoded_files")
            d.get(v, c.transcoded_files);
        else if (k == "failed_jobs")
            d.get(v, c.failed_jobs);
    });
}

void decode(Decoder& d, const YAML::Node& n, TranscodingConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "enabled")
            d.get(v, c.enabled);
        else if (k == "concurrent_jobs")
            d.get(v, c.concurrent_jobs);
        else if (k == "work_dir")
            d.get(v, c.work_dir);
        else if (k == "auto_transcode")
            d.get(v, c.auto_transcode);
        else if (k == "min_file_size")
            d.get(v, c.min_file_size);
        else if (k == "qualities")
            d.get(v, c.qualities);
        else if (k == "retention")
            d.get(v, c.retention);
        else if (k == "max_cpu_percent")
            d.get(v, c.max_cpu_percent);
        else if (k == "nice_level")
            d.get(v, c.nice_level);
    });
}

void decode(Decoder& d, const YAML::Node& n, StreamingConfig& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "hls_cache_bytes") d.get(v, c.hls_cache_bytes);
    });
}

// Root of the recursion: each top-level key is handed to get, which finds the decoder for that
// section. A misspelled section name is skipped with everything below it, so wrong kinds inside it
// go unnoticed too.
void decode(Decoder& d, const YAML::Node& n, Config& c) {
    d.mapping(n, [&](std::string_view k, const YAML::Node& v) {
        if (k == "mode")
            d.get(v, c.mode);
        else if (k == "gateway")
            d.get(v, c.gateway);
        else if (k == "blossom_server")
            d.get(v, c.blossom_server);
        else if (k == "dht")
            d.get(v, c.dht);
        else if (k == "storage")
            d.get(v, c.storage);
        else if (k == "blossom")
            d.get(v, c.blossom);
        else if (k == "torrent")
            d.get(v, c.torrent);
        else if (k == "tracker")
            d.get(v, c.tracker);
        else if (k == "nostr")
            d.get(v, c.nostr);
        else if (k == "proxy")
            d.get(v, c.proxy);
        else if (k == "admin")
            d.get(v, c.admin);
        else if (k == "rate_limiting")
            d.get(v, c.rate_limiting);
        else if (k == "branding")
            d.get(v, c.branding);
        else if (k == "transcoding")
            d.get(v, c.transcoding);
        else if (k == "streaming")
            d.get(v, c.streaming);
        else if (k == "cluster")
            d.get(v, c.cluster);
    });
}

}  // namespace

// Decoding only; LoadConfig fills the defaults afterwards.
util::Result<Config> decode_config_yaml(std::string_view yaml) {
    try {
        // The parser needs a std::string, hence the copy of the view. Malformed YAML throws here,
        // before any field is touched. Empty text gives a null root, which mapping accepts, so the
        // result is an untouched Config and not an error.
        const YAML::Node root = YAML::Load(std::string(yaml));
        Config cfg;
        Decoder d;
        decode(d, root, cfg);
        // Kind errors are recorded in the decoder and not thrown, so they must be picked up here.
        // The partly filled cfg is dropped with the return.
        if (d.failed()) return d.error();
        return cfg;
    } catch (const YAML::Exception& e) {
        // Syntax errors carry yaml-cpp's own wording and position, so their format differs from
        // the messages built by fail_with.
        return util::Error(e.what());
    } catch (const std::exception& e) {
        // Turns other standard exceptions, such as a failed allocation, into an error result as
        // well, so that callers have a single way to detect failure.
        return util::Error(e.what());
    }
}

}  // namespace config
