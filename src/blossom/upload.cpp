// Uploads: the body streams into the upload service as it arrives, hashed while it is staged
// as one blob, so no thread waits on the client and no upload is held in memory or copied.
// Only a body that arrived whole, within the limit and with the length it declared, and that
// matches its authorization, is published.
#include <charconv>

#include "blossom/auth.h"
#include "blossom/descriptor.h"
#include "blossom/server.h"
#include "crypto/hash.h"
#include "http/json_response.h"
#include "log/log.h"
#include "upload/receive.h"

namespace blossom {
namespace {

constexpr std::size_t kMaxContentType = 255;

// A missing, overlong or non-printable type is replaced rather than refused, so the upload goes
// on; control characters and bytes above 0x7e do not get into the stored type.
std::string content_type(const http::Request& req) {
    std::string t = req.headers.get("Content-Type");
    const bool printable = std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (t.empty() || t.size() > kMaxContentType || !printable) return "application/octet-stream";
    return t;
}

std::string too_large(int64_t max) { return "blob too large (max " + std::to_string(max) + " bytes)"; }

}  // namespace

// The two optionals mean different things: an empty outer one says the request has been answered
// and the caller must return, an empty inner one says the upload is anonymous and may go on.
std::optional<std::optional<nostr::Event>> Server::upload_authorization(http::ResponseWriter& w,
                                                                        const http::Request& req) {
    const std::string header = req.headers.get("Authorization");
    if (header.empty()) {
        if (config_.blossom_server.require_auth) {
            writeError(w, 401, "authorization required");
            return std::nullopt;
        }
        // The type is spelled out because returning std::nullopt would empty the outer optional
        // and read as a refusal.
        return std::optional<nostr::Event>{};
    }
    // A header that is present must verify even when authorization is optional; a bad one gets 401
    // and is not treated as anonymous.
    auto ev = verify_authorization(header, "upload", now());
    if (!ev) {
        writeError(w, 401, ev.error().message());
        return std::nullopt;
    }
    return std::optional<nostr::Event>{std::move(*ev)};
}

// Answers from the headers alone, with much the same checks as handleUpload makes before it reads
// the body. The ban check comes last since it goes to the session store, after the checks that
// need only the request.
http::Task<void> Server::handle_upload_check(http::ResponseWriter& w, http::Request& req) {
    auto auth = upload_authorization(w, req);
    if (!auth) co_return;
    const std::string sha = req.headers.get("X-SHA-256");
    if (!sha.empty() && !crypto::is_lower_hex(sha, 64)) co_return writeError(w, 400, "invalid X-SHA-256");
    if (*auth && !sha.empty() && !has_blob_tag(**auth, sha))
        co_return writeError(w, 401, "authorization does not name this blob");
    const std::string len = req.headers.get("X-Content-Length");
    if (len.empty()) co_return writeError(w, 411, "x-content-length required");
    int64_t size = 0;
    auto r = std::from_chars(len.data(), len.data() + len.size(), size);
    // The parse must reach the end of the text, so 12abc is refused; an overflowing number sets
    // ec, and zero or a negative size is refused as well.
    if (r.ec != std::errc() || r.ptr != len.data() + len.size() || size <= 0)
        co_return writeError(w, 400, "invalid X-Content-Length");
    if (size > max_blob_size_) co_return writeError(w, 413, too_large(max_blob_size_));
    if (*auth && !co_await admit_key(w, (*auth)->pubkey)) co_return;
    w.write_header(200);
}

http::Task<void> Server::handleUpload(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "PUT" && req.method != "POST") co_return writeError(w, 405, "method not allowed");
    auto auth = upload_authorization(w, req);
    if (!auth) co_return;
    // Refused before a byte of the body is read.
    if (*auth && !co_await admit_key(w, (*auth)->pubkey)) co_return;
    // A chunked body (unknown length) is read up to the limit; an empty one is refused.
    if (req.content_length == 0) co_return writeError(w, 400, "content-length required");
    // A negative length, meaning unknown, passes both tests here, so o.max_size below is what
    // bounds it.
    if (req.content_length > max_blob_size_) co_return writeError(w, 413, too_large(max_blob_size_));

    // A header naming the blob is checked before the body is read and again against its hash.
    const std::string named = req.headers.get("X-SHA-256");
    if (!named.empty() && !crypto::is_lower_hex(named, 64)) co_return writeError(w, 400, "invalid X-SHA-256");
    if (*auth && !named.empty() && !has_blob_tag(**auth, named))
        co_return writeError(w, 401, "authorization does not name this blob");

    // The source below dereferences req.body, so a request without one gets an empty body.
    if (!req.body) req.body = std::make_shared<http::MemoryBody>(std::string());
    // accept and source capture these by reference; they live in this coroutine's frame, which
    // stays until receive has finished.
    int64_t received = 0;
    bool length_mismatch = false;
    bool named_other = false;
    upload::Options o;
    o.shape = storage::Ingest::Shape::blob;
    o.max_size = max_blob_size_;
    o.file = {"blob", content_type(req), *auth ? (*auth)->pubkey : std::string(), std::string(storage::kAccessPublic)};
    // Gets the hash of the received bytes and decides whether they are published. The flags record
    // which test failed so that the switch can choose the answer. The authorization is tested
    // against this hash even when no X-SHA-256 was sent, a case the earlier check skips.
    o.accept = [&](const std::string& sha256) {
        length_mismatch = req.content_length >= 0 && received != req.content_length;
        named_other = !named.empty() && named != sha256;
        return !length_mismatch && !named_other && (!*auth || has_blob_tag(**auth, sha256));
    };
    upload::Source source = [&req, &received](char* buf, std::size_t n) -> http::Task<util::Result<std::size_t>> {
        auto r = co_await req.body->read(buf, n);
        if (r) received += static_cast<int64_t>(*r);
        co_return r;
    };
    // A copy is handed over, since moving storage_ itself would leave the server without a store
    // for later requests.
    auto store = storage_;
    const upload::Received s = co_await upload::receive(std::move(store), std::move(source), std::move(o));
    switch (s.failure) {
        case upload::Failure::none:
            break;
        case upload::Failure::too_large:
            co_return writeError(w, 413, too_large(max_blob_size_));
        case upload::Failure::body:
            co_return writeError(w, 400, "request body ended early");
        case upload::Failure::empty:
            co_return writeError(w, 400, "content-length required");
        case upload::Failure::busy:
            co_return http::overloaded(w);
        case upload::Failure::unavailable:
            logx::logf("Error storing blob: {}", s.detail);
            w.header().set("Retry-After", "5");
            co_return writeError(w, 503, "storage unavailable");
        case upload::Failure::not_accepted:
            // Length goes first: with 900 of 1000 declared bytes received, the hash will normally
            // differ from the named one too, and the length is the real cause.
            if (length_mismatch) co_return writeError(w, 400, "body length does not match Content-Length");
            if (named_other) co_return writeError(w, 409, "X-SHA-256 does not match the body");
            co_return writeError(w, 401, "authorization does not name this blob");
        case upload::Failure::storage:
        case upload::Failure::deleted:
            logx::logf("Error storing blob: {}", s.detail);
            co_return writeError(w, 500, "failed to store blob");
    }
    const int status = s.stored_before ? 200 : 201;
    json::Value v = descriptor(public_url_, s.file);
    v["hash"] = s.file.Hash;
    v["timestamp"] = timestamp_rf_c3339(std::chrono::system_clock::now());
    v["message"] = "blob stored successfully";
    http::write_json(w, status, v);
}

}  // namespace blossom
