/*
 * Turns stored file records into HTTP answers: the bytes of a file, its torrent, its details, and
 * a page of the files a caller may read. The three per-file handlers start with
 * resolve_readable_file, which either returns a record or has already answered, so a caller that
 * gets nothing back must return without writing. Download does its lookups and sets its headers on
 * the blocking pool, then awaits the sending of the body; the other handlers run synchronously.
 * Since a status can be sent once, checks that may refuse come first, and a failure after the
 * header has gone out is just logged.
 */
#include "api/files.h"

#include <optional>
#include <vector>

#include "api/errors.h"
#include "catalog/access.h"
#include "catalog/content_send.h"
#include "http/content_headers.h"
#include "http/json_response.h"
#include "http/list_page.h"
#include "http/offload.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "streaming/media.h"

namespace api {

std::optional<catalog::FileRecord> resolve_readable_file(catalog::MetadataStore& records, storage::Backend& store,
                                                         http::ResponseWriter& w, http::Request& req,
                                                         std::initializer_list<std::string_view> methods) {
    if (auto s = validateHTTPMethod(req, methods); !s) {
        writeErrorResponse(w, ErrMethodNotAllowed, s.error().message());
        return std::nullopt;
    }
    std::string hash = req.var("hash");
    if (auto s = validateFileHash(hash); !s) {
        writeErrorResponse(w, ErrInvalidFileHash, s.error().message());
        return std::nullopt;
    }
    // Access is decided before the record is looked up, so a refused caller never reaches the 404
    // or 503 below. The refusal is left to admit_reader, which is given w for it.
    if (!catalog::admit_reader(store, w, middleware::GetUser(req), hash)) return std::nullopt;
    auto m = catalog::getMetadata(records, store, hash);
    if (!m) {
        // Just the unreachable store is told apart, so that a client does not take an outage for a
        // missing file. Every other lookup error is answered as not found.
        if (m.error().code() == util::Errc::unavailable) {
            write_unavailable(w, "Storage unavailable", "Failed to read the file's record: " + m.error().message());
        } else {
            writeErrorResponse(w, ErrFileNotFound, "No file found with hash: " + hash);
        }
        return std::nullopt;
    }
    // An owner sees their own name and access for the bytes; everything else is the content's.
    if (const std::string& user = middleware::GetUser(req); !user.empty())
        if (auto own = store.get_file_record_for(hash, user); own && *own && (*own)->OwnerPubkey == user)
            m->file = std::move(**own);
    // By now m->file may be the caller's own record, while Chunks, TorrentInfo and StreamingInfo
    // are still the ones getMetadata returned.
    return std::move(*m);
}

namespace {

// A store that cannot be reached is a 503 the client may retry; other read failures are 500s.
int read_failure_status(http::ResponseWriter& w, const util::Error& e) {
    if (e.code() != util::Errc::unavailable) return 500;
    // Besides choosing the status this changes the headers, so it must run before they are sent.
    // Callers use it as an argument of writeError, and arguments are evaluated before the call.
    w.header().set("Retry-After", "5");
    return 503;
}

// The first bytes of a stored file, for telling its type; empty when they cannot be read.
std::string first_bytes(storage::Backend& store, const catalog::FileRecord& m) {
    if (m.file.StorageType != storage::kStorageBlob) {
        // A chunked file is judged by its first chunk alone, so a short first chunk yields fewer
        // bytes than asked for.
        if (m.Chunks.empty()) return {};
        auto head = store.read_chunk_range(m.Chunks.front().ChunkHash, 0, streaming::kSniffBytes);
        return head && *head ? std::move(**head) : std::string();
    }
    auto blob = store.open_blob(m.file.Hash);
    if (!blob || !*blob) return {};
    std::string head(streaming::kSniffBytes, '\0');
    auto n = (**blob).reader->read_at(head.data(), head.size(), 0);
    // Cuts the zero padding off when the blob is shorter than the buffer: 20 bytes read leave a
    // string of 20, and a failed read leaves an empty one. Without this the zeros would be taken
    // for content.
    head.resize(n ? *n : 0);
    return head;
}

// On the blocking pool: a file whose name and stored type say nothing has its first bytes read.
void download_headers(storage::Backend& store, http::ResponseWriter& w, const catalog::FileRecord& m) {
    std::string type = streaming::stored_media_type(m.file.OriginalName, m.file.ContentType);
    // Reading from the store costs a round trip, so it happens only when the name and the stored
    // type gave no answer.
    if (type.empty()) type = streaming::sniff_media_type(first_bytes(store, m));
    auto& h = w.header();
    http::set_stored_content_headers(h, type, m.file.OriginalName, "attachment");
    h.set("Accept-Ranges", "bytes");
    // A shared cache may keep only what anyone may read.
    h.set("Cache-Control", http::cache_policy_for(m.file.AccessLevel == storage::kAccessPublic, 3600));
}

// The keys /api/info and /api/files share beyond name and size.
void optional_keys(json::Value& v, const catalog::FileRecord& m, const torrent::Links& links) {
    // Keys without data are left out rather than set to null, so clients must test for their
    // presence. The two groups are independent of each other.
    if (m.TorrentInfo) {
        // Built anew from this request's links; the Magnet text stored with the torrent is not
        // used here.
        v["magnet_link"] = torrent::magnet_for(m.file.OriginalName, m.TorrentInfo->InfoHash, links);
        v["torrent_hash"] = m.TorrentInfo->InfoHash;
    }
    if (m.StreamingInfo) {
        v["is_video"] = m.StreamingInfo->IsVideo;
        v["mime_type"] = m.StreamingInfo->MimeType;
        v["duration"] = m.StreamingInfo->Duration;
    }
}

// Headers go in before http::write_json sends the status. The wildcard origin lets scripts on
// pages of any site read the answer.
void write_json(http::ResponseWriter& w, const json::Value& v) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Access-Control-Allow-Origin", "*");
    http::write_json(w, 200, v);
}

}  // namespace

