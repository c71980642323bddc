// Reading and deleting blobs, and the per-owner list.
#include <algorithm>
#include <charconv>

#include "blossom/auth.h"
#include "blossom/descriptor.h"
#include "blossom/server.h"
#include "catalog/content_send.h"
#include "crypto/hash.h"
#include "http/json_response.h"
#include "http/offload.h"
#include "log/log.h"
#include "proxy/reply.h"

namespace blossom {
namespace {

// The file's row when an anonymous reader may see it, from memory when the row cache settles
// it; nullopt for a refused or unknown hash.
util::Result<std::optional<storage::FileMetadata>> readable_file(storage::Backend& store, const std::string& hash) {
    using Out = std::optional<storage::FileMetadata>;
    auto allowed = store.CheckFileAccess(hash, "");
    if (!allowed) return allowed.error();
    if (!*allowed) return Out{};
    auto m = store.GetFileMetadata(hash);
    if (!m) return m.error();
    return *m;
}

// Descriptors per /list page: this many unless the client asks for fewer or more, never more
// than the maximum; the next page starts after the cursor, the last descriptor's hash.
constexpr int64_t kListDefault = 100;
constexpr int64_t kListMax = 1000;

std::optional<int64_t> unix_param(const http::Request& req, std::string_view key, bool& bad) {
    const std::string v = req.query_value(key);
    if (v.empty()) return std::nullopt;
    int64_t out = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) bad = true;
    return out;
}

}  // namespace

http::Task<void> Server::handleBlobRequest(http::ResponseWriter& w, http::Request& req, const std::string& hash) {
    std::shared_ptr<const storage::FileMetadata> row = storage_->cached_readable_file(hash, "");
    if (!row) {
        auto work = [this, &hash] { return readable_file(*storage_, hash); };
        auto found = co_await http::offload(std::move(work));
        if (!found) co_return http::overloaded(w);
        if (!*found) {
            logx::logf("Error retrieving blob {}: {}", hash, found->error().message());
            co_return writeError(w, 500, "internal server error");
        }
        if (!**found) co_return writeError(w, 404, "blob not found");
        row = std::make_shared<const storage::FileMetadata>(std::move(***found));
    }
    const storage::FileMetadata& m = *row;

    if (m.StorageType != storage::kStorageBlob) {
        if (!proxy_) co_return writeError(w, 404, "blob not found");
        logx::logf("Blob {} not found in storage, trying smart proxy for chunked file", hash);
        auto served = co_await proxy_->ServeBlob(w, req, m);
        if (served) {
            logx::logf("Successfully served chunked file via smart proxy: {}", hash);
        } else if (served.error().code() == util::Errc::busy) {
            http::overloaded(w);
        } else {
            logx::logf("Smart proxy failed for hash {}: {}", hash, served.error().message());
            writeError(w, 404, "blob not found");
        }
        co_return;
    }

    // Not counted in blobs.access_count: a committed write per read would halve what the
    // port can serve, and nothing reads that count. A blob whose rows are in memory and whose
    // file is on local disk is opened here; the others on the blocking pool.
    std::optional<storage::BlobData> data = storage_->open_cached_blob(hash);
    if (!data) {
        auto work = [this, &hash] { return storage_->open_blob(hash); };
        auto blob = co_await http::offload(std::move(work));
        if (!blob) co_return http::overloaded(w);
        if (!*blob) {
            logx::logf("Error retrieving blob {}: {}", hash, blob->error().message());
            co_return writeError(w, 500, "internal server error");
        }
        if (!**blob) co_return writeError(w, 404, "blob not found");
        data = std::move(**blob);
    }
    proxy::set_blob_headers(w, data->info.MimeType.empty() ? m.ContentType : data->info.MimeType);
    auto span = proxy::begin_content_reply(w, req, data->reader->size(), hash);
    if (!span || req.method == "HEAD" || span->length == 0) co_return;
    // A blob of the object store too large for the local copies has no descriptor: the sender
    // reads it in slices then.
    auto sent = co_await catalog::send_file_range(w, *data->reader, span->offset, span->length);
    if (!sent || !*sent || **sent < span->length)
        logx::logf("Error streaming blob {}: {}", hash, "client gone or file ended early");
}

