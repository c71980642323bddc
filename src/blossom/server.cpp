/*
 * Sets up the blob server from its configuration and routes each request. ServeHTTP first takes a
 * rate-limit token for the client, then attaches the CORS fields, answers OPTIONS, matches the
 * fixed paths and finally reads the path as a blob hash. Handlers write their own answers, and the
 * counters are raised afterwards from the status they left. admit_key is the ban check the upload
 * handlers await before acting for a key: when it yields false the answer is already written and
 * the caller must return.
 */
#include "blossom/server.h"
#include "http/json_response.h"

#include <algorithm>

#include "blossom/descriptor.h"
#include "http/offload.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/rate_limit.h"

namespace blossom {
namespace {

// An unset limit would refuse every request; it takes the shipped configuration's values.
constexpr int64_t kDefaultRequestsPerMinute = 100;
constexpr int64_t kDefaultBurst = 20;

// The rate is in tokens per second, so 100 a minute becomes about 1.67. The burst is clamped to at
// most 1 << 20 while still 64 bits wide, so the narrowing to int cannot overflow.
middleware::ClientRateLimiter::Options limiter_options(const config::RateLimit& r) {
    middleware::ClientRateLimiter::Options o;
    const int64_t per_minute = r.requests_per_minute > 0 ? r.requests_per_minute : kDefaultRequestsPerMinute;
    o.rate = static_cast<double>(per_minute) / 60.0;
    o.burst = static_cast<int>(std::clamp<int64_t>(r.burst_size > 0 ? r.burst_size : kDefaultBurst, 1, 1 << 20));
    return o;
}

// Every answer's CORS fields, formatted once.
const http::HeaderBlock& cors_block() {
    static const http::HeaderBlock kBlock({
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, HEAD, PUT, POST, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers",
         "Content-Type, Authorization, Range, If-None-Match, X-SHA-256, X-Content-Type, X-Content-Length"},
        {"Access-Control-Expose-Headers", "X-Reason, Content-Range, Content-Length, ETag, X-Proxy-Cache"},
    });
    return kBlock;
}

}  // namespace

// limiter_ reads deps_.steady, which works because deps_ is declared, and so initialized, before
// it. The body uses storage_ since the storage parameter has been moved from.
Server::Server(std::shared_ptr<storage::Backend> storage, const config::Config& cfg, ServerDeps deps)
    : storage_(std::move(storage)), config_(cfg), deps_(std::move(deps)),
      limiter_(limiter_options(cfg.blossom_server.rate_limit), deps_.steady) {
    if (auto t = http::TrustedProxies::parse(cfg.gateway.trusted_proxies))
        trusted_ = std::move(*t);
    else
        trusted_ = http::TrustedProxies::defaults();
    if (cfg.proxy.enabled) proxy_ = proxy::NewSmartProxy(storage_, cfg);
    auto max = parseSize(cfg.blossom_server.max_blob_size);
    if (!max) {
        logx::logf("Error parsing max blob size: {}", max.error().message());
        max_blob_size_ = kDefaultMaxBlobSize;
    } else {
        max_blob_size_ = *max;
        max_blob_size_valid_ = true;
    }
    // blob_url adds its own slash after the base, so trailing ones are dropped here; a value made
    // only of slashes ends up empty and takes the localhost fallback.
    public_url_ = cfg.blossom_server.public_url;
    while (!public_url_.empty() && public_url_.back() == '/') public_url_.pop_back();
    if (public_url_.empty()) public_url_ = "http://localhost:" + std::to_string(cfg.blossom_server.port);
}

std::shared_ptr<Server> NewServer(std::shared_ptr<storage::Backend> storage, const config::Config& cfg,
                                  ServerDeps deps) {
    return std::make_shared<Server>(std::move(storage), cfg, std::move(deps));
}

http::Handler Server::handler(std::shared_ptr<Server> server) {
    return [server](http::ResponseWriter& w, http::Request& req) { return server->ServeHTTP(w, req); };
}