std::string torrent_download_name(const std::string& file_name) {
    // Tested on the name as given. A name that becomes empty later, such as "..", ends up as
    // ".torrent" instead.
    if (file_name.empty()) return "download.torrent";
    std::string name = file_name;
    for (char& c : name)
        if (c == ' ') c = '_';
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // compare stops at the end of the string, so the last character is compared alone and
        // never matches. A match skips both dots, one by the ++i here and one by the loop: "a
        // b..c" gives "a_bc.torrent", and "a...b" keeps its third dot and gives "a.b.torrent".
        if (name.compare(i, 2, "..") == 0) {
            ++i;
            continue;
        }
        out += name[i];
    }
    return out + ".torrent";
}

namespace {

// The lookups of a download, on the blocking pool; false when the request has been answered
// (a refusal or a missing chunk).
bool prepare_download(catalog::MetadataStore& records, storage::Backend& store, http::ResponseWriter& w,
                      http::Request& req, catalog::FileRecord& out) {
    auto m = resolve_readable_file(records, store, w, req, {"GET", "HEAD"});
    if (!m) return false;
    // Zero is refused like a negative size, so the sending step sees only records of at least one
    // byte.
    if (m->file.Size <= 0) {
        writeError(w, 500, "Invalid file size", "File metadata indicates invalid size", "internal_error");
        return false;
    }
    // A blob has no chunk list to check; trouble opening it shows up later, in the result of
    // send_stored_response.
    if (m->file.StorageType != storage::kStorageBlob) {
        if (m->Chunks.empty()) {
            writeError(w, 500, "No chunks found", "Torrent file metadata indicates no chunks available",
                       "internal_error");
            return false;
        }
        // HEAD sends no body, so the chunks need not be probed for it. An empty chunk list is
        // still an error for both methods.
        if (req.method != "HEAD") {
            // Chunks already missing are reported with the envelope rather than as a cut-off body.
            // On an object store only the first one is asked about, without fetching it: the
            // chunks are then fetched while the body goes out, a few ahead of the client, instead
            // of one after another before the first byte.
            const bool remote = store.content_is_remote();
            for (const auto& c : m->Chunks) {
                if (c.ChunkHash.empty()) {
                    writeError(w, 500, "Invalid chunk hash",
                               "Chunk " + std::to_string(c.ChunkIndex) + " has empty hash", "internal_error");
                    return false;
                }
                auto probe = store.chunk_stored(c.ChunkHash);
                // Two different outcomes: a probe that worked and said no is a 500, while a probe
                // that failed takes its status from the error, 503 if the store is unavailable.
                if (!probe || !*probe) {
                    std::string cause = probe ? "blob not found: " + c.ChunkHash : probe.error().message();
                    writeError(w, probe ? 500 : read_failure_status(w, probe.error()), "Failed to retrieve chunk",
                               "Could not get chunk " + std::to_string(c.ChunkIndex) + ": " + cause,
                               "storage_failed_error");
                    return false;
                }
                // For a file of three chunks a local store is probed three times, a remote one
                // once.
                if (remote) break;
            }
        }
    }
    // Comes after the last refusal in this function, so those error answers do not carry the
    // file's type, attachment name or cache policy.
    download_headers(store, w, *m);
    out = std::move(*m);
    return true;
}

}  // namespace

