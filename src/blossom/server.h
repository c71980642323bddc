// The Blossom blob server: its own HTTP listener over the shared store. Blobs are fetched by
// their SHA-256 (GET/HEAD /<sha256>[.ext], ranges included), uploaded with PUT /upload (the
// body streamed to a spool file, never held in memory), checked with HEAD /upload, listed per
// owner with GET /list/<pubkey> and deleted by their owner with DELETE /<sha256>. Uploads and
// deletes may carry a signed kind 24242 authorization event; a banned key can neither upload,
// delete nor be listed. Blobs are answered with nosniff and a sandbox policy, active types only
// as attachments. Chunked files are answered by the smart proxy. Every request takes a token
// from its client's bucket first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "blossom/parse.h"
#include "blossom/replay.h"
#include "config/config.h"
#include "http/client_ip.h"
#include "http/http.h"
#include "middleware/client_limiter.h"
#include "nostr/event.h"
#include "proxy/smart_proxy.h"
#include "storage/storage.h"

namespace middleware {
class SharedBuckets;
}

namespace blossom {

// The outside effects a test replaces.
struct ServerDeps {
    middleware::Clock steady = middleware::steady_clock();  // rate-limit buckets
    std::function<int64_t()> unix_now;                      // authorization times; the system clock when empty
    // Per-client buckets shared with the other processes of a cluster instead of this
    // process's own (see middleware::TakeShared).
    std::shared_ptr<middleware::SharedBuckets> shared_buckets;
};

class Server {
public:
    Server(std::shared_ptr<storage::Backend> storage, const config::Config& cfg, ServerDeps deps = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& req);
    // The listener's only handler; it keeps the server alive.
    static http::Handler handler(std::shared_ptr<Server> server);

    // parseSize of max_blob_size, kDefaultMaxBlobSize when that does not parse.
    int64_t max_blob_size() const { return max_blob_size_; }
    // The base of descriptor URLs: blossom_server.public_url, else http://localhost:<port>.
    const std::string& publicURL() const { return public_url_; }
    proxy::SmartProxy* smartProxy() const { return proxy_.get(); }

    // Blobs stored by uploads, served by GET or HEAD, and deleted, since start (for /metrics).
    struct Counts {
        uint64_t uploads = 0, downloads = 0, deletes = 0;
    };
    Counts counts() const {
        return {uploads_.load(std::memory_order_relaxed), downloads_.load(std::memory_order_relaxed),
                deletes_.load(std::memory_order_relaxed)};
    }

private:
    std::atomic<uint64_t> uploads_{0}, downloads_{0}, deletes_{0};

    http::Task<void> handleBlobRequest(http::ResponseWriter& w, http::Request& req, const std::string& hash);
    http::Task<void> handle_delete(http::ResponseWriter& w, http::Request& req, const std::string& hash);
    http::Task<void> handle_list(http::ResponseWriter& w, http::Request& req);
    http::Task<void> handleUpload(http::ResponseWriter& w, http::Request& req);
    http::Task<void> handle_upload_check(http::ResponseWriter& w, http::Request& req);
    void handleInfo(http::ResponseWriter& w, http::Request& req);
    void handleHealth(http::ResponseWriter& w, http::Request& req);
    void handleRoot(http::ResponseWriter& w, http::Request& req);

    // The uploader's key: "" for an anonymous upload. Writes the 401 and returns nullopt when
    // the authorization is invalid, or absent while required.
    std::optional<std::optional<nostr::Event>> upload_authorization(http::ResponseWriter& w, const http::Request& req);
    // False when the request has been answered: the key is banned (403 "pubkey is banned"),
    // the check failed (500) or the blocking pool is full (503). Asked at every request, so a
    // ban holds from the next one on, in every process sharing the database.
    http::Task<bool> admit_key(http::ResponseWriter& w, const std::string& pubkey);
    int64_t now() const;

    std::shared_ptr<storage::Backend> storage_;
    config::Config config_;
    ServerDeps deps_;
    middleware::ClientRateLimiter limiter_;
    http::TrustedProxies trusted_;
    std::unique_ptr<proxy::SmartProxy> proxy_;
    int64_t max_blob_size_ = 0;
    bool max_blob_size_valid_ = false;
    std::string public_url_;
    // Delete authorizations used so far; each works once.
    UsedAuthorizations used_deletes_{kMaxUsedDeletes};
    static constexpr std::size_t kMaxUsedDeletes = 65536;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<storage::Backend> storage, const config::Config& cfg,
                                  ServerDeps deps = {});

}  // namespace blossom
