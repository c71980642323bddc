// Uploads: the body is spooled to a temporary file while it is hashed, on the blocking pool
// batch by batch, so no thread waits on the client and no upload is held in memory. Only a
// body that arrived whole, within the limit and with the length it declared, and that matches
// its authorization, is handed to the store.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "http/json_response.h"
#include "blossom/auth.h"
#include "blossom/descriptor.h"
#include "blossom/server.h"
#include "crypto/hash.h"
#include "http/multipart.h"
#include "http/offload.h"
#include "log/log.h"

namespace blossom {
namespace {

constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kSpoolBatch = 1 << 20;
constexpr std::size_t kMaxContentType = 255;

// A temporary file in the spool folder (under the data directory, cleared at start of what a
// killed process left), removed with the object on every path.
class Spool {
public:
    explicit Spool(const std::string& dir) {
        const std::string tmpl = (std::filesystem::path(dir) / (std::string(http::kSpoolPrefix) + "blossom-XXXXXX")).string();
        path_ = tmpl;
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            path_ = tmpl;
            fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        }
        if (fd_ < 0) path_.clear();
    }
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_ = -1;
    std::string path_;
};

std::string contentType(const http::Request& req) {
    std::string t = req.headers.get("Content-Type");
    const bool printable = std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (t.empty() || t.size() > kMaxContentType || !printable) return "application/octet-stream";
    return t;
}

std::string tooLarge(int64_t max) { return "blob too large (max " + std::to_string(max) + " bytes)"; }

enum class BodyEnd { complete, too_large, short_body, length_mismatch, busy, spool_failed };

struct Received {
    BodyEnd end = BodyEnd::complete;
    int64_t size = 0;
    std::string sha256;
};

// Reads the body into the spool, hashing it, up to max + 1 bytes.
http::Task<Received> receive(http::Request& req, Spool& spool, int64_t max) {
    Received out;
    crypto::Hasher hasher(crypto::Hasher::Kind::sha256);
    std::string pending;
    bool write_failed = false;
    auto flush = [&]() -> http::Task<bool> {
        auto work = [&] {
            hasher.update(pending);
            return spool.write_all(pending);
        };
        auto ok = co_await http::offload(std::move(work));
        pending.clear();
        if (!ok) co_return false;
        write_failed = !*ok;
        co_return *ok;
    };
    if (!req.body) req.body = std::make_shared<http::MemoryBody>(std::string());
    for (;;) {
        auto n = co_await req.body->read_into(pending, kReadSize);
        if (!n) {
            out.end = BodyEnd::short_body;
            co_return out;
        }
        if (*n == 0) break;
        out.size += static_cast<int64_t>(*n);
        if (out.size > max) {
            out.end = BodyEnd::too_large;
            co_return out;
        }
        if (pending.size() >= kSpoolBatch && !co_await flush()) {
            out.end = write_failed ? BodyEnd::spool_failed : BodyEnd::busy;
            co_return out;
        }
    }
    if (!pending.empty() && !co_await flush()) {
        out.end = write_failed ? BodyEnd::spool_failed : BodyEnd::busy;
        co_return out;
    }
    if (req.content_length >= 0 && out.size != req.content_length) out.end = BodyEnd::length_mismatch;
    out.sha256 = hasher.final_hex();
    co_return out;
}

struct Stored {
    int status = 0;  // 201 new, 200 already stored
    storage::FileMetadata file;
};

}  // namespace

std::optional<std::optional<nostr::Event>> Server::uploadAuthorization(http::ResponseWriter& w,
                                                                       const http::Request& req) {
    const std::string header = req.headers.get("Authorization");
    if (header.empty()) {
        if (config_.blossom_server.require_auth) {
            writeError(w, 401, "authorization required");
            return std::nullopt;
        }
        return std::optional<nostr::Event>{};
    }
    auto ev = VerifyAuthorization(header, "upload", now());
    if (!ev) {
        writeError(w, 401, ev.error().message());
        return std::nullopt;
    }
    return std::optional<nostr::Event>{std::move(*ev)};
}