http::Handler DownloadHandler(std::shared_ptr<storage::Backend> store,
                              std::shared_ptr<catalog::MetadataStore> records) {
    // The captured pointers live in the closure, not in the coroutine's frame, so the handler
    // object must outlive the task it returns, as must w and req.
    return [store, records](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        // Declared in the coroutine so that it lasts from the offloaded lookup, which fills it by
        // reference, to the end of the sending.
        catalog::FileRecord m;
        auto ready = co_await http::offload([&] { return prepare_download(*records, *store, w, req, m); });
        // Two layers: an empty result means the pool did not do the work and nothing has been
        // answered, while a false inside it means prepare_download has already written the
        // refusal.
        if (!ready) {
            http::overloaded(w);
            co_return;
        }
        if (!*ready) co_return;
        // Lets the shared sending code refuse a range in this API's own error format.
        catalog::RangeRefusal refuse = [](http::ResponseWriter& rw, const streaming::RangeDecision& d) {
            writeErrorResponse(rw, ErrInvalidRange, "Invalid range header: " + d.Error);
        };
        auto out = co_await catalog::send_stored_response(*store, w, req, m, refuse);
        if (!out.sent) {
            // A second status cannot follow one already sent, so a body that was cut off midway
            // just ends here.
            if (!w.header_written()) http::overloaded(w);
            co_return;
        }
        if (!*out.sent) {
            if (!w.header_written()) {
                writeError(w, read_failure_status(w, out.sent->error()), "Failed to retrieve blob",
                           "Could not get blob from storage: " + out.sent->error().message(), "storage_failed_error");
            } else {
                logx::logf("Warning: Could not read file {}: {}", logx::short_id(m.file.Hash),
                           out.sent->error().message());
            }
            co_return;
        }
        const auto& d = out.decision;
        // Looks for a body that stopped short: a 206 with Length 1000 of which 600 bytes went out
        // is logged. HEAD is excluded because it sends no body, and other statuses because they do
        // not carry the file.
        if ((d.Status == 200 || d.Status == 206) && req.method == "GET" && **out.sent < d.Length)
            logx::printf("Warning: Failed to write file {} to client: {}", logx::short_id(m.file.Hash),
                         "connection closed");
    };
}

http::SyncHandler TorrentHandler(std::shared_ptr<storage::Backend> store,
                                 std::shared_ptr<catalog::MetadataStore> records, LinksFor links) {
    return [store, records, links = std::move(links)](http::ResponseWriter& w, http::Request& req) {
        auto m = resolve_readable_file(*records, *store, w, req, {"GET", "HEAD"});
        if (!m) return;
        if (!m->TorrentInfo) {
            writeError(w, 404, "Torrent not available", "No torrent data found for this file", "not_found_error");
            return;
        }
        // Missing data is made into an error so that it shares the branch below with a failed
        // relink.
        auto data = m->TorrentInfo->TorrentData.empty()
                        ? util::Result<std::string>(util::Error("empty"))
                        : torrent::relink(m->TorrentInfo->TorrentData, links(req, m->file.Hash));
        if (!data) {
            writeError(w, 500, "Empty torrent data", "Torrent data is empty or corrupted", "internal_error");
            return;
        }
        auto& h = w.header();
        h.set("Content-Type", "application/x-bittorrent");
        // The size after relinking, which may differ from that of the stored torrent. It is set
        // before the HEAD branch so that HEAD reports the length too.
        h.set("Content-Length", std::to_string(data->size()));
        // Browsers fetch it from a magnet's xs.
        h.set("Access-Control-Allow-Origin", "*");
        if (req.method == "HEAD") {
            w.write_header(200);
            return;
        }
        h.set("Cache-Control", http::cache_policy_for(m->file.AccessLevel == storage::kAccessPublic, 3600));
        h.set("Content-Disposition",
              "attachment; filename=" + http::quoted_header_value(torrent_download_name(m->file.OriginalName)));
        w.write_header(200);
        if (!w.write(*data)) logx::printf("Warning: Failed to write torrent data to client: {}", "connection closed");
    };
}