int64_t Server::now() const {
    if (deps_.unix_now) return deps_.unix_now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

http::Task<void> Server::ServeHTTP(http::ResponseWriter& w, http::Request& req) {
    const std::string client = http::client_ip(req, trusted_);
    // With shared buckets the process's own limiter_ is not consulted; the options are rebuilt
    // from the same configuration so both ways apply the same rate and burst.
    if (deps_.shared_buckets) {
        const auto o = limiter_options(config_.blossom_server.rate_limit);
        const auto taken = co_await middleware::take_shared(deps_.shared_buckets, "blossom", client, o.rate, o.burst);
        if (taken.outcome == middleware::SharedTake::Outcome::overloaded) {
            http::overloaded(w);
            co_return;
        }
        if (taken.outcome == middleware::SharedTake::Outcome::refused) {
            writeError(w, 429, "rate limit exceeded");
            co_return;
        }
    } else if (!limiter_.allow(client)) {
        writeError(w, 429, "rate limit exceeded");
        co_return;
    }
    w.header().use(cors_block());
    // Answered for any path, before routing, but only after the request has paid its token.
    if (req.method == "OPTIONS") {
        w.write_header(200);
        co_return;
    }
    const std::string& path = req.path;
    if (path == "/upload") {
        if (req.method == "HEAD")
            co_await handle_upload_check(w, req);
        else {
            co_await handleUpload(w, req);
            // handleUpload answers 201 for a new blob and 200 for one already stored; both count.
            // HEAD checks take the other branch and do not.
            if (w.status() == 200 || w.status() == 201) uploads_.fetch_add(1, std::memory_order_relaxed);
        }
        co_return;
    }
    if (path == "/info") co_return handleInfo(w, req);
    if (path == "/health") co_return handleHealth(w, req);
    if (path.starts_with("/list/")) {
        co_await handle_list(w, req);
        co_return;
    }
    if (path == "/") co_return handleRoot(w, req);
    // Checked before the hash, so a PUT to an unknown path gets 405 rather than a complaint about
    // its hash.
    if (req.method != "GET" && req.method != "HEAD" && req.method != "DELETE") {
        writeError(w, 405, "method not allowed");
        co_return;
    }
    // substr(1) on an empty view would throw, hence the guard for an empty path.
    auto hash = hash_from_path(std::string_view(path).substr(path.empty() ? 0 : 1));
    if (!hash) {
        writeError(w, 400, "invalid hash format");
        co_return;
    }
    if (req.method == "DELETE") {
        co_await handle_delete(w, req, *hash);
        if (w.status() == 200) deletes_.fetch_add(1, std::memory_order_relaxed);
    } else {
        co_await handleBlobRequest(w, req, *hash);
        // A 206 counts too, so a client fetching one blob in three ranges adds three.
        if (w.status() == 200 || w.status() == 206) downloads_.fetch_add(1, std::memory_order_relaxed);
    }
}

// Unwraps three layers in order: an empty outer value means the check did not run, an error inside
// it means the check failed, and only then is the bool the ban itself. An error refuses the key
// instead of letting it through. pubkey is a reference held across the suspension, so the caller
// must keep the string alive until the task ends.
http::Task<bool> Server::admit_key(http::ResponseWriter& w, const std::string& pubkey) {
    auto sessions = storage_->shared_sessions();
    auto banned = co_await http::offload([&] { return sessions->is_banned(pubkey); });
    if (!banned) {
        http::overloaded(w);
        co_return false;
    }
    if (!*banned) {
        logx::logf("Error checking the ban of {}: {}", logx::short_id(pubkey), banned->error().message());
        writeError(w, 500, "internal server error");
        co_return false;
    }
    if (**banned) {
        writeError(w, 403, "pubkey is banned");
        co_return false;
    }
    co_return true;
}

void Server::handleInfo(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return writeError(w, 405, "method not allowed");
    json::Value v;
    v["server"] = "Quenlow";
    v["version"] = "1.0.0";
    v["blossom_spec"] = "draft-01";
    // Text that did not parse is reported as 0, although the default limit still applies to
    // uploads. Empty text parses, so it reports 104857600.
    v["max_blob_size"] = max_blob_size_valid_ ? max_blob_size_ : 0;
    v["supported_types"] = json::Value::array({"*/*"});
    json::Value features =
        json::Value::array({"upload", "download", "head", "range", "delete", "list", "upload_check", "rate_limiting"});
    if (proxy_) features.push_back("caching");
    features.push_back(config_.blossom_server.require_auth ? "auth_required" : "auth_optional");
    v["features"] = std::move(features);
    http::write_json(w, 200, v);
}

// Does not touch the storage or the proxy: ok means only that this process answers requests.
void Server::handleHealth(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return writeError(w, 405, "method not allowed");
    json::Value v;
    v["status"] = "ok";
    v["timestamp"] = timestamp_rf_c3339(std::chrono::system_clock::now());
    v["service"] = "blossom-server";
    http::write_json(w, 200, v);
}

void Server::handleRoot(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return writeError(w, 405, "method not allowed");
    json::Value v;
    v["service"] = "Blossom Server";
    v["message"] =
        "This is a Blossom blob storage server. Use GET /{hash} to retrieve blobs or PUT /upload to store new blobs.";
    v["endpoints"] = {{"upload", "PUT /upload - Upload a new blob"},
                      {"download", "GET /{hash} - Download a blob by hash"},
                      {"info", "GET /info - Server information"},
                      {"health", "GET /health - Health check"}};
    http::write_json(w, 200, v);
}

}  // namespace blossom