http::Task<void> Server::handle_delete(http::ResponseWriter& w, http::Request& req, const std::string& hash) {
    const std::string header = req.headers.get("Authorization");
    if (header.empty()) co_return writeError(w, 401, "authorization required");
    auto ev = verify_authorization(header, "delete", now());
    if (!ev) co_return writeError(w, 401, ev.error().message());
    if (!has_blob_tag(*ev, hash)) co_return writeError(w, 401, "authorization does not name this blob");
    switch (used_deletes_.use(ev->id, authorization_expiration(*ev).value_or(0), now())) {
        case UsedAuthorizations::Use::first:
            break;
        case UsedAuthorizations::Use::replay:
            co_return writeError(w, 401, "authorization already used");
        case UsedAuthorizations::Use::full:
            co_return http::overloaded(w);
    }
    const std::string owner = ev->pubkey;
    if (!co_await admit_key(w, owner)) co_return;
    auto work = [this, &hash, &owner] { return storage_->DeleteUserFile(hash, owner); };
    auto done = co_await http::offload(std::move(work));
    if (!done) {
        used_deletes_.release(ev->id);
        co_return http::overloaded(w);
    }
    if (!*done) {
        const auto& e = done->error();
        if (e.code() == util::Errc::not_found) co_return writeError(w, 404, "blob not found");
        if (e.code() == util::Errc::not_owner) co_return writeError(w, 403, "not the owner of this blob");
        used_deletes_.release(ev->id);
        logx::logf("Error deleting blob {}: {}", hash, e.message());
        co_return writeError(w, 500, "failed to delete blob");
    }
    logx::logf("Deleted blob {} for {}", hash, logx::short_id(owner));
    json::Value v;
    v["message"] = "blob deleted";
    v["sha256"] = hash;
    http::write_json(w, 200, v);
}

http::Task<void> Server::handle_list(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") co_return writeError(w, 405, "method not allowed");
    const std::string pubkey = req.path.substr(std::string_view("/list/").size());
    if (!crypto::is_lower_hex(pubkey, 64)) co_return writeError(w, 400, "invalid pubkey format");
    bool bad = false;
    const auto since = unix_param(req, "since", bad);
    const auto until = unix_param(req, "until", bad);
    if (bad) co_return writeError(w, 400, "invalid since or until");
    // A list request may be signed (kind 24242, "t" list); the signer must not be banned either.
    if (const std::string header = req.headers.get("Authorization"); !header.empty()) {
        auto ev = verify_authorization(header, "list", now());
        if (!ev) co_return writeError(w, 401, ev.error().message());
        if (ev->pubkey != pubkey && !co_await admit_key(w, ev->pubkey)) co_return;
    }
    if (!co_await admit_key(w, pubkey)) co_return;
    const auto limit = unix_param(req, "limit", bad);
    if (bad || (limit && *limit <= 0)) co_return writeError(w, 400, "invalid limit");
    const std::string cursor = req.query_value("cursor");
    if (!cursor.empty() && !crypto::is_lower_hex(cursor, 64)) co_return writeError(w, 400, "invalid cursor");
    const storage::OwnerPage page{
        .limit = std::min(limit.value_or(kListDefault), kListMax), .since = since, .until = until, .after = cursor};
    auto work = [this, &pubkey, &page] { return storage_->list_public_files_of(pubkey, page); };
    auto files = co_await http::offload(std::move(work));
    if (!files) co_return http::overloaded(w);
    if (!*files) {
        logx::logf("Error listing blobs of {}: {}", logx::short_id(pubkey), files->error().message());
        co_return writeError(w, 500, "internal server error");
    }
    json::Value list = json::Value::array();
    for (const auto& f : **files) list.push_back(descriptor(public_url_, f));
    http::write_json(w, 200, list);
}

}  // namespace blossom