http::Task<void> Server::handleUploadCheck(http::ResponseWriter& w, http::Request& req) {
    auto auth = uploadAuthorization(w, req);
    if (!auth) co_return;
    const std::string sha = req.headers.get("X-SHA-256");
    if (!sha.empty() && !crypto::is_lower_hex(sha, 64)) co_return writeError(w, 400, "invalid X-SHA-256");
    if (*auth && !sha.empty() && !HasBlobTag(**auth, sha))
        co_return writeError(w, 401, "authorization does not name this blob");
    const std::string len = req.headers.get("X-Content-Length");
    if (len.empty()) co_return writeError(w, 411, "x-content-length required");
    int64_t size = 0;
    auto r = std::from_chars(len.data(), len.data() + len.size(), size);
    if (r.ec != std::errc() || r.ptr != len.data() + len.size() || size <= 0)
        co_return writeError(w, 400, "invalid X-Content-Length");
    if (size > max_blob_size_) co_return writeError(w, 413, tooLarge(max_blob_size_));
    if (*auth && !co_await admitKey(w, (*auth)->pubkey)) co_return;
    w.write_header(200);
}

http::Task<void> Server::handleUpload(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "PUT" && req.method != "POST") co_return writeError(w, 405, "method not allowed");
    auto auth = uploadAuthorization(w, req);
    if (!auth) co_return;
    // Refused before a byte of the body is read.
    if (*auth && !co_await admitKey(w, (*auth)->pubkey)) co_return;
    // A chunked body (unknown length) is read up to the limit; an empty one is refused.
    if (req.content_length == 0) co_return writeError(w, 400, "content-length required");
    if (req.content_length > max_blob_size_) co_return writeError(w, 413, tooLarge(max_blob_size_));

    // A header naming the blob is checked before the body is read and again against its hash.
    const std::string named = req.headers.get("X-SHA-256");
    if (!named.empty() && !crypto::is_lower_hex(named, 64)) co_return writeError(w, 400, "invalid X-SHA-256");
    if (*auth && !named.empty() && !HasBlobTag(**auth, named))
        co_return writeError(w, 401, "authorization does not name this blob");

    Spool spool(config_.SpoolDir());
    if (!spool.ok()) {
        logx::logf("Error storing blob: failed to create spool file: {}", std::strerror(errno));
        co_return writeError(w, 500, "failed to store blob");
    }
    const Received got = co_await receive(req, spool, max_blob_size_);
    switch (got.end) {
        case BodyEnd::complete: break;
        case BodyEnd::too_large: co_return writeError(w, 413, tooLarge(max_blob_size_));
        case BodyEnd::short_body: co_return writeError(w, 400, "request body ended early");
        case BodyEnd::length_mismatch: co_return writeError(w, 400, "body length does not match Content-Length");
        case BodyEnd::busy: co_return http::overloaded(w);
        case BodyEnd::spool_failed:
            logx::logf("Error storing blob: failed to write spool file");
            co_return writeError(w, 500, "failed to store blob");
    }
    if (got.size == 0) co_return writeError(w, 400, "content-length required");
    if (!named.empty() && named != got.sha256) co_return writeError(w, 409, "X-SHA-256 does not match the body");
    if (*auth && !HasBlobTag(**auth, got.sha256))
        co_return writeError(w, 401, "authorization does not name this blob");

    const std::string owner = *auth ? (*auth)->pubkey : std::string();
    const std::string type = contentType(req);
    const std::string& hash = got.sha256;
    auto work = [this, &spool, &owner, &type, &hash]() -> util::Result<Stored> {
        // A blob stored before becomes the uploader's too; an anonymous upload owns nothing.
        if (!owner.empty()) {
            auto recorded = storage_->RecordOwnership(hash, owner, "blob", std::string(storage::kAccessPublic));
            if (!recorded) return recorded.error();
            if (*recorded) return Stored{200, std::move(**recorded)};
        } else {
            auto existing = storage_->GetFileMetadata(hash);
            if (!existing) return existing.error();
            if (*existing) return Stored{200, std::move(**existing)};
        }
        auto reader = storage::OpenLocalFile(spool.path());
        if (!reader) return reader.error();
        if (!*reader) return util::Error("spool file vanished");
        auto stored = storage_->StoreBlobAsFileWithOwner(***reader, "blob", type, owner,
                                                         std::string(storage::kAccessPublic));
        if (!stored) return stored.error();
        return Stored{201, std::move(*stored)};
    };
    auto stored = co_await http::offload(std::move(work));
    if (!stored) co_return http::overloaded(w);
    if (!*stored) {
        logx::logf("Error storing blob: {}", stored->error().message());
        co_return writeError(w, 500, "failed to store blob");
    }
    const Stored& s = **stored;
    json::Value v = Descriptor(public_url_, s.file);
    v["hash"] = s.file.Hash;
    v["timestamp"] = TimestampRFC3339(std::chrono::system_clock::now());
    v["message"] = "blob stored successfully";
    http::write_json(w, s.status, v);
}

}  // namespace blossom