http::SyncHandler InfoHandler(std::shared_ptr<storage::Backend> store, std::shared_ptr<catalog::MetadataStore> records,
                              LinksFor links) {
    return [store, records, links = std::move(links)](http::ResponseWriter& w, http::Request& req) {
        auto m = resolve_readable_file(*records, *store, w, req, {"GET"});
        if (!m) return;
        json::Value v;
        v["file_hash"] = m->file.Hash;
        v["name"] = m->file.OriginalName;
        v["size"] = m->file.Size;
        v["chunks"] = m->Chunks.size();
        optional_keys(v, *m, links(req, m->file.Hash));
        write_json(w, v);
    };
}

http::SyncHandler ListFilesHandler(std::shared_ptr<storage::Backend> store,
                                   std::shared_ptr<catalog::MetadataStore> records, LinksFor links) {
    return [store, records, links = std::move(links)](http::ResponseWriter& w, http::Request& req) {
        // There is no hash to resolve here, so the method is checked directly instead of through
        // resolve_readable_file.
        if (auto s = validateHTTPMethod(req, {"GET"}); !s) {
            writeErrorResponse(w, ErrMethodNotAllowed, s.error().message());
            return;
        }
        auto page = http::parse_list_page(req.query_value("limit"), req.query_value("offset"));
        if (!page) {
            writeError(w, 400, "Invalid paging", "limit must be a number from 1 to 1000 and offset a number from 0",
                       "validation_error");
            return;
        }
        // The page holds only what the requester may read, so nothing is checked per file.
        const std::string requester = middleware::GetUser(req);
        // This local does not get in the way of storage::kStorageBlob below, since lookup of a
        // name before :: ignores variables.
        auto& storage = *store;
        auto rows = storage.list_readable_files(requester, {.limit = page->limit, .offset = page->offset});
        // The count is asked for only when the page was read; otherwise it takes over the page's
        // error.
        auto total = rows ? storage.count_readable_files(requester) : util::Result<int64_t>(rows.error());
        if (!rows || !total) {
            writeError(w, 500, "Failed to list files",
                       "Could not query files: " + (rows ? total.error() : rows.error()).message(), "internal_error");
            return;
        }
        json::Value files = json::Value::array();
        for (const auto& r : *rows) {
            // The upload record from memory; rebuilt from the database once after a restart.
            auto m = catalog::get_metadata_from_record(*records, r);
            if (!m) {
                auto rebuilt = catalog::getMetadata(*records, *store, r.Hash);
                if (!rebuilt) continue;  // deleted since the page was read
                m = std::move(*rebuilt);
            }
            json::Value f;
            // The listed values come from the row; m serves only the optional torrent and
            // streaming keys.
            f["file_hash"] = r.Hash;
            f["name"] = r.OriginalName;
            f["size"] = r.Size;
            // A blob is stored whole and counts as one chunk.
            f["chunks"] = r.StorageType == storage::kStorageBlob ? 1 : r.ChunkCount;
            optional_keys(f, *m, links(req, r.Hash));
            files.push_back(std::move(f));
        }
        json::Value body;
        // The total of readable files, not the length of this page: with five readable files and a
        // limit of 2, count is 5 and files holds at most 2 entries.
        body["count"] = *total;
        body["files"] = std::move(files);
        write_json(w, body);
    };
}

}  // namespace api
